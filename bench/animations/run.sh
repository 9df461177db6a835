#!/usr/bin/env bash
# The page's endless animations in the real window, each alone, as styled
# and smooth beside it: CPU of the page's thread, the web view's process and
# the program. Needs a test build.
# usage: bench/animations/run.sh [build folder] [rounds]
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/../shared/in_window.sh" "${1:-build}" "$here/run.mjs" "${2:-5}"
