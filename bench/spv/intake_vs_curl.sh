#!/usr/bin/env bash
# intake_vs_curl.sh BUILD_DIR [COUNT] [RUNS]
# An intake of a COUNT-message listing (2,000 by default) with COUNT
# downloads over one SoftHSM2 token session (spv_intake_probe: stores every
# message, writes every document whole into the download tree), against curl
# fetching the same listing and COUNT documents over one keep-alive
# connection with the PEM certificate. Runs alternate; prints the medians,
# the ratio, and the probe's CPU time for the cycles with nothing new that
# follow (IDLE_CYCLES of them, 20 by default). The program writes each
# document while it downloads the next, so its floor is the slower of the
# network's share alone (curl) and the disk's share alone: curl's files
# written again as the program writes a document (bench_durable_writes:
# synced, then renamed into place); curl itself writes without syncing.
# Every run writes into a folder of its own and nothing is removed before
# the end: a removal just before a run makes the next file creations slower.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?usage: intake_vs_curl.sh BUILD_DIR [COUNT] [RUNS]}
count=${2:-2000}
runs=${3:-3}
# Cycles with nothing new after each intake, averaged (the first pays for
# warming what the intake left cold).
idle_cycles=${IDLE_CYCLES:-20}
probe=$build/bench/spv/spv_intake_probe
durable=$build/bench/spv/bench_durable_writes
for exe in "$probe" "$durable"; do
  [[ -x $exe ]] || { echo "build the $(basename "$exe") target first ($exe)" >&2; exit 1; }
done

. "$top/bench/spv/standin.sh"
cat >"$work/scenario.json" <<JSON
{"generate": {"count": $count, "cifs": ["11111111", "22222222", "33333333"], "pdfSize": 30000}}
JSON
start_standin
export NSS_DB_DIR=$work/no-store

# curl's list: the listing, then every document into a folder of its own.
{
  echo "url = \"$url/SPVWS2/rest/listaMesaje?zile=59\""
  echo "output = \"listing.json\""
  for i in $(seq 0 $((count - 1))); do
    id=$((9000000 + i))
    echo "url = \"$url/SPVWS2/rest/descarcare?id=$id\""
    echo "output = \"$id.pdf\""
  done
} >"$work/curl.cfg"

fresh() { mkdir -p "$work/$1" && echo "$work/$1"; }
ours() {
  PROBE_DIR=$probe_dir PROBE_IDLE_CYCLES=${1:-1} "$probe" >"$work/probe.out"
}
theirs() {
  (cd "$curl_dir" && curl -sS --fail --cert "$work/ca/client.pem" --key "$work/ca/client.key" \
    --cacert "$work/ca/ca.pem" -K "$work/curl.cfg")
}
disk() { "$durable" "$curl_dir" "$durable_dir" >/dev/null; }

a=() b=() d=() idle=()
for i in $(seq "$runs"); do
  probe_dir=$(fresh "probe-$i") curl_dir=$(fresh "curl-$i") durable_dir=$(fresh "durable-$i")
  if ((i % 2)); then a+=("$(ms ours)"); b+=("$(ms theirs)"); else b+=("$(ms theirs)"); a+=("$(ms ours)"); fi
  idle+=("$(sed -n 's/.*wall, \([0-9.]*\) ms CPU.*/\1/p' "$work/probe.out")")
  [[ $(ls "$curl_dir" | wc -l) -eq $((count + 1)) ]] || { echo "curl fetched too few files" >&2; exit 1; }
  d+=("$(ms disk)")
done
cat "$work/probe.out"
# Then once more, untimed, for the steady cycles with nothing new.
probe_dir=$(fresh probe-idle)
ours "$idle_cycles"
steady=$(sed -n 's/.*wall, \([0-9.]*\) ms CPU.*/\1/p' "$work/probe.out")
ma=$(median "${a[@]}")
mb=$(median "${b[@]}")
md=$(median "${d[@]}")
mi=$(median "${idle[@]}")
awk -v a="$ma" -v b="$mb" -v d="$md" -v i="$mi" -v n="$runs" -v c="$count" -v ic="$idle_cycles" -v st="$steady" 'BEGIN {
  printf "runs: %d each, alternating; %d messages\n", n, c
  printf "intake over one token session (whole process), median: %.0f ms  (%.0f documents/s)\n", a / 1000, c / (a / 1e6)
  printf "curl, one keep-alive connection, PEM files, median:     %.0f ms  (%.0f documents/s)\n", b / 1000, c / (b / 1e6)
  printf "ratio: %.2f\n", a / b
  printf "the same files written durably, as the program writes them, median: %.0f ms\n", d / 1000
  f = b > d ? b : d
  printf "floor (the slower of curl and the durable writes): %.0f ms; ratio to the floor: %.2f\n", f / 1000, a / f
  printf "first cycle with nothing new after the intake, CPU of the program, median: %.1f ms\n", i
  printf "cycles with nothing new after it, CPU of the program, mean of %d: %.1f ms\n", ic, st
}'
