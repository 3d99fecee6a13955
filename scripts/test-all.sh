#!/usr/bin/env bash
# Installs what the tests need (Debian 12, as root), then runs every test
# through CTest, in three builds:
#   build        warnings as errors: unit, black-box, end-to-end and load
#                tests, clang-format, clang-tidy and cppcheck;
#   build-asan   AddressSanitizer and UndefinedBehaviorSanitizer: the unit and
#                black-box tests again, any report fails;
#   build-fuzz   clang's libFuzzer: each target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."

# What building needs comes from debian/control's Build-Depends; the rest is
# what the tests run.
bash scripts/install-packages.sh $(bash scripts/build-depends.sh) make libgtest-dev python3 \
    iproute2 util-linux netbase lighttpd apache2 nginx-light fcgiwrap caddy libfcgi-dev postfix \
    chromium chromium-driver python3-selenium python3-aiosmtpd haproxy devscripts spamassassin redis-server \
    postgresql prometheus stunnel4 \
    python3-matplotlib clang-format clang-tidy cppcheck clang-14 libclang-rt-14-dev dpkg-dev \
    lintian git openssl dovecot-core systemd debootstrap strace unicode-data
# Node runs the ALTCHA library's cross-checks; Debian's own where none is there.
command -v node >/dev/null && command -v npm >/dev/null || bash scripts/install-packages.sh nodejs npm

jobs=$(nproc)
echo "== build: warnings as errors, all tests and static checks"
cmake -S . -B build -DVESTRANO_WERROR=ON -DVESTRANO_TESTS=ON
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs")

echo "== build-asan: unit and black-box tests under the sanitizers"
cmake -S . -B build-asan -DVESTRANO_WERROR=ON -DVESTRANO_TESTS=ON \
    -DVESTRANO_SANITIZE=address,undefined
cmake --build build-asan -j"$jobs"
(cd build-asan && ctest --output-on-failure -j"$jobs" -E 'bare_system|end_to_end|fastcgi_servers|after_answer_servers|browser|receivers|faults|load|screenshots|plot|clang_|cppcheck|package|submission')

echo "== build-fuzz: libFuzzer targets, ${FUZZ_SECONDS:-30} s each"
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-14 -DVESTRANO_WERROR=ON \
    -DVESTRANO_TESTS=OFF -DVESTRANO_FUZZ=ON -DVESTRANO_SANITIZE=address,undefined \
    -DVESTRANO_FUZZ_SECONDS="${FUZZ_SECONDS:-30}"
cmake --build build-fuzz -j"$jobs"
(cd build-fuzz && ctest --output-on-failure -j"$jobs")
