#!/usr/bin/env bash
# Instructions executed by one conversion of N invoices (1,000 by default)
# under callgrind: a figure that does not depend on the machine's load.
# Set KEEP=file to keep the profile for callgrind_annotate.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$top/build}
n=${N:-1000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$top/bench/sagaexport/make_corpus.py" "$top/tests/data/ubl-en16931" "$work/in" "$n"
if [ -x "$build/norvane" ]; then conv=("$build/norvane" convert); else conv=("$build/bench/sagaexport/bench_convert"); fi
export XDG_CONFIG_HOME="$work/cfg"
out=${KEEP:-$work/callgrind.out}
valgrind --tool=callgrind --callgrind-out-file="$out" "${conv[@]}" saga "$work/in" >/dev/null 2>"$work/log"
refs=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$work/log")
printf 'invoices: %d\ninstructions: %s (%s per invoice)\n' "$n" "$refs" "$((refs / n))"
