#!/usr/bin/env bash
# Makes (once) the Wine prefix the Windows tests run in, reporting Windows 10
# as the program expects, and starts its server so that the tests that follow
# do not each pay for it.
#   tools/windows/wine-prefix.sh DIR
set -euo pipefail
prefix=${1:?usage: wine-prefix.sh DIR}
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo "$(dirname "$wine")/wineserver")
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$prefix/.norvane-ready" ]; then
  mkdir -p "$prefix"
  "$wine" wineboot --init >/dev/null 2>&1
  "$wine" reg add 'HKCU\Software\Wine' /v Version /t REG_SZ /d win10 /f >/dev/null 2>&1
  "$wineserver" -w
  touch "$prefix/.norvane-ready"
fi
# A server that stays up a minute after the last program ends; its streams
# are not ctest's, which would otherwise wait for it.
"$wineserver" -p60 </dev/null >/dev/null 2>&1
