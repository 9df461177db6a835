#!/usr/bin/env bash
# Start-up and memory of the real window: time from process start to the
# interface's first command, and the PSS of the program with its web
# processes once the interface has loaded. Needs a test build.
# usage: bench/window/run.sh [build/tandrel] [runs]
set -euo pipefail
exe=$(realpath "${1:-build/tandrel}")
runs=${2:-5}
inner=$(mktemp)
cat > "$inner" <<'INNER'
set -euo pipefail
exe=$1 runs=$2
pss_tree() {  # kB of PSS for a process and all its descendants
  local total=0 p
  for p in $1 $(pgrep -P "$1" 2>/dev/null) $(for c in $(pgrep -P "$1"); do pgrep -P "$c"; done 2>/dev/null); do
    [ -r /proc/$p/smaps_rollup ] || continue
    total=$((total + $(awk '/^Pss:/ {print $2}' /proc/$p/smaps_rollup)))
  done
  echo $total
}
for i in $(seq "$runs"); do
  home=$(mktemp -d)
  log=$home/stderr
  start=$(date +%s%N)
  HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache \
    NO_AT_BRIDGE=1 TANDREL_BENCH_STARTUP=1 "$exe" 2> "$log" &
  pid=$!
  until grep -q "stage=first_command" "$log" 2>/dev/null; do
    kill -0 $pid 2>/dev/null || { echo "the program ended early" >&2; exit 1; }
    sleep 0.01
  done
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  sleep 3
  echo "run $i: first command after ${ms} ms, PSS $(( $(pss_tree $pid) / 1024 )) MB (program and web processes)"
  kill -TERM $pid; wait $pid || true
  rm -rf "$home"
done
INNER
xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- bash "$inner" "$exe" "$runs" 2>/dev/null | grep '^run'
rm -f "$inner"
