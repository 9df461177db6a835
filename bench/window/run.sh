#!/usr/bin/env bash
# Start-up and memory of the real window beside a minimal WebKitGTK window
# with the same hardware-acceleration policy (bench_minimal_window, built
# with the program): time from exec to the page's first command, and the PSS
# of each whole process tree (program, web and network processes) 10 s after
# start; the two take turns run by run; medians and their ratios, the ratios
# on the last line. Measures a Release build, as users get it:
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build-release --target tandrel bench_minimal_window
# usage: bench/window/run.sh [release build folder] [runs]
set -euo pipefail
build=$(realpath "${1:-build-release}")
runs=${2:-5}
for exe in "$build/tandrel" "$build/bench/window/bench_minimal_window"; do
  [ -x "$exe" ] || { echo "missing $exe (build first)" >&2; exit 1; }
done
type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
[ "$type" = Release ] || { echo "$build is a ${type:-unknown} build; the bench measures a Release build" >&2; exit 1; }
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
  # Alternating which goes first keeps a warming machine from favouring one.
  if [ $((i % 2)) = 1 ]; then
    measure reference "$build/bench/window/bench_minimal_window"
    measure tandrel "$build/tandrel"
  else
    measure tandrel "$build/tandrel"
    measure reference "$build/bench/window/bench_minimal_window"
  fi
done
INNER
xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- bash "$inner" "$build" "$runs" 2>/dev/null | awk '
  function median(a, n,   i, j, t) {
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  $1 == "measured" { n[$2]++
    if ($2 == "reference") { rms[n[$2]] = $3; rkb[n[$2]] = $4 } else { tms[n[$2]] = $3; tkb[n[$2]] = $4 }
    printf "run %d %-9s first command after %5d ms, PSS %4d MB\n", n[$2], $2, $3, $4 / 1024 }
  END {
    if (!n["reference"] || !n["tandrel"]) exit 1
    rm = median(rms, n["reference"]); rk = median(rkb, n["reference"])
    tm = median(tms, n["tandrel"]); tk = median(tkb, n["tandrel"])
    printf "median    reference %5d ms %4d MB | tandrel %5d ms %4d MB\n", rm, rk / 1024, tm, tk / 1024
    printf "window vs minimal: pss %.2f, first command %.2f\n", tk / rk, tm / rm
  }'
rm -f "$inner"
