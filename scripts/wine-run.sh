#!/bin/sh
# Runs a Windows program under wine64 in the project's own wine prefix.
export WINEDEBUG=-all
export WINEPREFIX="${TARVELO_WINEPREFIX:-${TMPDIR:-/tmp}/tarvelo-wineprefix-$(id -u)}"
export WINEDLLOVERRIDES="mscoree,mshtml="
exec /usr/lib/wine/wine64 "$@"
