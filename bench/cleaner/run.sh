#!/usr/bin/env bash
# The Inbox Cleaner at scale in the real window: a local Dovecot inbox of
# generated raw MIME messages, fetched by the core, decided and planned by
# the page against the model stand-in (a process of its own); then a single
# re-decision of the plan and the save of the scan through the core. Needs a
# test build.
# usage: bench/cleaner/run.sh [build folder] [messages]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "${1:-build}")
[ -x "$build/tandrel" ] || { echo "missing $build/tandrel (build first)" >&2; exit 1; }
export TANDREL_EXE=$build/tandrel
export NO_AT_BRIDGE=1
exec xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- node "$here/run.mjs" "${2:-10000}"
