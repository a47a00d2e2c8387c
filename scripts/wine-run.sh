#!/bin/sh
# Runs a Windows program under wine64 in the project's own wine prefix;
#   scripts/wine-run.sh wineserver ARGS...
# runs that prefix's wineserver instead (e.g. -w to wait for it to finish).
export WINEDEBUG=-all
export WINEPREFIX="${TARVELO_WINEPREFIX:-${TMPDIR:-/tmp}/tarvelo-wineprefix-$(id -u)}"
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ "${1:-}" = wineserver ]; then
  shift
  exec /usr/lib/wine/wineserver "$@"
fi
exec /usr/lib/wine/wine64 "$@"
