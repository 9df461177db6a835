#!/usr/bin/env bash
# The window's answer time while the file stores work hard, and the page's
# longest task while it triages one hostile HTML message; real window of a
# test build (TANDREL_TEST_BUILD=ON, the build scripts/test makes) under Xvfb.
# usage: bench/gui_latency/run.sh [build folder]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "${1:-build}")
[ -x "$build/tandrel" ] || { echo "missing $build/tandrel (build first)" >&2; exit 1; }
export TANDREL_EXE=$build/tandrel
export NO_AT_BRIDGE=1
exec xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- node "$here/run.mjs"
