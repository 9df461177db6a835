#!/usr/bin/env bash
# Runs the end-to-end tests under Xvfb inside a private D-Bus session: every
# file here, or only the files given after the output folder.
# usage: run.sh <tandrel executable> <output folder for screenshots> [test files...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export TANDREL_EXE=${1:?executable}
export TANDREL_E2E_OUT=${2:?output folder}
shift 2
files=("$@")
[ "${#files[@]}" -gt 0 ] || files=("$here"/*.test.mjs)
mkdir -p "$TANDREL_E2E_OUT"
export NO_AT_BRIDGE=1
exec xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- node --test --test-concurrency=1 "${files[@]}"
