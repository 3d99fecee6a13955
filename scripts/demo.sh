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
# What the program's build needs comes from debian/control alone.
bash scripts/install-packages.sh $(bash scripts/build-depends.sh --program) \
    python3 netbase lighttpd python3-aiosmtpd
bash scripts/build-demo.sh
exec /usr/bin/python3 scripts/demo.py build-demo
