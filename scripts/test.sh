#!/usr/bin/env bash
# Builds everything and runs every test: the C++ unit tests, the page's unit
# and browser tests, and the real program in its window under Xvfb (a test
# build with WebDriver support, whose page talks to the fake service on
# 127.0.0.1:3000); then the C++ unit tests again under ThreadSanitizer and
# under AddressSanitizer with UndefinedBehaviorSanitizer. Fails when any of
# the three runs does.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" --test

# The shipped build: no automation compiled in.
cmake -S "$root" -B "$root/build" -G Ninja -DBUILD_TESTING=OFF >/dev/null
cmake --build "$root/build"

cmake -S "$root" -B "$root/build-test" -G Ninja -DSHELL_WEBDRIVER=ON \
  -DAPP_API_BASE=http://127.0.0.1:3000/ -DDEFAULT_APP_BINARY="$root/build/brenn-didi-rizazuru" >/dev/null
cmake --build "$root/build-test"

status=0
(cd "$root/build-test" && xvfb-run -a -s "-screen 0 1600x1000x24" ctest --output-on-failure -j "$(nproc)") || status=$?

# A sanitizer build holds the C++ unit tests only (tests/CMakeLists.txt).
for build in tsan:thread asan:address,undefined; do
  dir="$root/build-${build%%:*}"
  cmake -S "$root" -B "$dir" -G Ninja -DSHELL_SANITIZE="${build#*:}" >/dev/null
  cmake --build "$dir" --target cpp_tests
  (cd "$dir" && ctest --output-on-failure -j "$(nproc)") || status=$?
done
exit "$status"
