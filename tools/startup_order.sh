#!/usr/bin/env bash
# Writes config/startup-order.txt: the program's own functions that run from
# exec until a few seconds after the page's first command, as the linker
# names them. The link places them side by side, so starting touches a few
# pages of the program's code instead of most of them. Run it on a Release
# build after start-up work has changed (needs valgrind); a stale list only
# leaves the order less tight, never the program wrong.
# usage: tools/startup_order.sh [release build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build-release}")
exe=$build/tandrel
[ -x "$exe" ] || { echo "missing $exe (build first)" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/inner.sh" <<'INNER'
set -euo pipefail
exe=$1 work=$2
mkdir -p "$work/home"
HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_CONFIG_HOME=$work/home/config XDG_CACHE_HOME=$work/home/cache \
  NO_AT_BRIDGE=1 TANDREL_BENCH_STARTUP=1 \
  valgrind --tool=callgrind --demangle=no --callgrind-out-file="$work/calls" "$exe" 2> "$work/stderr" &
pid=$!
for _ in $(seq 300); do
  grep -q "stage=first_command" "$work/stderr" && break
  kill -0 $pid 2>/dev/null || { cat "$work/stderr" >&2; exit 1; }
  sleep 0.2
done
# What runs just after the first command (the start-up reads' answers, the
# tray, the first timers) is part of every start too.
sleep 8
kill -TERM $pid
wait $pid || true
INNER
xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- bash "$work/inner.sh" "$exe" "$work" >/dev/null 2>&1
[ -s "$work/calls" ] || { echo "no call record (see valgrind's output)" >&2; exit 1; }
# The record names each object and function once, by number, and then uses
# the number alone; keep the functions that ran in the program's own object.
awk -v exe="$exe" '
  match($0, /^c?ob=\([0-9]+\)/) {
    id = substr($0, RSTART, RLENGTH); sub(/^c?ob=/, "", id)
    name = substr($0, RLENGTH + 2); if (name != "") obs[id] = name
    if ($0 ~ /^ob=/) own = (obs[id] == exe)
    next
  }
  match($0, /^c?fn=\([0-9]+\)/) {
    id = substr($0, RSTART, RLENGTH); sub(/^c?fn=/, "", id)
    name = substr($0, RLENGTH + 2); if (name != "") fns[id] = name
    if ($0 ~ /^fn=/ && own && !(id in seen)) { seen[id] = 1; f = fns[id]; sub(/\x27[0-9]+$/, "", f); print f }
  }' "$work/calls" | grep -v -e '^0x' -e '^(below main)$' | sort -u > config/startup-order.txt
echo "$(wc -l < config/startup-order.txt) functions in config/startup-order.txt"
