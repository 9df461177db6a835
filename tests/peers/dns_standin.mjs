#!/usr/bin/env node
// A DNS server on 127.0.0.1 (UDP) that answers A queries from a table, as a
// domain block list answers a mail server's resolver:
//   answers: { "<queried name>": "127.0.1.2" | ["127.0.1.2", ...]    A records
//                                | "servfail" | "refused"               that answer code
//                                | "nodata"                             the name, no records
//                                | "silent"                             no reply at all
//                                | { records: [{ name, a } | { name, cname }] } }
//                                  answer records of any names, in order
// Any other name is NXDOMAIN. Every question is recorded (name, type).
//   - in-process: const d = await startDnsStandin({ answers });  d.server is
//     "127.0.0.1:<port>"; d.queries; d.setAnswers({...}); await d.close();
//   - as a child: `node dns_standin.mjs '<answers as JSON>' [--stdin]` prints
//     {"port"} as one line; it runs until SIGTERM or, with --stdin, until its
//     standard input closes.
import { createSocket } from "node:dgram";
import { fileURLToPath } from "node:url";

const RCODE = { noerror: 0, servfail: 2, nxdomain: 3, refused: 5 };

// The question's name, type and where the question section ends; null for a
// packet that is not one plain query.
function readQuestion(msg) {
  if (msg.length < 12 || msg.readUInt16BE(4) !== 1) return null;
  const labels = [];
  let at = 12;
  for (;;) {
    if (at >= msg.length) return null;
    const len = msg[at];
    if (len === 0) break;
    if (len > 63 || at + 1 + len > msg.length) return null;
    labels.push(msg.toString("latin1", at + 1, at + 1 + len));
    at += 1 + len;
  }
  at += 1;
  if (at + 4 > msg.length) return null;
  return { name: labels.join(".").toLowerCase(), type: msg.readUInt16BE(at), end: at + 4 };
}

function encodeName(name) {
  const parts = name.split(".").filter((l) => l !== "");
  return Buffer.concat([...parts.map((l) => Buffer.concat([Buffer.from([l.length]), Buffer.from(l, "latin1")])), Buffer.from([0])]);
}

// One answer record of a name of its own (no compression): an A record or an alias.
function record({ name, a, cname }) {
  const data = cname !== undefined ? encodeName(cname) : Buffer.from(a.split(".").map(Number));
  const fixed = Buffer.alloc(10);
  fixed.writeUInt16BE(cname !== undefined ? 5 : 1, 0);
  fixed.writeUInt16BE(1, 2);
  fixed.writeUInt32BE(60, 4);
  fixed.writeUInt16BE(data.length, 8);
  return Buffer.concat([encodeName(name), fixed, data]);
}

function reply(msg, q, rcode, addresses, records = []) {
  const header = Buffer.alloc(12);
  msg.copy(header, 0, 0, 2); // id
  const rd = msg[2] & 0x01;
  header[2] = 0x80 | 0x04 | rd; // response, authoritative, recursion as asked
  header[3] = 0x80 | rcode; // recursion available
  header.writeUInt16BE(1, 4);
  header.writeUInt16BE(addresses.length + records.length, 6);
  const question = msg.subarray(12, q.end);
  const answers = addresses.map((a) => {
    const r = Buffer.alloc(16);
    r.writeUInt16BE(0xc00c, 0); // the question's name
    r.writeUInt16BE(1, 2); // A
    r.writeUInt16BE(1, 4); // IN
    r.writeUInt32BE(60, 6);
    r.writeUInt16BE(4, 10);
    a.split(".").forEach((part, i) => (r[12 + i] = Number(part)));
    return r;
  });
  return Buffer.concat([header, question, ...answers, ...records.map(record)]);
}

export function startDnsStandin({ answers = {} } = {}) {
  let table = { ...answers };
  const queries = [];
  const socket = createSocket("udp4");
  socket.on("message", (msg, from) => {
    const q = readQuestion(msg);
    if (!q) return;
    queries.push({ name: q.name, type: q.type });
    const entry = table[q.name];
    if (entry === "silent") return;
    let out;
    if (entry === undefined) out = reply(msg, q, RCODE.nxdomain, []);
    else if (entry === "servfail" || entry === "refused") out = reply(msg, q, RCODE[entry], []);
    else if (entry === "nodata" || q.type !== 1) out = reply(msg, q, RCODE.noerror, []);
    else if (entry.records) out = reply(msg, q, RCODE.noerror, [], entry.records);
    else out = reply(msg, q, RCODE.noerror, [entry].flat());
    socket.send(out, from.port, from.address);
  });
  return new Promise((resolve, reject) => {
    socket.once("error", reject);
    socket.bind(0, "127.0.0.1", () => {
      const port = socket.address().port;
      resolve({
        port,
        server: `127.0.0.1:${port}`,
        queries,
        setAnswers: (next) => (table = { ...next }),
        close: () => new Promise((done) => socket.close(() => done())),
      });
    });
  });
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [json = "{}", ...flags] = process.argv.slice(2);
  const d = await startDnsStandin({ answers: JSON.parse(json) });
  process.stdout.write(JSON.stringify({ port: d.port }) + "\n");
  const stop = () => d.close().then(() => process.exit(0));
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
  if (flags.includes("--stdin")) {
    process.stdin.on("end", stop);
    process.stdin.resume();
  }
}
