#!/usr/bin/env bash
# Installs what the tests need (Debian 12, as root), builds with warnings as
# errors and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."

# Build and unit tests; black-box tests; the real servers and the browser of
# the end-to-end tests.
bash scripts/install-packages.sh cmake g++ make libgtest-dev python3 iproute2 util-linux \
    netbase lighttpd apache2 nginx-light fcgiwrap postfix chromium chromium-driver \
    python3-selenium

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DVESTRANO_WERROR=ON
cmake --build "$build" -j"$(nproc)"
cd "$build"
ctest --output-on-failure -j"$(nproc)"
