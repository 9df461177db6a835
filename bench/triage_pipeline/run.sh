#!/usr/bin/env bash
# From delivery into a local Dovecot to the action on the server, through the
# real window's decision pipeline with a zero-latency model stand-in; then
# the memory of the page after many more messages. Needs a test build.
# usage: bench/triage_pipeline/run.sh [build folder] [messages] [messages for the memory figure]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "${1:-build}")
[ -x "$build/tandrel" ] || { echo "missing $build/tandrel (build first)" >&2; exit 1; }
export TANDREL_EXE=$build/tandrel
export NO_AT_BRIDGE=1
exec xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- node "$here/run.mjs" "${2:-1000}" "${3:-10000}"
