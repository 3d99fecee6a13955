#!/usr/bin/env bash
# Builds the demo's program into build-demo: the sample form's honeypot, and
# posts only from the demo's own pages.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-demo -DVESTRANO_TESTS=OFF -DVESTRANO_HONEYPOT=website \
    -DVESTRANO_REFERERS='127.0.0.1;localhost' >/dev/null
# The log holds glibc's notes on static name lookup; shown only on failure.
cmake --build build-demo -j"$(nproc)" --target vestrano >build-demo/build.log 2>&1 || {
    cat build-demo/build.log
    exit 1
}
