#!/usr/bin/env bash
# private_bus.sh start <dir> | stop <dir>: a private D-Bus daemon (no service
# activation, anyone may own any name) that tests use in place of the system
# bus. <dir>/bus.address holds its address, <dir>/bus.pid its process.
set -euo pipefail
cmd=${1:?usage: private_bus.sh start|stop <dir>}
dir=$(cd "${2:?usage: private_bus.sh $cmd <dir>}" && pwd)
case $cmd in
  start)
    cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
    dbus-daemon --config-file="$dir/bus.conf" --fork --print-address=3 --print-pid=4 \
      3>"$dir/bus.address" 4>"$dir/bus.pid" 2>"$dir/bus.log"
    for _ in $(seq 50); do [ -s "$dir/bus.address" ] && [ -s "$dir/bus.pid" ] && break; sleep 0.1; done
    sed -i 's/[[:space:]]*$//' "$dir/bus.address" "$dir/bus.pid"
    ;;
  stop)
    [ -f "$dir/bus.pid" ] && kill "$(cat "$dir/bus.pid")" 2>/dev/null || true
    rm -f "$dir/bus.pid"
    ;;
  *) echo "private_bus.sh: unknown command $cmd" >&2; exit 2 ;;
esac
