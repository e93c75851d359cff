#!/usr/bin/env python3
"""Packs a jar whose bytes depend on its files' contents alone: the entries
in the order given, stored, each with the same fixed time and mode and no
extra fields, so that the same classes give the same jar on any machine.

    makejar.py <jar> <folder> <entry>...    (entries relative to the folder)
"""
import os
import sys
import zipfile

FIXED_TIME = (2000, 1, 1, 0, 0, 0)


def main():
    jar, folder, entries = sys.argv[1], sys.argv[2], sys.argv[3:]
    with zipfile.ZipFile(jar + ".tmp", "w", zipfile.ZIP_STORED) as z:
        for name in entries:
            info = zipfile.ZipInfo(name, FIXED_TIME)
            info.external_attr = 0o644 << 16
            info.create_system = 3  # Unix, whatever machine packs it
            with open(os.path.join(folder, name), "rb") as f:
                z.writestr(info, f.read())
    os.replace(jar + ".tmp", jar)
    return 0


if __name__ == "__main__":
    sys.exit(main())
