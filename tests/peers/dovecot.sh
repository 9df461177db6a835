#!/usr/bin/env bash
# A private Dovecot IMAP server on 127.0.0.1 with implicit TLS (test CA).
#
#   dovecot.sh start <dir> <port> [extra.conf]   start; returns once it greets
#   dovecot.sh stop <dir>                        stop the instance of <dir>
#
# <dir>/users holds the accounts ("user:{PLAIN}password::::::"); when missing,
# one user tester@localhost with password "secret" is written. Mail lives in
# <dir>/mail/<user>/Maildir; files placed there must be readable by "nobody".
# The CA certificate for clients is <dir>/tls/ca.pem; <dir>/rawlog/<user>
# receives what each client sent when it exists. Runs as root (mail processes
# as nobody).
set -euo pipefail
cmd=${1:?usage: dovecot.sh start|stop <dir> [port] [extra.conf]}
dir=${2:?usage: dovecot.sh start|stop <dir> [port] [extra.conf]}
here=$(cd "$(dirname "$0")" && pwd)

case "$cmd" in
start)
  port=${3:?usage: dovecot.sh start <dir> <port> [extra.conf]}
  extra=${4:-}
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  # Authentication fails when the tree above the mail is not searchable.
  chmod 0755 "$dir"
  mkdir -p "$dir/run" "$dir/state" "$dir/mail"
  "$here/make_test_ca.sh" "$dir/tls" >/dev/null
  [ -f "$dir/users" ] || printf 'tester@localhost:{PLAIN}secret::::::\n' > "$dir/users"
  chmod 0644 "$dir/users"
  cat > "$dir/dovecot.conf" <<EOF
base_dir = $dir/run
state_dir = $dir/state
log_path = $dir/dovecot.log
instance_name = tandrel-test-$port
protocols = imap
listen = 127.0.0.1
ssl = required
ssl_cert = <$dir/tls/server.pem
ssl_key = <$dir/tls/server.key
ssl_min_protocol = TLSv1.2
disable_plaintext_auth = yes
auth_mechanisms = plain login
auth_failure_delay = 0
mail_max_userip_connections = 200
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $dir/users
}
userdb {
  driver = static
  args = uid=nobody gid=nogroup home=$dir/mail/%u
}
mail_location = maildir:~/Maildir
first_valid_uid = 1
namespace inbox {
  inbox = yes
  separator = /
  mailbox Sent {
    special_use = \\Sent
  }
  mailbox Trash {
    special_use = \\Trash
  }
  mailbox Junk {
    special_use = \\Junk
  }
}
service imap-login {
  inet_listener imap {
    port = 0
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = $port
    ssl = yes
  }
}
service imap {
  process_limit = 256
}
protocol imap {
  mail_max_userip_connections = 200
  rawlog_dir = $dir/rawlog/%u
}
EOF
  [ -n "$extra" ] && cat "$extra" >> "$dir/dovecot.conf"
  chown -R nobody:nogroup "$dir/mail"
  # Detached from the caller's output, so that a caller reading it is not
  # kept waiting by the daemon.
  dovecot -c "$dir/dovecot.conf" </dev/null >/dev/null 2>&1
  # Ready once a client gets the normal greeting (the first one after start
  # may still be waiting for the authentication process).
  for _ in $(seq 1 100); do
    if /usr/bin/python3 - "$port" "$dir/tls/ca.pem" <<'PY' 2>/dev/null; then exit 0; fi
import socket, ssl, sys
ctx = ssl.create_default_context(cafile=sys.argv[2])
with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=2) as raw:
    with ctx.wrap_socket(raw, server_hostname="localhost") as s:
        sys.exit(0 if b"ready" in s.recv(4096) else 1)
PY
    sleep 0.1
  done
  echo "dovecot.sh: server on port $port did not come up; see $dir/dovecot.log" >&2
  exit 1
  ;;
stop)
  pidfile="$dir/run/master.pid"
  [ -f "$pidfile" ] || exit 0
  pid=$(cat "$pidfile")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || exit 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
  ;;
*)
  echo "usage: dovecot.sh start|stop <dir> [port] [extra.conf]" >&2
  exit 2
  ;;
esac
