#!/usr/bin/env bash
# The Wine prefix the Windows tests run in.
#   tools/windows/wine-prefix.sh DIR         make it (once, reporting Windows 10
#                                            as the program expects) and start it
#   tools/windows/wine-prefix.sh DIR --stop  stop its server and services
# Started here, the server and Wine's own services (which stay up as long as
# the server does) hold /dev/null rather than the streams of whichever test
# would otherwise have started them: ctest waits for a test's streams to
# close, and would wait for them too.
set -euo pipefail
prefix=${1:?usage: wine-prefix.sh DIR [--stop]}
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo "$(dirname "$wine")/wineserver")
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
exec </dev/null >/dev/null 2>&1
if [ "${2:-}" = --stop ]; then
  "$wineserver" -k || true
  exit 0
fi
if [ ! -f "$prefix/.norvane-ready" ]; then
  mkdir -p "$prefix"
  "$wine" wineboot --init
  "$wine" reg add 'HKCU\Software\Wine' /v Version /t REG_SZ /d win10 /f
  "$wineserver" -w
  touch "$prefix/.norvane-ready"
fi
# Up until the run's last test stops it.
"$wineserver" -p
"$wine" reg query 'HKCU\Software\Wine' /v Version
