#!/usr/bin/env bash
# The one list of what building needs: the packages debian/control's
# Build-Depends names, one per line (versions, architectures and other
# alternatives dropped). With --program, what building the program alone
# needs: without the packaging tools, with the make that the package build
# has from build-essential.
set -euo pipefail
cd "$(dirname "$0")/.."
awk '
    /^Build-Depends:/ { on = 1; sub(/^Build-Depends:/, ""); }
    on && /^[^ \t]/ && !/^Build-Depends:/ { on = 0 }
    on { list = list "," $0 }
    END {
        n = split(list, items, ",")
        for (i = 1; i <= n; i++) {
            item = items[i]
            sub(/\|.*/, "", item)
            gsub(/\([^)]*\)|\[[^]]*\]|<[^>]*>/, "", item)
            gsub(/[ \t]/, "", item)
            if (item == "debhelper-compat") item = "debhelper"
            if (item != "") print item
        }
    }' debian/control | if [ "${1:-}" = --program ]; then grep -v '^debhelper$'; echo make; else cat; fi
