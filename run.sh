#!/usr/bin/env bash
# Installs what is missing, builds, and starts Norvane. Arguments go to the
# program: `./run.sh --serve` runs it headless for a browser.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
cd "$top"

tools/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
if [ -x build/norvane ]; then
  exec build/norvane "$@"
fi
echo "run.sh: built the libraries; the application window is not part of this build yet" >&2
