#!/usr/bin/env bash
# Shows Norvane to a newcomer: the program against the local stand-ins of
# ANAF, ZARN and the update host, with a virtual token in a private smart-card
# service, a year of archive waiting in SPV, and new messages while it runs.
# Everything lives in a temporary folder (its own home and settings); nothing
# of the user's is read or changed, and everything started here is stopped
# when the demo ends (window closed, Ctrl-C, or the demo itself dying).
#
#   tools/demo/demo.sh [--serve] [--port N] [--keep] [--feed-seconds N]
#
# --serve       no window: serve the UI for a browser and print its address
#               (the default when there is no display)
# --port N      the port for --serve (default: a free one)
# --keep        keep the temporary folder afterwards (its path is printed)
# --feed-seconds N
#               a new SPV message every N seconds (default 45)
#
# NORVANE_BIN and NORVANE_VCARD name the executables (default: build/).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${NORVANE_BUILD_DIR:-$top/build}
bin=${NORVANE_BIN:-$build/norvane}
vcard=${NORVANE_VCARD:-$build/tools/devstack/vcard/norvane-vcard}
devstack=$top/tools/devstack

serve=0
port=0
keep=0
feed_seconds=45
while [ $# -gt 0 ]; do
  case $1 in
    --serve) serve=1 ;;
    --port) port=$2; shift ;;
    --keep) keep=1 ;;
    --feed-seconds) feed_seconds=$2; shift ;;
    -h | --help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
if [ "$serve" = 0 ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "demo: no display; serving the UI for a browser instead" >&2
  serve=1
fi

say() { printf '%s\n' "$*"; }
die() { printf 'demo: %s\n' "$*" >&2; exit 1; }
for tool in node openssl softhsm2-util pkcs11-tool pcscd setpriv curl; do
  command -v "$tool" >/dev/null || die "$tool is missing (tools/deps.sh installs it)"
done
[ -x "$bin" ] || die "$bin is missing: build first (./run.sh --demo does)"
if [ ! -x "$vcard" ]; then
  cmake --build "$build" --target norvane-vcard >/dev/null || die "could not build norvane-vcard"
fi

started=$(date +%s%N)
root=$(mktemp -d "${TMPDIR:-/tmp}/norvane-demo-XXXXXX")
pids=()
lifeline=
card=

# Stops what the demo started, newest first: the program has time to shut
# down in order; the stand-ins end when the lifeline closes; whatever is
# left in the demo's process group goes last.
cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  trap '' INT TERM
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[i]}" 2>/dev/null || true; done
  [ -n "$lifeline" ] && exec {lifeline}>&-
  [ -n "$card" ] && exec {card}>&-
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  # Whatever they started in turn (pcscd, a browser) goes with the group.
  if [ "$(ps -o pgid= -p $$ | tr -d ' ')" = "$$" ]; then
    kill -TERM -- -$$ 2>/dev/null || true
    for _ in $(seq 50); do [ -z "$(group_members)" ] && break; sleep 0.1; done
    for pid in $(group_members); do kill -KILL "$pid" 2>/dev/null || true; done
  fi
  if [ "$keep" = 1 ]; then say "demo: the demo's folder is kept: $root"; else rm -rf "$root"; fi
  say "demo: stopped"
  exit "$status"
}
# The live processes of this script's group other than itself and its
# command substitutions (read from /proc: a `ps` would count itself).
group_members() {
  local d line rest
  for d in /proc/[0-9]*; do
    { read -r line <"$d/stat"; } 2>/dev/null || continue
    rest=${line##*) }
    set -- $rest
    [ "$3" = "$$" ] && [ "$1" != Z ] && [ "$2" != "$$" ] && [ "${d#/proc/}" != "$$" ] && echo "${d#/proc/}"
  done
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# Every child reads the lifeline: a FIFO only this script writes to. When the
# script ends, however it ends, the children see the end of their input; the
# stand-ins and the virtual card stop on it, the rest get SIGTERM when their
# parent dies (setpriv --pdeathsig).
# The virtual card takes its commands (plug, unplug) from a FIFO of its own.
mkfifo "$root/lifeline" "$root/card"
exec {lifeline}<>"$root/lifeline"
exec {card}<>"$root/card"
child() { setpriv --pdeathsig TERM "$@" <"$root/lifeline" {lifeline}>&- {card}>&- & pids+=($!); }

# Waits for a file the child writes when it is ready.
wait_file() {
  local file=$1 what=$2 pid=$3
  for _ in $(seq 600); do
    [ -s "$file" ] && return 0
    kill -0 "$pid" 2>/dev/null || die "$what ended before it was ready (see $root/*.log)"
    sleep 0.1
  done
  die "$what did not start"
}
json_field() { node -e 'const j=JSON.parse(require("fs").readFileSync(process.argv[1],"utf8"));process.stdout.write(String(j[process.argv[2]]))' "$1" "$2"; }

home=$root/home
for d in home config data cache run bin nss pki logs; do mkdir -p "$root/$d"; done
chmod 700 "$root/run"

count=$(node "$top/tools/demo/archive.mjs" seed "$root")
pin=$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')
pin=$(printf '%06d' $((pin % 1000000)))
"$devstack/pki/ca.sh" "$root/pki" "Norvane Demo CA" >/dev/null
# The token's key and certificate are made while the stand-ins start.
TOKEN_LABEL="Token demo" "$devstack/pki/softhsm-token.sh" "$root/token" "$root/pki" "$pin" rsa >"$root/token.conf" &
token_maker=$!

# The stand-ins.
child node "$devstack/spv/server.js" --cert "$root/pki/server.pem" --key "$root/pki/server.key" --ca "$root/pki/ca.pem" \
  --scenario "$root/spv/scenario.json" --log "$root/logs/spv-requests.jsonl" --port-file "$root/spv.port" \
  --exit-with-stdin >"$root/logs/spv.log" 2>&1
spv_pid=${pids[-1]}
child node "$devstack/registry/server.js" --cert "$root/pki/server.pem" --key "$root/pki/server.key" \
  --scenario "$root/registry.json" --port-file "$root/registry.port" --exit-with-stdin >"$root/logs/registry.log" 2>&1
registry_pid=${pids[-1]}
child node "$devstack/zarn/server.js" --port-file "$root/zarn.port" --exit-with-stdin >"$root/logs/zarn.log" 2>&1
zarn_pid=${pids[-1]}
child node "$devstack/updates/server.js" --dir "$root/updates" --cert "$root/pki/server.pem" --key "$root/pki/server.key" \
  --port-file "$root/updates.port" --exit-with-stdin >"$root/logs/updates.log" 2>&1
updates_pid=${pids[-1]}

# A private pcscd with the virtual reader. The token goes in once the user
# has signed in, as the window shows the PIN prompt only to a signed-in user.
setpriv --pdeathsig TERM "$vcard" --pcscd <"$root/card" >"$root/vcard.out" 2>"$root/logs/vcard.log" {lifeline}>&- {card}>&- &
pids+=($!)
vcard_pid=$!

wait_file "$root/spv.port" "the SPV stand-in" "$spv_pid"
wait_file "$root/registry.port" "the registry stand-in" "$registry_pid"
wait_file "$root/zarn.port" "the ZARN stand-in" "$zarn_pid"
wait_file "$root/updates.port" "the update host" "$updates_pid"
spv_url=$(json_field "$root/spv.port" url)
registry_url=$(json_field "$root/registry.port" url)/api/PlatitorTvaRest/v9/tva
zarn_url=$(json_field "$root/zarn.port" url)
updates_url=$(json_field "$root/updates.port" url)
# The one-button sign-in page, the demo's profile and tenants.
node -e 'fetch(process.argv[1] + "/_control", {method: "POST", headers: {"Content-Type": "application/json"},
  body: require("fs").readFileSync(process.argv[2], "utf8")}).then((r) => process.exit(r.ok ? 0 : 1), () => process.exit(1))' \
  "$zarn_url" "$root/zarn.json" || die "the ZARN stand-in refused its settings"

for _ in $(seq 300); do grep -q '^plugged 0' "$root/vcard.out" 2>/dev/null && break; kill -0 "$vcard_pid" 2>/dev/null || break; sleep 0.1; done
grep -q '^plugged 0' "$root/vcard.out" || die "the virtual reader could not start: $(cat "$root/logs/vcard.log")"
echo "unplug 0" >&"$card"
for _ in $(seq 100); do grep -q '^unplugged 0' "$root/vcard.out" && break; sleep 0.1; done
pcsc_socket=$(sed -n 's/^PCSCLITE_CSOCK_NAME=//p' "$root/vcard.out")

wait "$token_maker" || die "the virtual token could not be made"
softhsm_conf=$(cat "$root/token.conf")

# A session bus of the demo's own, with no services to start: the sign-in
# tokens and file-manager calls never reach the user's session.
cat >"$root/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path=$root/run/bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
EOF
bus="unix:path=$root/no-bus"
if command -v dbus-daemon >/dev/null; then
  child dbus-daemon --config-file="$root/bus.conf" --nofork --nopidfile >"$root/logs/dbus.log" 2>&1
  for _ in $(seq 50); do [ -S "$root/run/bus" ] && break; sleep 0.1; done
  [ -S "$root/run/bus" ] && bus="unix:path=$root/run/bus"
fi

# The program opens the sign-in page with xdg-open: the demo's own prints the
# address and hands it to the user's browser when there is a display.
real_xdg_open=$(command -v xdg-open || true)
cat >"$root/bin/xdg-open" <<EOF
#!/bin/sh
case "\$1" in
  http://*|https://*)
    printf '%s\n' "\$1" >"$root/sign-in-url.tmp" && mv "$root/sign-in-url.tmp" "$root/sign-in-url"
    printf 'demo: Conectare ZARN: %s\n' "\$1" >>"$root/console"
    if [ -n "$real_xdg_open" ] && [ -n "\${DEMO_USER_DISPLAY:-}" ]; then
      env HOME='$HOME' XDG_CONFIG_HOME='${XDG_CONFIG_HOME:-}' XDG_DATA_HOME='${XDG_DATA_HOME:-}' \\
        DBUS_SESSION_BUS_ADDRESS='${DBUS_SESSION_BUS_ADDRESS:-}' XDG_RUNTIME_DIR='${XDG_RUNTIME_DIR:-}' \\
        PATH='$PATH' setsid -f '$real_xdg_open' "\$1" >/dev/null 2>&1
    fi ;;
  *)
    if [ -n "$real_xdg_open" ]; then exec '$real_xdg_open' "\$@"; fi ;;
esac
EOF
chmod +x "$root/bin/xdg-open"
: >"$root/console"

env_args=(
  HOME="$home" XDG_CONFIG_HOME="$root/config" XDG_DATA_HOME="$root/data" XDG_CACHE_HOME="$root/cache"
  XDG_RUNTIME_DIR="$root/run" DBUS_SESSION_BUS_ADDRESS="$bus" PATH="$root/bin:$PATH"
  PCSCLITE_CSOCK_NAME="$pcsc_socket" SOFTHSM2_CONF="$softhsm_conf" SPV_PKCS11_MODULE=/usr/lib/softhsm/libsofthsm2.so
  NSS_DB_DIR="$root/nss" NORVANE_CA_FILE="$root/pki/ca.pem"
  NORVANE_SPV_URL="$spv_url" NORVANE_REGISTRY_URL="$registry_url" NORVANE_ZARN_AUTH_URL="$zarn_url"
  NORVANE_ZARN_API_URL="$zarn_url" NORVANE_UPDATE_URL="$updates_url"
)
if [ "$serve" = 1 ]; then
  env_args+=(DISPLAY= WAYLAND_DISPLAY= DEMO_USER_DISPLAY=)
  child env "${env_args[@]}" "$bin" --serve --port "$port" --serve-info "$root/serve-info.json" >"$root/logs/norvane.log" 2>&1
else
  env_args+=(DEMO_USER_DISPLAY="${DISPLAY:-}${WAYLAND_DISPLAY:-}")
  child env "${env_args[@]}" "$bin" >"$root/logs/norvane.log" 2>&1
fi
norvane_pid=${pids[-1]}

child node "$top/tools/demo/archive.mjs" feed "$root" "$feed_seconds" >>"$root/console" 2>&1

say "demo: Norvane with a year of ANAF correspondence for ${count} messages"
say "demo: folder:           $root"
say "demo: PIN of the token: $pin"
say "demo: invoices:         $root/facturi  (for the e-Factura export screen)"
say "demo: sign in with the button; the ZARN stand-in's page asks for one click"
if [ "$serve" = 1 ]; then
  wait_file "$root/serve-info.json" "norvane" "$norvane_pid"
  say "demo: open in a browser: $(json_field "$root/serve-info.json" url)"
fi
say "demo: Ctrl-C stops everything"

# Passes on what the demo's helpers have to say, tells when the archive is
# complete, and ends with the program.
shown=0
filled=0
plugged=0
hinted=0
while kill -0 "$norvane_pid" 2>/dev/null; do
  lines=$(wc -l <"$root/console")
  if [ "$lines" -gt "$shown" ]; then
    sed -n "$((shown + 1)),${lines}p" "$root/console"
    shown=$lines
  fi
  if [ "$plugged" = 0 ] && curl -fsS "$zarn_url/_control/state" 2>/dev/null | grep -q '"exchanges":[1-9]'; then
    plugged=1
    echo "plug 0" >&"$card"
    say "demo: signed in; the token is in the reader now: type its PIN ($pin) when asked"
  fi
  # The stored PIN starts the first check at once.
  if [ "$hinted" = 0 ] && grep -q 'manager: password stored' "$root/logs/norvane.log"; then
    hinted=1
    say "demo: PIN stored; the first check is filling the archive"
  fi
  if [ "$filled" = 0 ] && [ -f "$root/logs/spv-requests.jsonl" ]; then
    done_count=$(grep -c '"path":"/SPVWS2/rest/descarcare".*"status":200' "$root/logs/spv-requests.jsonl" || true)
    if [ "$done_count" -ge "$count" ]; then
      filled=1
      say "demo: archive filled: $done_count documents in $(( ($(date +%s%N) - started) / 1000000 )) ms since the start"
    fi
  fi
  sleep 0.5
done
wait "$norvane_pid" 2>/dev/null && status=0 || status=$?
say "demo: norvane ended (status $status)"
