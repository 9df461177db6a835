#!/usr/bin/env bash
# The Inbox Cleaner at scale in the real window: a local Dovecot inbox of
# generated raw MIME messages, fetched by the core, decided and planned by
# the page against the model stand-in (a process of its own); then a single
# re-decision of the plan and the save of the scan through the core. Needs a
# test build.
# usage: bench/cleaner/run.sh [build folder] [messages]
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/../shared/in_window.sh" "${1:-build}" "$here/run.mjs" "${2:-10000}"
