#!/usr/bin/env bash
# Runs one bench of the real program as it must run: in a network namespace
# of its own (the fake service and the benches' servers bind 127.0.0.1:3000,
# which the test build's page talks to) and under Xvfb. The program is the
# test build's unless APP_BINARY names another.
#
#   bench/run.sh idle_watch.mjs [arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
script="$root/bench/${1:?usage: bench/run.sh <bench>.mjs [arguments...]}"
shift
export APP_BINARY="${APP_BINARY:-$root/build-test/brenn-didi-rizazuru}"
exec unshare --net bash -c 'ip link set lo up && exec xvfb-run -a -s "-screen 0 1600x1000x24" node "$@"' bench "$script" "$@"
