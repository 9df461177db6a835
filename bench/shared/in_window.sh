#!/usr/bin/env bash
# Runs one window benchmark under Xvfb and a private D-Bus session against
# the program of a test build.
# usage: bench/shared/in_window.sh <build folder> <script.mjs> [arguments...]
set -euo pipefail
build=$(realpath "$1")
script=$2
shift 2
[ -x "$build/tandrel" ] || { echo "missing $build/tandrel (build first)" >&2; exit 1; }
export TANDREL_EXE=$build/tandrel
export NO_AT_BRIDGE=1
exec xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- node "$script" "$@"
