#!/bin/sh
# Starts or stops the wine session that the Windows tests share:
#   wine_session.sh start|stop   (WINEPREFIX and the rest from the environment)
# Starting keeps one wine server up and brings up wine's own background
# programs once, with their output going nowhere: a test that started them
# would otherwise hold ctest's output open until they end.
set -eu
case "$1" in
  start)
    # A server that a run before left up (one that was stopped midway) is
    # taken as it is.
    wineserver --persistent </dev/null >/dev/null 2>&1 || true
    wine cmd /c exit </dev/null >/dev/null 2>&1
    ;;
  stop) wineserver --kill ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
