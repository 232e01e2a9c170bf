#!/usr/bin/env bash
# Builds the program when needed and runs it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
node=$(bash "$root/scripts/node.sh")
cmake -S "$root" -B "$root/build" -G Ninja -DBUILD_TESTING=OFF -DNODE="$node" >/dev/null
cmake --build "$root/build"
exec "$root/build/brenn-didi-rizazuru"
