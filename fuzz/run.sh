#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan and UBSan) in
# build-fuzz/ and runs each in turn for SECONDS (default 60), one process at
# a time (the machine is shared). New inputs go to build-fuzz/corpus/<target>/;
# fuzz/corpus/<target>/ holds the seeds and the regression inputs that the normal build replays.
#   fuzz/run.sh [SECONDS] [TARGET...]
#   FUZZ_RUNS=N fuzz/run.sh 0 TARGET   runs N executions instead of a time
# A crash leaves its input in build-fuzz/crashes/<target>/ and makes the
# script fail.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
seconds=${1:-60}
shift || true

cc=$(command -v clang-19 || command -v clang)
cxx=$(command -v clang++-19 || command -v clang++)
[ -n "$cxx" ] || { echo "fuzz: clang is not installed (deps/apt/fuzz.txt)" >&2; exit 1; }

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DNORVANE_FUZZ=ON -DNORVANE_UNIT_ONLY=ON >/dev/null || exit 1
cmake --build build-fuzz --target fuzz_targets -j "${NORVANE_JOBS:-2}" || exit 1

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for t in "${targets[@]}"; do
  exe=build-fuzz/fuzz_$t
  [ -x "$exe" ] || { echo "fuzz: no target $t" >&2; status=1; continue; }
  mkdir -p "build-fuzz/corpus/$t" "build-fuzz/crashes/$t"
  limit=(-max_total_time="$seconds")
  [ -n "${FUZZ_RUNS:-}" ] && limit=(-runs="$FUZZ_RUNS")
  echo "== fuzz $t"
  "$exe" "${limit[@]}" -rss_limit_mb=2048 -timeout=20 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/crashes/$t/" "build-fuzz/corpus/$t" "fuzz/corpus/$t" \
    2>&1 | tee "build-fuzz/$t.log" | grep -E "^(#[0-9]+ +DONE|stat::number_of_executed_units|==[0-9]+==ERROR|SUMMARY|Done)" 
  rc=${PIPESTATUS[0]}
  [ "$rc" -eq 0 ] || { echo "fuzz: $t failed (see build-fuzz/$t.log)" >&2; status=1; }
done
exit $status
