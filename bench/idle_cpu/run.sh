#!/usr/bin/env bash
# The real window idling with one iCloud account on a local Dovecot (its
# watcher in IDLE, no mail arriving): CPU time of the program's process tree
# over a span (300 s unless given), from the kernel's tick counts. Needs a
# test build.
# usage: bench/idle_cpu/run.sh [build folder] [seconds]
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/../shared/in_window.sh" "${1:-build}" "$here/run.mjs" "${2:-300}"
