#!/usr/bin/env python3
"""Writes the table of encoding names, encodings/encoding_name_table.h, and the
sections of docs/legacy-sites.md that list its effect, from the web's label
table (encodings/whatwg-encodings.json, the WHATWG Encoding Standard's) and
the names below.

Each row of the table is a name, the encoding it stands for (or none, for an
encoding Tessaline lacks) and the uses it is taken in:

- registry: a gateway's code name and a MYCHARSET name, the registry of old,
  matched by containment in the order of REGISTRY; these rows come first;
- web: a page's declaration, every label of the web's table, read as a
  browser's pre-scan reads it (UTF-16's labels as UTF-8, x-user-defined as
  windows-1252), with Tessaline's own declaration names (OWN) after them;
- setting: TESSALINE_SOURCE_CHARSET and convert's -f and -t: the gateways'
  code names, then iconv's names (ICONV, glibc's), then the web's labels of
  the encodings Tessaline has, then its own names, then the registry's names
  that neither the web nor iconv gives another meaning.

  make_encoding_names.py           rewrite the table and the documentation
  make_encoding_names.py --check   exit 1 when either differs from what it writes
"""

import collections
import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LABELS = os.path.join(ROOT, "encodings", "whatwg-encodings.json")
TABLE = os.path.join(ROOT, "encodings", "encoding_name_table.h")
DOCS = os.path.join(ROOT, "docs", "legacy-sites.md")

# Tessaline's encodings, in EncodingId order: the C++ name, how the docs name it.
ENCODINGS = [("ascii", "ASCII"), ("iso8859_1", "ISO-8859-1"), ("iso8859_2", "ISO-8859-2"),
             ("cp1250", "windows-1250"), ("kamenicky", "Kamenický"), ("cp852", "CP852"),
             ("koi8cs", "KOI8-CS"), ("mac", "Mac Central European"), ("utf8", "UTF-8"),
             ("windows1252", "windows-1252")]
DOC_NAME = dict(ENCODINGS)

# The registry of old, in its order: the first entry contained in a name decides.
REGISTRY = [("ASCII", "ascii"), ("ASC", "ascii"), ("ISOLatin1", "iso8859_1"), ("ISO-Latin-1", "iso8859_1"),
            ("ISO-8859-1", "iso8859_1"), ("88591", "iso8859_1"), ("ISOLatin2", "iso8859_2"),
            ("ISO-Latin-2", "iso8859_2"), ("ISO-8859-2", "iso8859_2"), ("88592", "iso8859_2"),
            ("IL2", "iso8859_2"), ("Win", "cp1250"), ("Windows", "cp1250"), ("CP1250", "cp1250"),
            ("Kamenici", "kamenicky"), ("Kam", "kamenicky"), ("KEYBCS2", "kamenicky"), ("Latin2", "cp852"),
            ("PCLatin2", "cp852"), ("CP852", "cp852"), ("Koi8", "koi8cs"), ("Koi8CS", "koi8cs"),
            ("KOI8-CS", "koi8cs"), ("Mac", "mac"), ("Macintosh", "mac"), ("UTF-8", "utf8"), ("UTF8", "utf8")]

# The gateways' code names (the names in to....exe, which __CHARSET__ and a
# converted MYCHARSET directive write): a setting takes them first.
CODE_NAMES = {"ASCII": "ascii", "88591": "iso8859_1", "88592": "iso8859_2", "CP1250": "cp1250",
              "KEYBCS2": "kamenicky", "CP852": "cp852", "KOI8CS": "koi8cs", "MAC": "mac", "UTF8": "utf8"}

# glibc iconv's names (iconv -l) of the encodings Tessaline has.
ICONV = {
    "ascii": ["ANSI_X3.4-1968", "ANSI_X3.4-1986", "ANSI_X3.4", "ASCII", "CP367", "CSASCII", "IBM367", "ISO-IR-6",
              "ISO646-US", "ISO_646.IRV:1991", "OSF00010020", "US", "US-ASCII"],
    "iso8859_1": ["8859_1", "CP819", "CSISOLATIN1", "IBM819", "ISO-8859-1", "ISO-IR-100", "ISO8859-1", "ISO88591",
                  "ISO_8859-1", "ISO_8859-1:1987", "L1", "LATIN1", "OSF00010001"],
    "iso8859_2": ["8859_2", "CP912", "CSISOLATIN2", "IBM912", "ISO-8859-2", "ISO-IR-101", "ISO8859-2", "ISO88592",
                  "ISO_8859-2", "ISO_8859-2:1987", "L2", "LATIN2", "OSF00010002"],
    "cp1250": ["CP1250", "MS-EE", "WINDOWS-1250"],
    "windows1252": ["CP1252", "MS-ANSI", "WINDOWS-1252"],
    "cp852": ["852", "CP852", "CSPCP852", "IBM852", "OSF10020354"],
    "mac": ["CP1282", "MAC-CENTRALEUROPE"],
    "utf8": ["ISO-10646/UTF-8", "ISO-10646/UTF8", "UTF-8", "UTF8"],
}
# Python's codec for each, to check that iconv reads the names so.
CODECS = {"ascii": "ascii", "iso8859_1": "latin_1", "iso8859_2": "iso8859_2", "cp1250": "cp1250",
          "windows1252": "cp1252", "cp852": "cp852", "mac": "mac_latin2", "utf8": "utf-8"}

# Tessaline's own names, which the web's table lacks: what it declares for
# the readers' encodings without a label of the web (and the names of them
# that pages of old carry). A page may declare them, and a setting name them.
OWN = {"IBM852": "cp852", "CP852": "cp852", "852": "cp852", "x-mac-ce": "mac", "x-mac-centraleurroman": "mac",
       "MACCENTRALEUROPE": "mac", "KEYBCS2": "kamenicky", "KOI8-CS": "koi8cs"}

# The web's encodings that Tessaline has.
WEB_ENCODINGS = {"UTF-8": "utf8", "ISO-8859-2": "iso8859_2", "windows-1250": "cp1250", "windows-1252": "windows1252"}
# What a browser's pre-scan makes of two more: a page whose declaration can
# be read as ASCII is not UTF-16, and x-user-defined is read as windows-1252.
PRESCAN_READS = {"UTF-16BE": "utf8", "UTF-16LE": "utf8", "x-user-defined": "windows1252"}

REGISTRY_USE, WEB_USE, SETTING_USE = 1, 2, 4
USE_NAMES = {REGISTRY_USE: "name_use::registry", WEB_USE: "name_use::web", SETTING_USE: "name_use::setting"}


def fold(name):
    """ASCII letters folded, every other byte as it is."""
    return "".join(c.lower() if "A" <= c <= "Z" else c for c in name)


def web_labels():
    """{label: the web's encoding name}, in the standard's order."""
    with open(LABELS, encoding="utf-8") as f:
        groups = json.load(f)
    labels = collections.OrderedDict()
    for group in groups:
        for encoding in group["encodings"]:
            for label in encoding["labels"]:
                labels[label] = encoding["name"]
    return labels


def build_rows():
    labels = web_labels()
    iconv = {fold(n): e for e, names in ICONV.items() for n in names}
    code_names = {fold(n): e for n, e in CODE_NAMES.items()}
    own = {fold(n): e for n, e in OWN.items()}
    registry = {}
    for name, encoding in REGISTRY:
        registry.setdefault(fold(name), encoding)

    def setting_meaning(name):
        n = fold(name)
        if n in code_names:
            return code_names[n]
        if n in iconv:
            return iconv[n]
        if n in labels:
            return WEB_ENCODINGS.get(labels[n])  # none: the web gives the name to an encoding Tessaline lacks
        if n in own:
            return own[n]
        return registry.get(n)

    rows = collections.OrderedDict()    # (folded name, encoding or None) -> [name, encoding, uses, web's encoding]

    def add(name, encoding, use, web=None):
        row = rows.setdefault((fold(name), encoding), [name, encoding, 0, None])
        row[2] |= use
        row[3] = row[3] or web

    for name, encoding in REGISTRY:
        add(name, encoding, REGISTRY_USE)
    for label, encoding in labels.items():
        add(label, WEB_ENCODINGS.get(encoding) or PRESCAN_READS.get(encoding), WEB_USE, encoding)
    for name, encoding in OWN.items():
        if fold(name) not in labels:
            add(name, encoding, WEB_USE)
    candidates = (list(CODE_NAMES) + [n for names in ICONV.values() for n in names] + list(labels) + list(OWN)
                  + [n for n, _ in REGISTRY])
    for name in candidates:
        encoding = setting_meaning(name)
        if encoding:
            add(name, encoding, SETTING_USE)

    # A name is written as the registry, else iconv, else Tessaline writes it.
    spelling = {fold(n): n for n in OWN} | {fold(n): n for names in ICONV.values() for n in names}
    for row in rows.values():
        if not row[2] & REGISTRY_USE:
            row[0] = spelling.get(fold(row[0]), row[0])

    for use in (WEB_USE, SETTING_USE):
        seen = collections.Counter(key[0] for key, row in rows.items() if row[2] & use)
        doubled = [name for name, count in seen.items() if count > 1]
        assert not doubled, f"names with two meanings in one use: {doubled}"

    registry_rows = [row for key, row in rows.items() if row[2] & REGISTRY_USE]
    order = {e: i for i, (e, _) in enumerate(ENCODINGS)}
    web_order = {e: i for i, e in enumerate(dict.fromkeys(labels.values()))}
    others = sorted((row for row in rows.values() if not row[2] & REGISTRY_USE),
                    key=lambda r: (r[1] is None, order.get(r[1], 0), web_order.get(r[3], -1) if r[1] is None else 0,
                                   fold(r[0])))
    return registry_rows + others, labels


def cpp_string(name):
    return '"' + name.replace("\\", "\\\\").replace('"', '\\"') + '"'


def write_table(rows):
    lines = [
        "// The names of the encodings, one row a name and meaning. Written by",
        "// encodings/make_encoding_names.py from encodings/whatwg-encodings.json:",
        "// run it after changing either, never edit this file.",
        "//",
        "// The web's labels are the WHATWG Encoding Standard's, Copyright (c) WHATWG",
        "// (Apple, Google, Mozilla, Microsoft), used under the BSD 3-Clause License",
        "// (encodings/whatwg-encodings.LICENSE).",
        "#pragma once",
        "",
        "#include <array>",
        "#include <cstddef>",
        "#include <cstdint>",
        "#include <string_view>",
        "",
        '#include "encodings/encoding_name.h"',
        "",
        f"// The first {sum(1 for r in rows if r[2] & REGISTRY_USE)} rows, in their order, are the registry's.",
        f"inline constexpr std::size_t registry_name_count = {sum(1 for r in rows if r[2] & REGISTRY_USE)};",
        "",
        f"inline constexpr std::array<EncodingName, {len(rows)}> encoding_names{{{{",
    ]
    for name, encoding, uses, web in rows:
        use_text = " | ".join(USE_NAMES[u] for u in (REGISTRY_USE, WEB_USE, SETTING_USE) if uses & u)
        note = ""
        if web and (encoding is None or WEB_ENCODINGS.get(web) != encoding):
            note = f"  // {web}" + (", which the pre-scan reads so" if encoding else "")
        lines.append(f"    {{{cpp_string(name)}, EncodingId::{encoding or 'none'}, {use_text}}},{note}")
    lines.append("}};")
    for use, array, what in ((WEB_USE, "web_label", "web"), (SETTING_USE, "setting_name", "setting")):
        index = sorted((i for i, r in enumerate(rows) if r[2] & use), key=lambda i: fold(rows[i][0]).encode())
        lines += ["", f"// The names taken as a {what} name, ASCII letters folded, in order; and the row of each.",
                  f"inline constexpr std::array<std::string_view, {len(index)}> {array}s{{"]
        line = "   "
        for i in index:
            name = " " + cpp_string(fold(rows[i][0])) + ","
            if len(line) + len(name) > 116:
                lines.append(line)
                line = "   "
            line += name
        lines += [line, "};", f"inline constexpr std::array<std::uint16_t, {len(index)}> {array}_rows{{"]
        for start in range(0, len(index), 16):
            lines.append("    " + ", ".join(str(i) for i in index[start:start + 16]) + ",")
        lines.append("};")
    return "\n".join(lines) + "\n"


def code_list(names):
    return ", ".join(f"`{n}`" for n in names)


def labels_section(labels):
    out = ["| A page that declares | is read as |", "|---|---|"]
    for encoding, shown in ENCODINGS:
        web = [label for label, name in labels.items() if WEB_ENCODINGS.get(name) == encoding]
        read = [label for label, name in labels.items() if PRESCAN_READS.get(name) == encoding]
        own = [name for name, meant in OWN.items() if meant == encoding and fold(name) not in labels]
        if web:
            out.append(f"| {code_list(sorted(web))} | {shown} |")
        if read:
            others = " and ".join(dict.fromkeys(labels[label] for label in read))
            out.append(f"| {code_list(sorted(read))} | {shown}, as a browser's pre-scan reads {others} |")
        if own:
            out.append(f"| {code_list(own)} | {shown} (Tessaline's own names, which a browser does not know) |")
    lacking = [name for name in dict.fromkeys(labels.values()) if name not in WEB_ENCODINGS | PRESCAN_READS]
    count = sum(1 for name in labels.values() if name in lacking)
    out.append(f"| any of the {count} labels of {', '.join(lacking)} | the site's source: the encoding is one "
               "Tessaline lacks, and the pre-scan ends |")
    return "\n".join(out)


def settings_section(rows):
    out = ["| Encoding | Names |", "|---|---|"]
    for encoding, shown in ENCODINGS:
        names = [r[0] for r in rows if r[2] & SETTING_USE and r[1] == encoding]
        if names:
            out.append(f"| {shown} | {code_list(names)} |")
    return "\n".join(out)


def with_section(text, marker, body):
    begin, end = f"<!-- {marker}: written by encodings/make_encoding_names.py -->", f"<!-- end of {marker} -->"
    head, found, rest = text.partition(begin)
    if not found or end not in rest:
        raise SystemExit(f"{DOCS}: no section between {begin!r} and {end!r}")
    return head + begin + "\n" + body + "\n" + end + rest.partition(end)[2]


def iconv_disagreements():
    """The iconv names that the machine's iconv does not read as the encoding
    they are listed for; none when there is no iconv to ask."""
    wrong = []
    for encoding, names in ICONV.items():
        codec = CODECS[encoding]
        data = bytes(b for b in range(0x20, 0x100) if b != 0x7F and _decodes(bytes([b]), codec))
        if encoding == "utf8":
            data = "Příliš žluťoučký kůň".encode()
        meant = data.decode(codec)
        for name in names:
            try:
                done = subprocess.run(["iconv", "-f", name, "-t", "UTF-8"], input=data, capture_output=True,
                                      timeout=10)
            except FileNotFoundError:
                return []
            if done.returncode != 0 or done.stdout.decode("utf-8", "replace") != meant:
                wrong.append(f"{name} ({encoding})")
    return wrong


def _decodes(data, codec):
    try:
        data.decode(codec)
        return True
    except UnicodeDecodeError:
        return False


def main(argv):
    check = argv[1:] == ["--check"]
    rows, labels = build_rows()
    table = write_table(rows)
    with open(DOCS, encoding="utf-8") as f:
        docs = f.read()
    written = with_section(docs, "labels", labels_section(labels))
    written = with_section(written, "setting names", settings_section(rows))
    if not check:
        with open(TABLE, "w", encoding="utf-8") as f:
            f.write(table)
        with open(DOCS, "w", encoding="utf-8") as f:
            f.write(written)
        return 0
    failures = []
    with open(TABLE, encoding="utf-8") as f:
        old_table = f.read()
    if old_table != table:
        failures.append(f"{TABLE} is not what the script writes: run it")
    if docs != written:
        failures.append(f"{DOCS}: the listed names are not what the script writes: run it")
    failures += [f"iconv does not read {name} so" for name in iconv_disagreements()]
    for failure in failures:
        print(failure)
    print("encoding names:", "FAIL" if failures else f"{len(rows)} rows, the table and the docs as written")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
