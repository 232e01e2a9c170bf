#!/bin/sh
# Starts or stops the wine session that the Windows tests share:
#   wine_session.sh start|stop   (WINEPREFIX and the rest from the environment)
# Starting keeps one wine server up and brings up wine's own background
# programs once, with their output going nowhere: a test that started them
# would otherwise hold ctest's output open until they end.
set -eu
case "$1" in
  start)
    wineserver --persistent </dev/null >/dev/null 2>&1
    wine cmd /c exit </dev/null >/dev/null 2>&1
    ;;
  stop) wineserver --kill ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
