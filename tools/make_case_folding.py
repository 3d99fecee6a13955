#!/usr/bin/env python3
"""Writes checks/case_folding_table.inc from Unicode's CaseFolding.txt: the
simple case folding (statuses C and S) as sorted pairs of code points.
Usage: make_case_folding.py [CaseFolding.txt] > checks/case_folding_table.inc
(Debian's unicode-data has the file at /usr/share/unicode/CaseFolding.txt)."""

import re
import sys

path = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode/CaseFolding.txt"
version = "unknown"
pairs = []
with open(path, encoding="utf-8") as f:
    for line in f:
        found = re.match(r"# CaseFolding-([\d.]+)\.txt", line)
        if found:
            version = found.group(1)
        fields = [field.strip() for field in line.split("#", 1)[0].split(";")]
        if len(fields) >= 3 and fields[1] in ("C", "S"):
            pairs.append((int(fields[0], 16), int(fields[2], 16)))
pairs.sort()
print("// Made by tools/make_case_folding.py from CaseFolding-%s.txt: the simple" % version)
print("// case folding (statuses C and S), %d pairs sorted by code point." % len(pairs))
for i in range(0, len(pairs), 4):
    print(" ".join("{0x%04X, 0x%04X}," % pair for pair in pairs[i:i + 4]))
