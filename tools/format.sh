#!/usr/bin/env bash
# Applies clang-format (.clang-format at the root) to every tracked C++ file;
# with --check, changes nothing and fails listing the files that differ.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.hpp' '*.cc' | grep -v '/node_modules/')
if [ "${1:-}" = "--check" ]; then
  bad=()
  for f in "${files[@]}"; do
    clang-format-19 --dry-run --Werror "$f" >/dev/null 2>&1 || bad+=("$f")
  done
  if [ ${#bad[@]} -gt 0 ]; then
    printf 'format: not formatted: %s\n' "${bad[@]}" >&2
    echo "format: run tools/format.sh" >&2
    exit 1
  fi
  echo "format: clean (${#files[@]} files)"
else
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 clang-format-19 -i
fi
