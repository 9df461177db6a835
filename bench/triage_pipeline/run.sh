#!/usr/bin/env bash
# From delivery into a local Dovecot to the action on the server, through the
# real window's decision pipeline with a zero-latency model stand-in; then
# the memory of the page after many more messages. Needs a test build.
# usage: bench/triage_pipeline/run.sh [build folder] [messages] [messages for the memory figure] [messages one at a time]
# TANDREL_BENCH_FRAME_ONLY=<starts> fills the journals to their plateau and
# only times starts (see run.mjs).
# For diagnosis, TANDREL_BENCH_WRAP="heaptrack -o /tmp/pipeline" (or any
# command) runs the program under it; its figures are then not comparable.
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "${1:-build}")
if [ -n "${TANDREL_BENCH_WRAP:-}" ]; then
  wrapped=$(mktemp -d /tmp/tandrel-bench-wrap-XXXXXX)
  trap 'rm -rf "$wrapped"' EXIT
  printf '#!/bin/sh\nexec %s %q "$@"\n' "$TANDREL_BENCH_WRAP" "$build/tandrel" > "$wrapped/tandrel"
  chmod +x "$wrapped/tandrel"
  build=$wrapped
fi
# Not exec: the wrapper's folder is removed when the bench ends.
"$here/../shared/in_window.sh" "$build" "$here/run.mjs" "${2:-1000}" "${3:-10000}" "${4:-300}"
