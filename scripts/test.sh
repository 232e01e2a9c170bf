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
node=$(bash "$root/scripts/node.sh")

# The shipped build: no automation compiled in. Its set-up and build run with
# a Node.js 18 first on PATH, as on a system whose own is too old for the
# page's tools, to show that they bring and use a newer one.
(
  node18=$(bash "$root/scripts/node.sh" 18)
  PATH="$(dirname "$node18"):$PATH"
  bash "$root/scripts/setup.sh"
  shipped_node=$(bash "$root/scripts/node.sh")
  cmake -S "$root" -B "$root/build" -G Ninja -DBUILD_TESTING=OFF -DNODE="$shipped_node" >/dev/null
  cmake --build "$root/build"
)

cmake -S "$root" -B "$root/build-test" -G Ninja -DSHELL_WEBDRIVER=ON -DNODE="$node" \
  -DAPP_API_BASE=http://127.0.0.1:3000/ -DDEFAULT_APP_BINARY="$root/build/brenn-didi-rizazuru" >/dev/null
cmake --build "$root/build-test"

status=0
(cd "$root/build-test" && xvfb-run -a -s "-screen 0 1600x1000x24" ctest --output-on-failure -j "$(nproc)") || status=$?

# A sanitizer build holds the C++ unit tests only (tests/CMakeLists.txt).
for build in tsan:thread asan:address,undefined; do
  dir="$root/build-${build%%:*}"
  cmake -S "$root" -B "$dir" -G Ninja -DSHELL_SANITIZE="${build#*:}" -DNODE="$node" >/dev/null
  cmake --build "$dir" --target cpp_tests
  (cd "$dir" && ctest --output-on-failure -j "$(nproc)") || status=$?
done

# The portable layers built for Windows with mingw-w64, their unit tests under wine.
cmake -S "$root" -B "$root/build-windows" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$root/build-windows"
(cd "$root/build-windows" && ctest --output-on-failure -j "$(nproc)") || status=$?
exit "$status"
