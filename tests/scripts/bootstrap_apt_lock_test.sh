#!/usr/bin/env bash
# scripts/bootstrap against stand-in apt-get and dpkg-query: a lists lock held
# by another program is waited out, the install waits for the dpkg lock, and
# any other update failure stops the installer at once.
# usage: bootstrap_apt_lock_test.sh <path to scripts/bootstrap>
set -uo pipefail
bootstrap=${1:?bootstrap}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mkdir -p "$tmp/repo/scripts" "$tmp/bin"
cp "$bootstrap" "$tmp/repo/scripts/bootstrap"
# Everything is installed but the emoji font, so the installer must call apt.
cat > "$tmp/bin/dpkg-query" <<'SH'
#!/bin/sh
for last; do :; done
[ "$last" = fonts-noto-color-emoji ] || printf 'install ok installed'
SH
# `update` answers as apt does while another program holds the lists lock,
# until $LOCKED_UPDATES calls have been made; then $UPDATE_ERROR if set.
cat > "$tmp/bin/apt-get" <<'SH'
#!/bin/sh
echo "$*" >> "$STATE/calls"
case " $* " in
  *" update "*)
    n=$(($(cat "$STATE/updates" 2>/dev/null || echo 0) + 1)); echo $n > "$STATE/updates"
    if [ "$n" -le "$LOCKED_UPDATES" ]; then
      echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 967 (apt-get)" >&2
      echo "E: Unable to lock directory /var/lib/apt/lists/" >&2
      exit 100
    fi
    if [ -n "$UPDATE_ERROR" ]; then echo "$UPDATE_ERROR" >&2; exit 100; fi ;;
esac
exit 0
SH
printf '#!/bin/sh\nexec "$@"\n' > "$tmp/bin/sudo"
printf '#!/bin/sh\nexit 3\n' > "$tmp/bin/systemctl"
chmod +x "$tmp/bin"/*

run() { # name locked_updates update_error
  local state="$tmp/$1"
  mkdir -p "$state"
  STATE=$state LOCKED_UPDATES=$2 UPDATE_ERROR=$3 TANDREL_BOOTSTRAP_LOCK_POLL_S=0 PATH="$tmp/bin:$PATH" \
    bash "$tmp/repo/scripts/bootstrap" > "$state/out" 2>&1
  echo $? > "$state/rc"
}

run held 2 ""
[ "$(cat "$tmp/held/rc")" = 0 ] || fail "held lock: bootstrap failed: $(cat "$tmp/held/out")"
[ "$(grep -c ' update' "$tmp/held/calls")" = 3 ] || fail "held lock: expected 3 updates, got: $(cat "$tmp/held/calls")"
grep -q -- '-o DPkg::Lock::Timeout=600 install .*fonts-noto-color-emoji' "$tmp/held/calls" ||
  fail "held lock: install does not wait for the dpkg lock or misses the font: $(cat "$tmp/held/calls")"
[ "$(grep -c 'waiting for the package manager' "$tmp/held/out")" = 1 ] ||
  fail "held lock: the wait should be told once: $(cat "$tmp/held/out")"

run broken 0 "E: The repository 'http://mirror.invalid stable Release' does not have a Release file."
[ "$(cat "$tmp/broken/rc")" != 0 ] || fail "other update error: bootstrap succeeded"
[ "$(grep -c ' update' "$tmp/broken/calls")" = 1 ] || fail "other update error: retried: $(cat "$tmp/broken/calls")"
grep -q ' install ' "$tmp/broken/calls" && fail "other update error: installed anyway"
grep -q 'does not have a Release file' "$tmp/broken/out" || fail "other update error: apt's message was not shown"

[ "$failures" -eq 0 ] && echo "bootstrap_apt_lock: ok"
exit $((failures > 0))
