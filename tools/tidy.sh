#!/usr/bin/env bash
# Runs clang-tidy (checks in .clang-tidy) over every translation unit under
# src/, using the compile commands of the default build (build/, configured
# by `cmake --preset default`). Exits non-zero on any finding.
#   tools/tidy.sh [build-dir] [file-regex]
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=${1:-build}
filter=${2:-'/src/.*\.cpp$'}
jobs=${NORVANE_JOBS:-$(nproc)}

if [ ! -f "$build/compile_commands.json" ]; then
  echo "tidy: $build/compile_commands.json missing; run cmake --preset default first" >&2
  exit 1
fi
# The embedded UI and other generated sources live in the build folder and
# are not ours to style.
# qpdf_calls.cpp includes qpdf's JSON.hh, which clang parses only as C++17
# against libstdc++ 12 (a vector of the class being defined), while this
# build gives it C++23; gcc builds it.
files=$(grep -o '"file": *"[^"]*"' "$build/compile_commands.json" | sed 's/.*"file": *"//; s/"$//' |
  grep -E "^$top$filter" | grep -v "^$top/$build/" | grep -v "^$top/src/pdfexport/qpdf_calls.cpp$" | sort -u)
if [ -z "$files" ]; then
  echo "tidy: no translation unit matches $filter" >&2
  exit 1
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
# -quiet drops the per-file banner; findings are errors (WarningsAsErrors),
# so the exit status of each run is the verdict.
echo "$files" | xargs -P "$jobs" -n 4 clang-tidy-19 -p "$build" --quiet >"$log" 2>/dev/null
rc=$?
grep -E '(warning|error):' "$log" | sort -u
n=$(grep -cE '(warning|error):' "$log" || true)
if [ "$rc" -ne 0 ] || [ "$n" -ne 0 ]; then
  echo "tidy: $n finding(s)" >&2
  exit 1
fi
echo "tidy: clean ($(echo "$files" | wc -l) files)"
