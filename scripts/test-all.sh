#!/usr/bin/env bash
# Installs what the tests need (Debian 12, as root), builds with warnings as
# errors and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."

need=(cmake g++ make libgtest-dev python3 iproute2 util-linux netbase)
missing=()
for pkg in "${need[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DVESTRANO_WERROR=ON
cmake --build "$build" -j"$(nproc)"
cd "$build"
ctest --output-on-failure -j"$(nproc)"
