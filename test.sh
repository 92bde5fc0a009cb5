#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build's
# whole suite, then the unit tests again under AddressSanitizer and UBSan
# (the fuzz corpora replayed among them), then the suites that start threads
# under ThreadSanitizer, then the Windows build (MinGW-w64) with its tests
# under Wine. A run that selects no test fails (noTestsAction in the
# presets).
set -uo pipefail
top=$(cd "$(dirname "$0")" && pwd)
cd "$top"

tools/deps.sh || { echo "test.sh: installing dependencies failed" >&2; exit 1; }

jobs=${NORVANE_JOBS:-$(nproc)}
status=0
npm --prefix frontend run lint || { echo "test.sh: ESLint found problems in frontend/" >&2; status=1; }

cmake --preset default >/dev/null || exit 1
cmake --build --preset default -j "$jobs" || exit 1
echo "== format and clang-tidy"
tools/format.sh --check || status=1
tools/tidy.sh build || status=1
echo "== ctest (all tests)"
ctest --preset default -j "$jobs" || status=1

cmake --preset asan >/dev/null || exit 1
cmake --build --preset asan -j "$jobs" || exit 1
echo "== ctest (unit tests under ASan+UBSan)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --preset asan -j "$jobs" || status=1

cmake --preset tsan >/dev/null || exit 1
cmake --build --preset tsan -j "$jobs" || exit 1
echo "== ctest (threaded suites under ThreadSanitizer)"
ctest --preset tsan -j "$jobs" || status=1

echo "== Windows build (MinGW-w64) and its tests under Wine"
if tools/windows/deps.sh >/dev/null && cmake --preset windows >/dev/null && cmake --build --preset windows -j "$jobs"; then
  ctest --preset windows -j "$jobs" || status=1
else
  echo "test.sh: the Windows build failed" >&2
  status=1
fi

exit $status
