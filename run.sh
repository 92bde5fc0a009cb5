#!/usr/bin/env bash
# Installs what is missing, builds, and starts Norvane. Arguments go to the
# program: `./run.sh --serve` runs it headless for a browser. `./run.sh --demo`
# starts it against local stand-ins with a virtual token (tools/demo/demo.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
cd "$top"

tools/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
if [ "${1:-}" = "--demo" ]; then
  shift
  exec tools/demo/demo.sh "$@"
fi
# Without a display the window cannot open: offer the browser mode instead.
if [ $# -eq 0 ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display; starting in serve mode (open the printed address in a browser)" >&2
  set -- --serve
fi
exec build/norvane "$@"
