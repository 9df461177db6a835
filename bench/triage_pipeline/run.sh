#!/usr/bin/env bash
# From delivery into a local Dovecot to the action on the server, through the
# real window's decision pipeline with a zero-latency model stand-in; then
# the memory of the page after many more messages. Needs a test build.
# usage: bench/triage_pipeline/run.sh [build folder] [messages] [messages for the memory figure]
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/../shared/in_window.sh" "${1:-build}" "$here/run.mjs" "${2:-1000}" "${3:-10000}"
