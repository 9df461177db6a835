#!/usr/bin/env bash
# Runs a command in a network and mount namespace of its own: loopback only,
# with the "public" address 100.128.0.10 on it and a private /etc/hosts that
# names the unsubscribe page hosts there, so the core's address policy lets
# the pages be visited and no packet can leave the machine. Without root or
# without namespaces the command still runs, with TANDREL_NETNS_SKIP telling
# why: its tests skip with that reason, as the core's namespace tests do.
# usage: netns.sh <command> [args...]
set -euo pipefail
public=100.128.0.10
hosts=(news.test prefs.test letters.test)
if [ "${1:-}" = "--inside" ]; then
  shift
  mount --make-rprivate /
  ip link set lo up
  ip addr add "$public/32" dev lo
  dir=$(mktemp -d "${TMPDIR:-/tmp}/tandrel-netns-XXXXXX")
  { echo "127.0.0.1 localhost"; for h in "${hosts[@]}"; do echo "$public $h"; done; } >"$dir/hosts"
  mount --bind "$dir/hosts" /etc/hosts
  export TANDREL_NETNS_PUBLIC=$public TANDREL_NETNS_HOSTS="${hosts[*]}"
  status=0
  "$@" || status=$?
  umount /etc/hosts && rm -rf "$dir"
  exit "$status"
fi
skip() {
  # Said where ctest sees it: the test shows as skipped, with the reason.
  local reason=$1
  shift
  echo "netns.sh: skipped: $reason" >&2
  TANDREL_NETNS_SKIP=$reason exec "$@"
}
if [ "$(id -u)" != 0 ]; then
  skip "needs root to make a private network namespace" "$@"
fi
if ! why=$(unshare -n -m true 2>&1); then
  skip "unshare failed: $why" "$@"
fi
exec unshare -n -m "$0" --inside "$@"
