#!/usr/bin/env bash
# Builds everything and runs every test: the C++ unit tests, the page's unit
# and browser tests, and the real program in its window under Xvfb (a test
# build with WebDriver support, whose page talks to the fake service on
# 127.0.0.1:3000); then the C++ unit tests again under ThreadSanitizer and
# under AddressSanitizer with UndefinedBehaviorSanitizer; last the portable
# layers' unit tests built for Windows, under wine. Fails when any of the four
# runs does.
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

# The portable layers built for Windows with mingw-w64, their unit tests under wine.
cmake -S "$root" -B "$root/build-windows" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$root/build-windows"
(cd "$root/build-windows" && ctest --output-on-failure -j "$(nproc)") || status=$?
exit "$status"
