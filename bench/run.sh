#!/usr/bin/env bash
# The benchmark: vestrano.cgi against the smallest C program that does the
# same job, through lighttpd with mod_cgi, to postfix's smtp-sink, in a
# private network namespace. Debian 12, as root. ROUNDS and SECONDS_PER_RUN
# may be set in the environment.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-packages.sh cmake g++ gcc make python3 iproute2 util-linux netbase \
    lighttpd postfix wrk valgrind php-cgi dovecot-core msmtp openssl nginx-light php-fpm fcgiwrap \
    libfcgi-dev
cmake -S . -B build-bench -DVESTRANO_TESTS=OFF >/dev/null
# The log holds glibc's notes on static name lookup; shown only on failure.
cmake --build build-bench -j"$(nproc)" --target vestrano >build-bench/build.log 2>&1 || {
    cat build-bench/build.log
    exit 1
}
# The baseline is linked statically like vestrano; glibc warns that its name
# lookup then needs glibc's own NSS modules at run time, which are here.
gcc -O2 -static -o build-bench/baseline.cgi bench/baseline.c 2>/dev/null
gcc -O2 -static -DREQUIRED_CALLS -o build-bench/calls.cgi bench/baseline.c 2>/dev/null
gcc -O2 -static -o build-bench/peak_rss bench/peak_rss.c
# The floor of a FastCGI responder: the same job in a plain FCGX_Accept_r loop.
gcc -O2 -static -DFASTCGI -o build-bench/floor.cgi bench/baseline.c -l:libfcgi.a 2>/dev/null
# Pinned to a few cores, so that runs do not wander across a large machine;
# a small one lends all of its cores.
if [ -z "${BENCH_CPUS:-}" ]; then
    cores=$(nproc)
    if [ "$cores" -ge 5 ]; then BENCH_CPUS=1-4; else BENCH_CPUS=0-$((cores - 1)); fi
fi
exec taskset -c "$BENCH_CPUS" unshare -n sh -c 'ip link set lo up && exec /usr/bin/python3 bench/bench.py build-bench'
