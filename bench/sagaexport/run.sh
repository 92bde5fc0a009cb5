#!/usr/bin/env bash
# SAGA conversion throughput: `norvane convert saga` over 10,000 invoices
# (a third inside ZIP archives) against a Python script that only parses the
# same files with xml.etree. Prints the medians of 3 runs and the ratio.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$top/build}
n=${N:-10000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$top/bench/sagaexport/make_corpus.py" "$top/../shared/testdata/ubl-en16931" "$work/in" "$n"
if [ -x "$build/norvane" ]; then conv=("$build/norvane" convert); else conv=("$build/bench/sagaexport/bench_convert"); fi
export XDG_CONFIG_HOME="$work/cfg"
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ours=(); base=()
for i in 1 2 3; do
  s=$(date +%s.%N); "${conv[@]}" saga "$work/in" >/dev/null 2>&1; e=$(date +%s.%N)
  ours+=("$(echo "$e - $s" | bc -l)")
  rm -f "$work"/F_*.xml
  s=$(date +%s.%N); /usr/bin/python3 "$top/bench/sagaexport/baseline_parse.py" "$work/in" >/dev/null; e=$(date +%s.%N)
  base+=("$(echo "$e - $s" | bc -l)")
done
o=$(printf '%s\n' "${ours[@]}" | median); b=$(printf '%s\n' "${base[@]}" | median)
printf 'invoices: %d\nnorvane convert saga: %.3f s median (%.0f invoices/s)\n' "$n" "$o" "$(echo "$n / $o" | bc -l)"
printf 'python xml.etree parse only: %.3f s median (%.0f invoices/s)\n' "$b" "$(echo "$n / $b" | bc -l)"
printf 'ratio (baseline time / ours): %.2fx\n' "$(echo "$b / $o" | bc -l)"
