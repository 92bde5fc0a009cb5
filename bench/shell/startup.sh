#!/usr/bin/env bash
# Start-up and memory of the norvane executable:
#  - window mode under Xvfb: process start to the first frame with content
#    (the window's own report), then the resident memory of the process and
#    the web view's processes after 10 s idle;
#  - serve mode: process start to the page served and the event stream open
#    (the point where the UI counts as loaded).
#  - beside it, the same figures of a bare WebKitGTK window with one
#    paragraph (bench_bare_webview), when its path is given: the floor.
# Usage: startup.sh NORVANE_BINARY [RUNS] [BARE_WEBVIEW_BINARY]
set -euo pipefail
bin=$(readlink -f "$1")
runs=${2:-5}
bare=${3:+$(readlink -f "$3")}
work=$(mktemp -d)
cleanup() {
  [ -n "${app:-}" ] && kill "$app" 2>/dev/null || true
  [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fresh_env() {
  rm -rf "$work/env"
  mkdir -p "$work/env/config" "$work/env/data" "$work/env/run" "$work/env/home"
  chmod 700 "$work/env/run"
  export XDG_CONFIG_HOME=$work/env/config XDG_DATA_HOME=$work/env/data \
         XDG_RUNTIME_DIR=$work/env/run HOME=$work/env/home NO_AT_BRIDGE=1
}

now_ms() { date +%s%3N; }

median() { sort -n | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else print int((a[NR/2]+a[NR/2+1])/2)}'; }

# Sum of VmRSS (kB) over a process and all its descendants.
tree_rss() {
  local pids=("$1") all=() p
  while [ ${#pids[@]} -gt 0 ]; do
    p=${pids[0]}; pids=("${pids[@]:1}"); all+=("$p")
    for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do pids+=("$c"); done
  done
  # RSS counts the shared libraries once per process; PSS shares them out.
  local sum=0 pss=0
  for p in "${all[@]}"; do
    r=$(awk '/^VmRSS/ {print $2}' /proc/"$p"/status 2>/dev/null || echo 0)
    s=$(awk '/^Pss:/ {print $2}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)
    sum=$((sum + ${r:-0}))
    pss=$((pss + ${s:-0}))
  done
  echo "$sum $pss ${#all[@]}"
}

# ---- window mode
exec 3> "$work/display"
Xvfb -displayfd 3 -screen 0 1400x1000x24 -nolisten tcp 2>/dev/null &
xvfb=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=:$(cat "$work/display")

# window_runs LABEL BINARY: start to first frame, RUNS times; idle memory
# after the first start.
window_runs() {
  local label=$1 exe=$2 times=() i start end rss pss procs
  for i in $(seq "$runs"); do
    fresh_env
    start=$(now_ms)
    "$exe" > "$work/out" 2>&1 &
    app=$!
    until grep -q "first frame with content drawn" "$work/out"; do sleep 0.02; done
    end=$(now_ms)
    times+=($((end - start)))
    if [ "$i" = 1 ]; then
      sleep 10
      read -r rss pss procs < <(tree_rss "$app")
      echo "$label idle memory after 10 s: RSS $((rss / 1024)) MB, PSS $((pss / 1024)) MB over $procs processes"
    fi
    kill "$app"; wait "$app" 2>/dev/null || true; app=
  done
  echo "$label first render: median $(printf '%s\n' "${times[@]}" | median) ms over $runs runs (${times[*]})"
}

window_runs "window (default)" "$bin"
WEBKIT_DISABLE_COMPOSITING_MODE=1 window_runs "window (no-compositing)" "$bin"
[ -n "$bare" ] && window_runs "bare WebKitGTK window" "$bare"
kill "$xvfb"; wait "$xvfb" 2>/dev/null || true; xvfb=

# ---- serve mode
times=()
for i in $(seq "$runs"); do
  fresh_env
  rm -f "$work/info.json"
  start=$(now_ms)
  "$bin" --serve --port 0 --serve-info "$work/info.json" > "$work/out" 2>&1 &
  app=$!
  until [ -s "$work/info.json" ]; do sleep 0.005; done
  port=$(sed 's/.*"port":\([0-9]*\).*/\1/' "$work/info.json")
  token=$(sed 's/.*"token":"\([0-9a-f]*\)".*/\1/' "$work/info.json")
  curl -sf "http://127.0.0.1:$port/" > /dev/null
  # The stream stays open: read its greeting, then drop it.
  coproc EVENTS { curl -sfN "http://127.0.0.1:$port/api/events?token=$token"; }
  read -r -N 20 -u "${EVENTS[0]}" _
  end=$(now_ms)
  kill "$EVENTS_PID" 2>/dev/null; wait "$EVENTS_PID" 2>/dev/null || true
  times+=($((end - start)))
  if [ "$i" = 1 ]; then
    sleep 10
    read -r rss pss procs < <(tree_rss "$app")
    echo "serve idle memory after 10 s: RSS $((rss / 1024)) MB, PSS $((pss / 1024)) MB"
  fi
  kill "$app"; wait "$app" 2>/dev/null || true; app=
done
echo "serve page and event stream ready: median $(printf '%s\n' "${times[@]}" | median) ms over $runs runs (${times[*]})"
