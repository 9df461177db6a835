#!/usr/bin/python3
"""A local SMTP submission server for tests, on 127.0.0.1 only.

smtp_server.py --dir DIR [--cert PEM --key KEY] [--user U --password P]
               [--no-starttls]

With a certificate it offers STARTTLS and requires it before AUTH and mail;
with --user it requires AUTH. Every accepted message is written to DIR as
<n>.eml (the DATA bytes) and <n>.json (mail_from, rcpt_tos, auth_user).
Every AUTH attempt is appended to DIR/auth.log as "<mechanism> <user> ok|bad",
so a test can prove the password never crossed a plain connection.
Prints "PORT <n>" on standard output once it is listening, then runs until
it is terminated.
"""
import argparse
import json
import os
import signal
import socket
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Store:
    def __init__(self, directory):
        self.dir = directory
        self.count = 0
        self.lock = threading.Lock()

    def write(self, name, data):
        tmp = os.path.join(self.dir, name + ".tmp")
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, os.path.join(self.dir, name))

    def auth_attempt(self, mechanism, user, ok):
        with self.lock, open(os.path.join(self.dir, "auth.log"), "a") as f:
            f.write(f"{mechanism} {user} {'ok' if ok else 'bad'}\n")


class Handler:
    def __init__(self, store):
        self.store = store

    async def handle_DATA(self, server, session, envelope):
        with self.store.lock:
            self.store.count += 1
            n = self.store.count
        self.store.write(f"{n}.eml", envelope.original_content or envelope.content)
        meta = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "auth_user": session.auth_data if session.authenticated else None,
            "tls": session.ssl is not None,
        }
        self.store.write(f"{n}.json", json.dumps(meta).encode())
        return "250 Message accepted for delivery"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--user")
    ap.add_argument("--password")
    ap.add_argument("--no-starttls", action="store_true")
    args = ap.parse_args()

    store = Store(args.dir)
    kwargs = {"decode_data": False}
    if args.cert and not args.no_starttls:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(args.cert, args.key)
        kwargs.update(tls_context=ctx, require_starttls=True, auth_require_tls=True)
    else:
        kwargs.update(auth_require_tls=False)
    if args.user:
        def authenticator(server, session, envelope, mechanism, auth_data):
            login = auth_data.login.decode(errors="replace")
            ok = login == args.user and auth_data.password.decode(errors="replace") == args.password
            store.auth_attempt(mechanism, login, ok)
            return AuthResult(success=ok, handled=False, auth_data=login if ok else None)
        kwargs.update(authenticator=authenticator, auth_required=True)

    port = free_port()
    controller = Controller(Handler(store), hostname="127.0.0.1", port=port, **kwargs)
    controller.start()
    print(f"PORT {port}", flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    stop.wait()
    controller.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
