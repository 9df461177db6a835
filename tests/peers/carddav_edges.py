#!/usr/bin/env python3
"""carddav_edges.py <addr> <cert> <key> <log>: a small HTTPS CardDAV peer for
what a full server does not show: an address book on a partition host, a
card that answers 404, redirects (to an untrusted host, to plain http, in a
loop, and to the real server) and a principal reply without an href. Every
request is appended to <log> as "METHOD host path"."""
import http.server
import ssl
import sys

addr, cert, key, log = sys.argv[1:5]

MS = '<?xml version="1.0"?><d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:carddav">{}</d:multistatus>'


def response(href, prop):
    return f"<d:response><d:href>{href}</d:href><d:propstat><d:prop>{prop}</d:prop></d:propstat></d:response>"


CARD_A = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Partition Ann\r\nEMAIL:ann@part.test\r\nEND:VCARD\r\n"
CARD_B = "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Bee;Bo;;;\r\nEMAIL:bo@part.test\r\nEND:VCARD\r\n"

REDIRECTS = {
    "/to-untrusted/": "https://evil.test/stolen/",
    "/to-http/": "http://redirect.icloud.com/",
    "/loop/": "/loop/",
    "/to-partition/": "https://part.icloud.com/",
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self):
        with open(log, "a") as f:
            f.write(f"{self.command} {self.headers.get('Host', '')} {self.path}\n")

    def send(self, status, body="", headers=None):
        data = body.encode()
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_PROPFIND(self):
        self.record()
        length = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(length)
        path = self.path
        if path in REDIRECTS:
            return self.send(302, "", {"Location": REDIRECTS[path]})
        xml = {"Content-Type": "application/xml; charset=utf-8"}
        if path == "/no-principal/":
            return self.send(207, MS.format(response("/", "<d:current-user-principal><d:unauthenticated/></d:current-user-principal>")), xml)
        if path == "/":
            return self.send(207, MS.format(response("/", "<d:current-user-principal><d:href>/p/</d:href></d:current-user-principal>")), xml)
        if path == "/p/":
            return self.send(207, MS.format(response("/p/", "<c:addressbook-home-set><d:href>https://part.icloud.com/home/</d:href></c:addressbook-home-set>")), xml)
        if path == "/home/":
            return self.send(207, MS.format(
                response("/home/", "<d:resourcetype><d:collection/></d:resourcetype>")
                + response("/home/book/", "<d:resourcetype><d:collection/><c:addressbook/></d:resourcetype>")), xml)
        if path == "/home/book/":
            return self.send(207, MS.format(
                response("/home/book/", "<d:getcontenttype>httpd/unix-directory</d:getcontenttype>")
                + response("/home/book/a.vcf", "<d:getcontenttype>text/vcard</d:getcontenttype>")
                + response("/home/book/gone.vcf", "<d:getcontenttype>text/vcard</d:getcontenttype>")
                + response("/home/book/b", "<d:getcontenttype>text/x-vcard; charset=utf-8</d:getcontenttype>")), xml)
        return self.send(404, "no such collection")

    def do_GET(self):
        self.record()
        cards = {"/home/book/a.vcf": CARD_A, "/home/book/b": CARD_B}
        if self.path in cards:
            return self.send(200, cards[self.path], {"Content-Type": "text/vcard"})
        return self.send(404, "gone")


server = http.server.ThreadingHTTPServer((addr, 443), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print("ready", flush=True)
server.serve_forever()
