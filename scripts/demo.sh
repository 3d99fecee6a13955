#!/usr/bin/env bash
# The program at work on one machine: builds it, serves the sample form with
# lighttpd on 127.0.0.1:8080 and catches the mail on 127.0.0.1:25 in a
# Maildir under the build tree. Debian 12, as root. Ctrl-C stops it all.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ]; then
    echo "demo: must run as root: it installs packages and binds port 25" >&2
    exit 1
fi
bash scripts/install-packages.sh cmake g++ make python3 netbase lighttpd python3-aiosmtpd
# The sample form's honeypot, and posts only from the demo's own pages.
cmake -S . -B build-demo -DVESTRANO_TESTS=OFF -DVESTRANO_HONEYPOT=website \
    -DVESTRANO_REFERERS='127.0.0.1;localhost' >/dev/null
# The log holds glibc's notes on static name lookup; shown only on failure.
cmake --build build-demo -j"$(nproc)" --target vestrano >build-demo/build.log 2>&1 || {
    cat build-demo/build.log
    exit 1
}
exec /usr/bin/python3 scripts/demo.py build-demo
