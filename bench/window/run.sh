#!/usr/bin/env bash
# Start-up and memory of the real window beside a minimal WebKitGTK window
# (bench_minimal_window, built with the program): time from exec to the
# page's first command, and the PSS of each whole process tree (program, web
# and network processes) 10 s after start, with the ratios. Needs a test
# build (the program reports its first command only there).
# usage: bench/window/run.sh [build folder] [runs]
set -euo pipefail
build=$(realpath "${1:-build}")
runs=${2:-5}
for exe in "$build/tandrel" "$build/bench/window/bench_minimal_window"; do
  [ -x "$exe" ] || { echo "missing $exe (build first)" >&2; exit 1; }
done
inner=$(mktemp)
cat > "$inner" <<'INNER'
set -euo pipefail
build=$1 runs=$2
descendants() {  # every process below $1, at any depth
  local c
  for c in $(pgrep -P "$1" 2>/dev/null); do echo "$c"; descendants "$c"; done
}
pss_tree() {  # kB of PSS of a process and all its descendants
  local total=0 p
  for p in $1 $(descendants "$1"); do
    [ -r /proc/$p/smaps_rollup ] || continue
    total=$((total + $(awk '/^Pss:/ {print $2}' /proc/$p/smaps_rollup)))
  done
  echo $total
}
measure() {  # name exe: prints "name ms kB"
  local home log start pid ms kb
  home=$(mktemp -d)
  log=$home/stderr
  start=$(date +%s%N)
  HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache \
    NO_AT_BRIDGE=1 TANDREL_BENCH_STARTUP=1 "$2" 2> "$log" &
  pid=$!
  until grep -q "stage=first_command" "$log" 2>/dev/null; do
    kill -0 $pid 2>/dev/null || { echo "$1 ended early" >&2; cat "$log" >&2; exit 1; }
    sleep 0.005
  done
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  sleep $(awk -v ms="$ms" 'BEGIN { s = 10 - ms / 1000; print (s > 0 ? s : 0) }')
  kb=$(pss_tree $pid)
  kill -TERM $pid; wait $pid 2>/dev/null || true
  # The web processes may still write their shader cache while they end.
  for _ in $(seq 50); do rm -rf "$home" 2>/dev/null && break; sleep 0.1; done
  echo "measured $1 $ms $kb"
}
for i in $(seq "$runs"); do
  measure reference "$build/bench/window/bench_minimal_window"
  measure tandrel "$build/tandrel"
done
INNER
xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- bash "$inner" "$build" "$runs" 2>/dev/null | awk '
  $1 == "measured" { ms[$2] += $3; kb[$2] += $4; n[$2]++
    printf "run %d %-9s first command after %5d ms, PSS %4d MB\n", n[$2], $2, $3, $4 / 1024 }
  END {
    if (!n["reference"] || !n["tandrel"]) exit 1
    rm = ms["reference"] / n["reference"]; tm = ms["tandrel"] / n["tandrel"]
    rk = kb["reference"] / n["reference"]; tk = kb["tandrel"] / n["tandrel"]
    printf "mean      reference %5d ms %4d MB | tandrel %5d ms %4d MB | ratio start %.2f, memory %.2f\n",
      rm, rk / 1024, tm, tk / 1024, tm / rm, tk / rk
  }'
rm -f "$inner"
