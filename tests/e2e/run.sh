#!/usr/bin/env bash
# Runs the end-to-end tests under Xvfb inside a private D-Bus session.
# usage: run.sh <tandrel executable> <output folder for screenshots>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export TANDREL_EXE=${1:?executable}
export TANDREL_E2E_OUT=${2:?output folder}
mkdir -p "$TANDREL_E2E_OUT"
export NO_AT_BRIDGE=1
exec xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- node --test --test-concurrency=1 "$here"/*.test.mjs
