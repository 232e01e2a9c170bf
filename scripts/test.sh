#!/usr/bin/env bash
# Builds everything and runs every test: the C++ unit tests, the page's unit
# and browser tests, and the real program in its window under Xvfb (a test
# build with WebDriver support, whose page talks to the fake service on
# 127.0.0.1:3000). Ends with ctest's summary.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" --test

# The shipped build: no automation compiled in.
cmake -S "$root" -B "$root/build" -G Ninja -DBUILD_TESTING=OFF >/dev/null
cmake --build "$root/build"

cmake -S "$root" -B "$root/build-test" -G Ninja -DSHELL_WEBDRIVER=ON \
  -DAPP_API_BASE=http://127.0.0.1:3000/ -DDEFAULT_APP_BINARY="$root/build/brenn-didi-rizazuru" >/dev/null
cmake --build "$root/build-test"

cd "$root/build-test"
exec xvfb-run -a -s "-screen 0 1600x1000x24" ctest --output-on-failure -j "$(nproc)"
