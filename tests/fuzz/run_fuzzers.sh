#!/usr/bin/env bash
# Bounded fuzz run: configures a clang build with the libFuzzer targets in a
# build folder of its own, builds them and runs each for a fixed time on its
# seed corpus. A crash, a sanitizer report or a broken invariant fails the run
# and leaves the input in the build folder.
# Usage: run_fuzzers.sh [build-dir] [seconds-per-target]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build-fuzz}"
seconds="${2:-20}"

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTANDREL_FUZZ=ON -DTANDREL_TESTS=OFF -DTANDREL_BENCH=OFF >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }
ninja -C "$build" -j4 fuzzers

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0
while IFS=$'\t' read -r name corpus dict; do
  [ -n "$name" ] || continue
  mkdir -p "$work/$name"
  # libFuzzer adds what it finds to the first corpus folder: keep the seeds read-only.
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536
        -artifact_prefix="$build/$name-" -print_final_stats=1)
  [ -n "$dict" ] && args+=(-dict="$dict")
  echo "== $name (${seconds}s)"
  if ! "$build/fuzz/$name" "${args[@]}" "$work/$name" ${corpus:+"$corpus"} >"$work/$name.log" 2>&1; then
    tail -n 60 "$work/$name.log"
    echo "FAILED: $name (inputs saved as $build/$name-*)"
    status=1
  else
    grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+.*DONE)" "$work/$name.log" || true
  fi
done <"$build/fuzz/fuzzers.txt"
exit $status
