#!/usr/bin/env bash
# keyring.sh start <dir> [owner-pid] | stop <dir> | start-keyring <dir> | stop-keyring <dir>
# A private D-Bus session bus (no service activation) with gnome-keyring-daemon
# serving the Secret Service, its login collection unlocked with a test
# password. Everything lives in <dir>; <dir>/env holds the variables a client
# needs. With owner-pid, everything stops once that process is gone.
set -euo pipefail
cmd=${1:?usage: keyring.sh start|stop|start-keyring|stop-keyring <dir>}
dir=${2:?usage: keyring.sh $cmd <dir>}
dir=$(cd "$dir" && pwd)
password=tandrel-test-keyring
self="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"

client_env() {
  export HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" XDG_DATA_HOME="$dir/home/.local/share"
  export XDG_CONFIG_HOME="$dir/home/.config" XDG_CACHE_HOME="$dir/home/.cache" NO_AT_BRIDGE=1
  DBUS_SESSION_BUS_ADDRESS=$(cat "$dir/bus.address")
  export DBUS_SESSION_BUS_ADDRESS
}

# A killed daemon stays a zombie until init reaps it; that counts as gone.
alive() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ $state != Z* ]]
}

stop_pid() {
  local file=$1
  [ -f "$file" ] || return 0
  local pid
  pid=$(cat "$file")
  rm -f "$file"
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 100); do alive "$pid" || return 0; sleep 0.05; done
  kill -9 "$pid" 2>/dev/null || true
}

secrets_owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"
}

start_keyring() {
  client_env
  printf '%s' "$password" | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$dir/keyring.log" 2>&1 &
  echo $! >"$dir/keyring.pid"
  for _ in $(seq 100); do
    secrets_owned && return 0
    sleep 0.1
  done
  echo "keyring.sh: gnome-keyring-daemon did not take org.freedesktop.secrets" >&2
  cat "$dir/keyring.log" >&2
  return 1
}

case $cmd in
  start)
    mkdir -p "$dir/home/.local/share" "$dir/run"
    chmod 0700 "$dir/run" "$dir/home"
    "$(dirname "$self")/private_bus.sh" start "$dir"
    start_keyring
    client_env
    env | grep -E '^(HOME|XDG_RUNTIME_DIR|XDG_DATA_HOME|XDG_CONFIG_HOME|XDG_CACHE_HOME|DBUS_SESSION_BUS_ADDRESS|NO_AT_BRIDGE)=' \
      >"$dir/env"
    if [ -n "${3:-}" ]; then
      owner=$3
      nohup bash -c 'while [ -e "/proc/$1" ] && [[ $(ps -o stat= -p "$1") != Z* ]]; do sleep 1; done; "$2" stop "$3"; rm -rf "$3"' _ \
        "$owner" "$self" "$dir" >/dev/null 2>&1 &
      echo $! >"$dir/watch.pid"
    fi
    ;;
  start-keyring) start_keyring ;;
  stop-keyring) stop_pid "$dir/keyring.pid" ;;
  stop)
    stop_pid "$dir/keyring.pid"
    stop_pid "$dir/bus.pid"
    # Not when the owner watch itself is stopping everything.
    if [ -f "$dir/watch.pid" ] && [ "$PPID" != "$(cat "$dir/watch.pid")" ]; then
      stop_pid "$dir/watch.pid"
    fi
    ;;
  *) echo "keyring.sh: unknown command $cmd" >&2; exit 2 ;;
esac
