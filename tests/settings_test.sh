#!/bin/sh
# Settings that cannot work are refused when the build is configured; a good
# one is taken. Usage: settings_test.sh SOURCE_DIR SCRATCH_DIR
source=$1
scratch=$2
failed=0
try() {  # expected outcome, then the cache settings
    expect=$1
    shift
    rm -rf "$scratch"
    if cmake -S "$source" -B "$scratch" -DVESTRANO_TESTS=OFF "$@" >"$scratch.log" 2>&1; then
        got=taken
    else
        got=refused
    fi
    if [ "$got" != "$expect" ]; then
        echo "FAIL $* was $got, expected $expect"
        cat "$scratch.log"
        failed=1
    else
        echo "ok   $* $got"
    fi
}
try refused "-DVESTRANO_SENDER=forms @example.com"
try refused "-DVESTRANO_SENDER=<forms@example.com>"
try refused "-DVESTRANO_SENDER=forms@example.com
Bcc: x@y"
try refused "-DVESTRANO_SENDER=a\"b@example.com"
try refused "-DVESTRANO_HONEYPOT=Subject"
try refused "-DVESTRANO_HONEYPOT=to"
try refused "-DVESTRANO_REFERERS=a\"b"
try refused "-DVESTRANO_MAX_FORM=0"
try refused "-DVESTRANO_MAX_FORM=10MB"
try refused "-DVESTRANO_TIMEOUT=0"
try refused "-DVESTRANO_TIMEOUT=3601"
try refused "-DVESTRANO_TIMEOUT=60s"
try refused "-DVESTRANO_CONFIG=/etc/a\"b.conf"
try refused "-DVESTRANO_TLS=on"
try refused "-DVESTRANO_RELAY=mx test"
try refused "-DVESTRANO_RELAY=mx.test:0"
try refused "-DVESTRANO_CA=/no/such/file.pem"
try refused "-DVESTRANO_OPENSSL=OFF" "-DVESTRANO_TLS=starttls"
try refused "-DVESTRANO_REDIRECT=//evil.example/"
try refused "-DVESTRANO_REQUIRED=name;;message"
try refused "-DVESTRANO_RATE_LIMIT=5/1h"
try refused "-DVESTRANO_STATE=/var/lib/vestrano" "-DVESTRANO_RATE_LIMIT=5/week"
try refused "-DVESTRANO_MAX_LINKS=-1"
try refused "-DVESTRANO_ALIASES=sales"
try refused "-DVESTRANO_BCC=archive"
try refused "-DVESTRANO_RELAY_KEEP=301"
try refused "-DVESTRANO_DELIVER=after-answer"
try refused "-DVESTRANO_ARCHIVE=submissions.sqlite"
try refused "-DVESTRANO_ARCHIVE_DAYS=forever"
try refused "-DVESTRANO_ARCHIVE_VIEWERS=ada"
try refused "-DVESTRANO_ARCHIVE_ADDRESSES=true"
try taken "-DVESTRANO_ARCHIVE=/var/lib/vestrano/submissions.sqlite" "-DVESTRANO_ARCHIVE_DAYS=180" \
    "-DVESTRANO_ARCHIVE_VIEWERS=ada bob" "-DVESTRANO_ARCHIVE_ADDRESSES=yes"
try taken "-DVESTRANO_STATE=/var/lib/vestrano" "-DVESTRANO_RATE_LIMIT=5/1h" \
    "-DVESTRANO_MAX_LINKS=0" "-DVESTRANO_BLOCKED=viagra;cheap pills" \
    "-DVESTRANO_ALIASES=sales: s@example.com, t@example.com" "-DVESTRANO_CC=c@example.com" \
    "-DVESTRANO_BCC=b@example.com" "-DVESTRANO_RELAY_KEEP=5" \
    "-DVESTRANO_DELIVER=after-answer" "-DVESTRANO_SPOOL=/var/spool/vestrano"
try taken "-DVESTRANO_REDIRECT=https://www.example.com/thanks.html" "-DVESTRANO_REQUIRED=name;FROM"
try taken "-DVESTRANO_OPENSSL=OFF" "-DVESTRANO_RELAY=mx.test"
try taken "-DVESTRANO_RELAY=[::1]:465" "-DVESTRANO_TLS=implicit" "-DVESTRANO_CA=/etc/passwd"
try taken "-DVESTRANO_SENDER=forms@example.com" "-DVESTRANO_HONEYPOT=website" \
    "-DVESTRANO_REFERERS=example.com;[::1]" "-DVESTRANO_MAX_FORM=20000" \
    "-DVESTRANO_TIMEOUT=3600" "-DVESTRANO_CONFIG=/etc/vestrano/vestrano.conf"
rm -rf "$scratch" "$scratch.log"
exit $failed
