#!/usr/bin/env bash
# SAGA conversion throughput: `norvane convert saga` over 10,000 invoices
# (a third inside ZIP archives) against the floor (the same files only read
# and parsed with pugixml and libzip on two threads) and a Python script that
# only parses them with xml.etree. Prints the medians of RUNS runs (3 by default),
# the ratio, the CPU time each used, and the machine's load, since other work
# on the machine changes the wall-clock figures.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$top/build}
n=${N:-10000}
runs=${RUNS:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$top/bench/sagaexport/make_corpus.py" "$top/tests/data/ubl-en16931" "$work/in" "$n"
if [ -x "$build/norvane" ]; then conv=("$build/norvane" convert); else conv=("$build/bench/sagaexport/bench_convert"); fi
export XDG_CONFIG_HOME="$work/cfg"
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# Runs a command; appends its wall-clock and CPU (user + system) seconds.
timed() {
  local wall_var=$1 cpu_var=$2
  shift 2
  local s e
  s=$(date +%s.%N)
  /usr/bin/time -f '%U %S' -o "$work/cpu" "$@" >/dev/null 2>&1
  e=$(date +%s.%N)
  eval "$wall_var+=(\"$(echo "$e - $s" | bc -l)\")"
  eval "$cpu_var+=(\"$(awk '{print $1 + $2}' "$work/cpu")\")"
}
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
floor_bin="$build/bench/sagaexport/sagaexport_floor"
ours=(); ours_cpu=(); base=(); base_cpu=(); flo=(); flo_cpu=()
# The size of the SAGA file, for the floor that also writes one.
"${conv[@]}" saga "$work/in" >/dev/null 2>&1
out_size=$(stat -c %s "$work"/F_*.xml)
rm -f "$work"/F_*.xml
flw=(); flw_cpu=()
for ((i = 0; i < runs; i++)); do
  timed ours ours_cpu "${conv[@]}" saga "$work/in"
  rm -f "$work"/F_*.xml
  timed base base_cpu /usr/bin/python3 "$top/bench/sagaexport/baseline_parse.py" "$work/in"
  timed flo flo_cpu "$floor_bin" "$work/in"
  timed flw flw_cpu "$floor_bin" "$work/in" "$work/floor-$i.out" "$out_size"
  rm -f "$work/floor-$i.out"
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
o=$(printf '%s\n' "${ours[@]}" | median); b=$(printf '%s\n' "${base[@]}" | median)
oc=$(printf '%s\n' "${ours_cpu[@]}" | median); bc_=$(printf '%s\n' "${base_cpu[@]}" | median)
printf 'invoices: %d\nnorvane convert saga: %.3f s median (%.0f invoices/s)\n' "$n" "$o" "$(echo "$n / $o" | bc -l)"
printf 'python xml.etree parse only: %.3f s median (%.0f invoices/s)\n' "$b" "$(echo "$n / $b" | bc -l)"
printf 'ratio (baseline time / ours): %.2fx\n' "$(echo "$b / $o" | bc -l)"
f=$(printf '%s\n' "${flo[@]}" | median); fc=$(printf '%s\n' "${flo_cpu[@]}" | median)
printf 'floor (pugixml + libzip, 2 threads, read and parse only): %.3f s median (%.0f invoices/s), CPU %.3f s\n' \
  "$f" "$(echo "$n / $f" | bc -l)" "$fc"
printf 'ratio to the floor (ours / floor): %.2fx (target: 2x or less)\n' "$(echo "$o / $f" | bc -l)"
w=$(printf '%s\n' "${flw[@]}" | median); wc_=$(printf '%s\n' "${flw_cpu[@]}" | median)
printf 'floor that also writes and syncs the %d-byte SAGA file: %.3f s median, CPU %.3f s; ours / it: %.2fx\n' \
  "$out_size" "$w" "$wc_" "$(echo "$o / $w" | bc -l)"
printf 'CPU time (user + system), median: ours %.3f s, baseline %.3f s\n' "$oc" "$bc_"
printf 'load average (1, 5, 15 min): before %s, after %s; %d cores\n' "$load_before" "$load_after" "$(nproc)"
