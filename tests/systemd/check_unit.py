#!/usr/bin/env python3
"""The FastCGI service unit against systemd's own reading of it: its exposure
in `systemd-analyze security` is at most 3.0, and every setting of its
[Service] section is explained in docs/deployment.md. Skipped (exit 77) where
systemd-analyze, or its --offline reading of a unit file, is missing."""

import argparse
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

SKIP = 77
MOST_EXPOSURE = 3.0


def service_settings(unit):
    """The names of the settings in the unit's [Service] section."""
    names, section = [], None
    for line in unit.read_text(encoding="utf-8").splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("["):
            section = line
        elif section == "[Service]":
            names.append(line.split("=", 1)[0])
    return names


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    source = Path(args.source)
    unit = source / "deploy" / "systemd" / "tessaline.service"
    failures = []

    explained = (source / "docs" / "deployment.md").read_text(encoding="utf-8")
    table = set(re.findall(r"`([A-Za-z]+)=", explained))
    for name in service_settings(unit):
        if name not in table:
            failures.append(f"{name}= is in the unit but not explained in docs/deployment.md")

    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        print("SKIP: systemd-analyze is not installed (Debian's systemd package has it)")
        for failure in failures:
            print("FAIL:", failure)
        return 1 if failures else SKIP
    with tempfile.TemporaryDirectory() as folder:
        copy = Path(folder) / "tessaline.service"
        shutil.copy(unit, copy)
        done = subprocess.run([analyze, "security", "--offline=true", "--no-pager", str(copy)],
                              capture_output=True, text=True, timeout=60)
    found = re.search(r"Overall exposure level for tessaline\.service: ([0-9.]+)", done.stdout)
    if found is None:
        print(f"SKIP: systemd-analyze cannot score a unit file here: {done.stderr.strip()[:300]}")
        for failure in failures:
            print("FAIL:", failure)
        return 1 if failures else SKIP
    exposure = float(found[1])
    print(f"systemd-analyze security: {exposure} for tessaline.service")
    if exposure > MOST_EXPOSURE:
        failures.append(f"the unit's exposure is {exposure}, above {MOST_EXPOSURE}:\n{done.stdout}")
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
