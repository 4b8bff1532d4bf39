#!/usr/bin/env python3
"""Checks the upper halves in encodings/code_pages.h against Python's codecs.

Each table must give, for every byte from 0x80 to 0xFF, the code point that
the codec decodes it to, and 0 where the codec has none; the C1 controls of
ISO-8859-1 and ISO-8859-2 (0x80-0x9F) must be 0.
"""

import re
import sys

CODECS = {"iso8859_1": "latin_1", "iso8859_2": "iso8859_2", "cp1250": "cp1250",
          "cp852": "cp852", "mac_ce": "mac_latin2", "windows1252": "cp1252"}
C1_UNDEFINED = {"iso8859_1", "iso8859_2"}


def main(header):
    with open(header, encoding="utf-8") as f:
        text = f.read()
    tables = dict(re.findall(r"UpperHalf (\w+)_upper_half\{([^}]*)\}", text))
    failures = []
    if sorted(tables) != sorted(CODECS):
        failures.append(f"tables {sorted(tables)}, expected {sorted(CODECS)}")
    for name, codec in CODECS.items():
        values = [int(v, 16) for v in re.findall(r"0x([0-9A-F]{4})", tables.get(name, ""))]
        if len(values) != 128:
            failures.append(f"{name}: {len(values)} entries, expected 128")
            continue
        for b in range(0x80, 0x100):
            try:
                expected = ord(bytes([b]).decode(codec))
            except UnicodeDecodeError:
                expected = 0
            if name in C1_UNDEFINED and b < 0xA0:
                expected = 0
            if values[b - 0x80] != expected:
                failures.append(f"{name}: byte {b:02X} is U+{values[b - 0x80]:04X}, {codec} says U+{expected:04X}")
    for failure in failures:
        print(failure)
    print("code pages:", "FAIL" if failures else f"all {128 * len(CODECS)} bytes agree with Python's codecs")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
