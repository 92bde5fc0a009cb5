#!/usr/bin/env bash
# session_vs_curl.sh BUILD_DIR [RUNS]
# Median wall time of one whole token run (spv_session_probe: open session on
# a SoftHSM2 token, list 3 days, download one document) against the SPV
# stand-in, and of the same two requests made by curl with the certificate and
# key as PEM files, measured alternately in the same run. curl runs twice:
# trusting only the test CA, and trusting the system roots plus the test CA
# as the program does (loading the roots is part of each run's cost). Prints
# the medians and the ratios.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?usage: session_vs_curl.sh BUILD_DIR [RUNS]}
runs=${2:-21}
probe=$build/bench/spv/spv_session_probe
[[ -x $probe ]] || { echo "build the spv_session_probe target first ($probe)" >&2; exit 1; }

. "$top/bench/spv/standin.sh"
cat >"$work/scenario.json" <<'JSON'
{"messages": [
  {"id": "5001", "cif": "12345678", "tip": "FACTURA PRIMITA", "detalii": "Factura", "ageMinutes": 30, "pdfSize": 40000},
  {"id": "5002", "cif": "12345678", "tip": "RECIPISA", "detalii": "Recipisa", "ageMinutes": 90},
  {"id": "5003", "cif": "87654321", "tip": "FACTURA TRIMISA", "detalii": "Factura", "ageMinutes": 600}
]}
JSON
start_standin

roots=$(curl-config --ca 2>/dev/null || true)
[[ -f $roots ]] || roots=/etc/ssl/certs/ca-certificates.crt
cat "$roots" "$work/ca/ca.pem" >"$work/bundle.pem"

ours() { "$probe" >/dev/null; }
curl_with() {
  curl -sS --fail --cert "$work/ca/client.pem" --key "$work/ca/client.key" --cacert "$1" \
    -o /dev/null "$url/SPVWS2/rest/listaMesaje?zile=3" -o /dev/null "$url/SPVWS2/rest/descarcare?id=5001"
}
theirs() { curl_with "$work/ca/ca.pem"; }
theirs_roots() { curl_with "$work/bundle.pem"; }

ours && theirs && theirs_roots  # warm the page cache once
a=() b=() c=()
for i in $(seq "$runs"); do
  if ((i % 2)); then
    a+=("$(ms ours)"); b+=("$(ms theirs)"); c+=("$(ms theirs_roots)")
  else
    c+=("$(ms theirs_roots)"); b+=("$(ms theirs)"); a+=("$(ms ours)")
  fi
done
ma=$(median "${a[@]}")
mb=$(median "${b[@]}")
mc=$(median "${c[@]}")
awk -v a="$ma" -v b="$mb" -v c="$mc" -v n="$runs" 'BEGIN {
  printf "runs: %d each, alternating\n", n
  printf "token session (SoftHSM2), median:            %.1f ms\n", a / 1000
  printf "curl, PEM files, test CA only, median:       %.1f ms  (ratio %.2f)\n", b / 1000, a / b
  printf "curl, PEM files, system roots + CA, median:  %.1f ms  (ratio %.2f)\n", c / 1000, a / c
}'
