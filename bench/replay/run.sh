#!/usr/bin/env bash
# The go-live replay of a learning backlog in the real window: newsletters
# previewed on an iCloud account of a local Dovecot, then the switch to live
# mode, timed to the last message in Archive on the server. Needs a test build.
# usage: bench/replay/run.sh [build folder] [messages] [rounds]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "${1:-build}")
[ -x "$build/tandrel" ] || { echo "missing $build/tandrel (build first)" >&2; exit 1; }
export TANDREL_EXE=$build/tandrel
export NO_AT_BRIDGE=1
exec xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- node "$here/run.mjs" "${2:-100}" "${3:-3}"
