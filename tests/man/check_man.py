#!/usr/bin/env python3
"""The manual pages against the program: each renders with man(1) without a
warning, and each word the code reads or accepts (every TESSALINE_* setting,
every nginx and Apache directive, every FastCGI and offline option) is documented, and
nothing documented is gone from the code."""

import argparse
import os
import re
import subprocess
import sys
from pathlib import Path

# Folders of code that is not the program's: tests, fuzz targets and
# benchmarks read settings of their own.
NOT_THE_PROGRAM = {"tests", "fuzz", "bench", "build", "debian", "man", "deploy", "docs", "sample", "scripts"}


def code_folders(source):
    """Every folder of the program's code, front ends added later too."""
    return sorted(p.name for p in source.iterdir()
                  if p.is_dir() and not p.name.startswith(".") and p.name not in NOT_THE_PROGRAM
                  and any(f.suffix in (".cpp", ".h") for f in p.iterdir()))

failures = []


def fail(message):
    failures.append(message)
    print("FAIL:", message)


def code_files(source, folders):
    for folder in folders:
        for path in sorted((source / folder).glob("*")):
            if path.suffix in (".cpp", ".h"):
                yield path
    yield source / "main.cpp"


def found_in(paths, pattern):
    words = set()
    for path in paths:
        words.update(re.findall(pattern, path.read_text(encoding="utf-8")))
    return words


def headings(scd):
    """The subsection headings of a page's source: one per setting or directive."""
    return set(h.strip() for h in re.findall(r"^## (.+)$", scd, re.M))


def bold_options(scd):
    """The options a page's source shows in bold, --word."""
    return set(re.findall(r"\*(--[a-z][a-z-]*)\*", scd))


def render(page):
    env = dict(os.environ, MANWIDTH="80", LANG="C.UTF-8")
    result = subprocess.run(["man", "--warnings", "-l", str(page)], env=env,
                            capture_output=True, text=True)
    if result.returncode != 0 or result.stderr:
        fail(f"man -l {page.name}: status {result.returncode}, {result.stderr.strip()!r}")
    return result.stdout


def check_rendered(name, text, sections):
    for section in sections:
        if not re.search(rf"^{re.escape(section)}$", text, re.M):
            fail(f"{name}: no {section} section in the rendered page")


def check_documented(name, wanted, documented, what):
    for word in sorted(wanted - documented):
        fail(f"{name}: {what} {word} is read by the code but not documented")


def check_not_stale(name, documented, wanted, what):
    for word in sorted(documented - wanted):
        fail(f"{name}: {what} {word} is documented but the code no longer has it")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True, type=Path)
    parser.add_argument("--pages", required=True, type=Path, help="the folder of the built pages")
    args = parser.parse_args()
    source, pages = args.source, args.pages

    scd1 = (source / "man/tessaline.1.scd").read_text(encoding="utf-8")
    scd8 = (source / "man/tessaline.8.scd").read_text(encoding="utf-8")
    text1 = render(pages / "tessaline.1")
    text8 = render(pages / "tessaline.8")
    check_rendered("tessaline.1", text1, ["NAME", "SYNOPSIS", "TESSALINE CONVERT", "TESSALINE RENDER", "EXIT STATUS"])
    check_rendered("tessaline.8", text8, ["NAME", "SYNOPSIS", "FASTCGI MODE", "SETTINGS", "NGINX MODULE",
                                          "APACHE MODULE", "FILES"])
    # Every subsection heading reached the rendered page.
    for name, scd, text in (("tessaline.1", scd1, text1), ("tessaline.8", scd8, text8)):
        for heading in headings(scd):
            if not re.search(rf"^ +{re.escape(heading)}$", text, re.M):
                fail(f"{name}: the heading {heading} is not in the rendered page")

    code = list(code_files(source, code_folders(source)))
    settings = found_in(code, r'"(TESSALINE_[A-Z0-9_]+)"')
    documented_settings = {h for h in headings(scd8) if h.startswith("TESSALINE_")}
    check_documented("tessaline.8", settings, documented_settings, "the setting")
    check_not_stale("tessaline.8", documented_settings, settings, "the setting")

    # The settings' directives and render options are rows of the settings table.
    table = [source / "gateway" / "settings.h"]
    module = list(code_files(source, ["nginx"]))[:-1]
    directives = found_in(module, r'ngx_string\("(tessaline[a-z_]*)"\)') | found_in(table, r'\.nginx = "(tessaline_[a-z_]+)"')
    documented_directives = {h for h in headings(scd8) if h.startswith("tessaline")}
    check_documented("tessaline.8", directives, documented_directives, "the nginx directive")
    check_not_stale("tessaline.8", documented_directives, directives, "the nginx directive")

    apache = list(code_files(source, ["apache"]))[:-1]
    apache_directives = found_in(apache, r'AP_INIT_[A-Z0-9_]+\("(Tessaline[A-Za-z]*)"') | \
        found_in(table, r'\.apache = "(Tessaline[A-Za-z]+)"')
    documented_apache = {h for h in headings(scd8) if h.startswith("Tessaline")}
    check_documented("tessaline.8", apache_directives, documented_apache, "the Apache directive")
    check_not_stale("tessaline.8", documented_apache, apache_directives, "the Apache directive")

    fastcgi = list(code_files(source, ["fastcgi"]))[:-1]
    fastcgi_options = found_in(fastcgi, r'"(--[a-z][a-z-]*)"')
    check_documented("tessaline.8", fastcgi_options, bold_options(scd8), "the FastCGI option")

    offline = list(code_files(source, ["offline"]))[:-1]
    offline_options = {"--" + o for o in found_in(offline, r'\{"([a-z][a-z-]*)", *(?:required|no|optional)_argument')
                       | found_in(table, r'\.render = "([a-z][a-z-]*)"')}
    own = list(code_files(source, ["cli"]))[:-1]
    own_words = found_in(own, r'"(--[a-z][a-z-]*)"')
    check_documented("tessaline.1", offline_options | own_words, bold_options(scd1), "the option")

    # A check that found nothing to check would pass on any page.
    for what, words in (("settings", settings), ("nginx directives", directives),
                        ("Apache directives", apache_directives),
                        ("FastCGI options", fastcgi_options), ("offline options", offline_options),
                        ("the program's own words", own_words)):
        if not words:
            fail(f"no {what} found in the code: the patterns no longer match it")
    if failures:
        print(f"0 passed, {len(failures)} failed")
        return 1
    print(f"checked {len(settings)} settings, {len(directives)} nginx directives, "
          f"{len(apache_directives)} Apache directives, "
          f"{len(fastcgi_options)} FastCGI options and {len(offline_options | own_words)} options")
    return 0


if __name__ == "__main__":
    sys.exit(main())
