# Sourced by the *_vs_curl.sh scripts (needs $top): a work folder ($work,
# removed on exit), and start_standin, which makes a test CA and a SoftHSM2
# token holding the client key, starts the SPV stand-in on
# $work/scenario.json, and exports what the probes read. Sets $url and $pin.

work=$(mktemp -d)
standin_pid=
cleanup() {
  [[ -n $standin_pid ]] && kill "$standin_pid" 2>/dev/null && wait "$standin_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
pin=1234

start_standin() {
  "$top/tools/devstack/pki/ca.sh" "$work/ca" >/dev/null
  local conf
  conf=$("$top/tools/devstack/pki/softhsm-token.sh" "$work/token" "$work/ca" "$pin" rsa)
  node "$top/tools/devstack/spv/server.js" --cert "$work/ca/server.pem" --key "$work/ca/server.key" \
    --ca "$work/ca/ca.pem" --scenario "$work/scenario.json" --port-file "$work/port.json" >/dev/null &
  standin_pid=$!
  for _ in $(seq 100); do [[ -s $work/port.json ]] && break; sleep 0.1; done
  url=$(sed -n 's/.*"url":"\([^"]*\)".*/\1/p' "$work/port.json")
  [[ -n $url ]] || { echo "stand-in did not start" >&2; exit 1; }

  export SOFTHSM2_CONF=$conf NORVANE_SPV_URL=$url NORVANE_CA_FILE=$work/ca/ca.pem
  export SPV_PKCS11_MODULE=/usr/lib/softhsm/libsofthsm2.so PROBE_PIN=$pin
  # The slot as the settings would give it; detection is a once-per-process cost.
  SPV_PKCS11_SLOT=$(softhsm2-util --show-slots | sed -n 's/^Slot \([0-9]*\)$/\1/p' | head -1)
  export SPV_PKCS11_SLOT
}

# Microseconds a command takes.
ms() {
  local a b
  a=$(date +%s%N)
  "$@"
  b=$(date +%s%N)
  echo $(((b - a) / 1000))
}
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
