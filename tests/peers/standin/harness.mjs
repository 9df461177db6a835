// Local stand-ins for the web services the program talks to, on 127.0.0.1
// only, over HTTP or HTTPS (the test CA's localhost certificate).
//
// A stand-in is a list of routes plus how it answers CORS, as the real
// service does. Every request is recorded; faults can be scripted (a status
// with Retry-After, a delay, a stall before or after the headers, a body that
// is not JSON). The same stand-in serves three kinds of test:
//   - Vitest or node:test, in-process:
//       const s = await startStandin(standins.model());  ... s.requests ... await s.close();
//   - C++ and end-to-end tests, as a child process: `node serve.mjs <name> [--tls]`
//     prints one JSON line {"port","origin","caFile"} and is driven through
//     its control endpoints:
//       GET  /__control/requests   the recorded requests (control calls excluded)
//       POST /__control/faults     one fault or an array of them (see Fault)
//       POST /__control/state      merges a JSON object into the stand-in's state
//       POST /__control/reset      forgets requests, faults and state
//       POST /__control/release    {hold, count?}: answers the oldest held requests
//
// `port` (default 0, any free one) starts a stand-in again where one was
// stopped, at the origin the program already knows.
//
// Route:  { method, path: "/x" | RegExp, cors?, handle(req, ctx) -> Answer }
//   req:    { method, path, query, headers (lower-cased), body (text), json (parsed or null) }
//   ctx:    { state, origin }
//   Answer: { status?, headers?, json? | body? } or { raw(res, corsHeaders) }:
//           the route writes (or drops) the answer itself
// CORS:   { allowOrigin(origin) -> string|null, allowHeaders?: "mirror"|string,
//           allowMethods?, exposeHeaders?, maxAge?, refuseStatus? }
//   A request whose Origin allowOrigin refuses is answered refuseStatus
//   (when set) or served without CORS headers, so a browser drops it.
// Fault:  { path?, method?, times? (default 1), status?, retryAfter?, body?, json?,
//           delayMs?, hold?: name (answered only when released), stall?: "before-headers"|"headers-only"|"after-headers"|"truncate",
//           malformed?, skip? (matching requests answered normally first), location?,
//           declaredLength? (the length a "headers-only" stall declares) }
import { createServer as createHttp } from "node:http";
import { createServer as createHttps } from "node:https";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

// The test CA and server certificate, made once per folder.
export function testCa(dir = process.env.TANDREL_TEST_CA_DIR ?? join(tmpdir(), "tandrel-test-ca")) {
  mkdirSync(dir, { recursive: true });
  execFileSync(join(here, "..", "make_test_ca.sh"), [dir], { stdio: "ignore" });
  return { dir, caFile: join(dir, "ca.pem"), certFile: join(dir, "server.pem"), keyFile: join(dir, "server.key") };
}

export const corsAnyOrigin = { allowOrigin: (origin) => origin, allowHeaders: "mirror" };

const matches = (pattern, path) => (pattern instanceof RegExp ? pattern.test(path) : pattern === path);

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
    req.on("error", reject);
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function startStandin({ routes, cors = corsAnyOrigin, tls = false, initialState = () => ({}), port: wanted = 0 }) {
  const requests = [];
  let faults = [];
  let state = initialState();
  const sockets = new Set();
  const held = new Map(); // hold name -> resolvers, oldest first

  function release(name, count = Infinity) {
    const waiting = held.get(name) ?? [];
    waiting.splice(0, count).forEach((resolve) => resolve());
  }

  function corsHeaders(policy, req) {
    const origin = req.headers.origin;
    if (!origin) return {};
    const allowed = policy.allowOrigin(origin);
    if (!allowed) return null;
    const h = { "access-control-allow-origin": allowed, vary: "Origin" };
    if (req.method === "OPTIONS") {
      const asked = req.headers["access-control-request-headers"];
      if (policy.allowHeaders === "mirror") {
        if (asked) h["access-control-allow-headers"] = asked;
      } else if (policy.allowHeaders) h["access-control-allow-headers"] = policy.allowHeaders;
      h["access-control-allow-methods"] = policy.allowMethods ?? "GET, POST, OPTIONS";
      if (policy.maxAge !== undefined) h["access-control-max-age"] = String(policy.maxAge);
    }
    if (policy.exposeHeaders) h["access-control-expose-headers"] = policy.exposeHeaders;
    return h;
  }

  function takeFault(method, path) {
    const i = faults.findIndex((f) => (!f.path || f.path === path) && (!f.method || f.method === method));
    if (i < 0) return null;
    const f = faults[i];
    if (f.skip > 0) {
      f.skip -= 1;
      return null;
    }
    f.times = (f.times ?? 1) - 1;
    if (f.times <= 0) faults.splice(i, 1);
    return f;
  }

  async function control(req, res, url) {
    const send = (value) => {
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify(value ?? null));
    };
    const text = await readBody(req);
    const body = text ? JSON.parse(text) : null;
    switch (url.pathname) {
      case "/__control/requests":
        return send(requests);
      case "/__control/faults":
        faults.push(...(Array.isArray(body) ? body : [body]).map((f) => ({ ...f })));
        return send(null);
      case "/__control/state":
        Object.assign(state, body ?? {});
        return send(state);
      case "/__control/release":
        release(body?.hold, body?.count ?? Infinity);
        return send(null);
      case "/__control/reset":
        requests.length = 0;
        faults = [];
        state = initialState();
        return send(null);
      default:
        res.writeHead(404);
        res.end();
    }
  }

  async function handle(req, res) {
    const url = new URL(req.url, "http://127.0.0.1");
    if (url.pathname.startsWith("/__control/")) return control(req, res, url);
    const route = routes.find((r) => matches(r.path, url.pathname) && (req.method === "OPTIONS" || r.method === req.method));
    const policy = route?.cors ?? cors;
    const ch = corsHeaders(policy, req);
    if (req.method === "OPTIONS") {
      const body = await readBody(req);
      requests.push({ method: "OPTIONS", path: url.pathname, query: url.search, headers: req.headers, body, json: null, at: Date.now() });
      if (!ch) {
        res.writeHead(policy.refuseStatus ?? 403);
        return res.end();
      }
      res.writeHead(route ? 204 : 404, ch);
      return res.end();
    }
    const body = await readBody(req);
    let parsed = null;
    try {
      parsed = body ? JSON.parse(body) : null;
    } catch {}
    // remotePort names the client's connection: equal ports, one kept connection.
    const record = { method: req.method, path: url.pathname, query: url.search, headers: req.headers, body, json: parsed, at: Date.now(), remotePort: req.socket.remotePort };
    requests.push(record);
    if (ch === null && policy.refuseStatus) {
      res.writeHead(policy.refuseStatus, { "content-type": "text/plain" });
      return res.end("Forbidden");
    }
    const base = ch ?? {};
    const fault = takeFault(req.method, url.pathname);
    if (fault?.delayMs) await sleep(fault.delayMs);
    if (fault?.hold) {
      await new Promise((resolve) => {
        if (!held.has(fault.hold)) held.set(fault.hold, []);
        held.get(fault.hold).push(resolve);
      });
    }
    if (fault?.stall === "before-headers") return; // never answered; the socket stays open
    let answer;
    if (fault && (fault.status || fault.malformed)) {
      answer = fault.malformed
        ? { status: fault.status ?? 200, headers: { "content-type": "application/json" }, body: fault.body ?? '{"id": "broken' }
        : { status: fault.status, json: fault.json, body: fault.body, headers: {} };
      if (fault.retryAfter !== undefined) answer.headers["retry-after"] = String(fault.retryAfter);
      if (fault.location !== undefined) answer.headers.location = String(fault.location);
    } else if (!route) {
      answer = { status: 404, json: { error: `no route for ${req.method} ${url.pathname}` } };
    } else {
      answer = (await route.handle(record, { state, origin: req.headers.origin })) ?? { status: 204 };
    }
    if (answer.raw) return answer.raw(res, base);
    const headers = { ...base, ...(answer.headers ?? {}) };
    let payload = answer.body ?? "";
    if (answer.json !== undefined) {
      payload = JSON.stringify(answer.json);
      headers["content-type"] ??= "application/json";
    }
    if (fault?.stall === "truncate") {
      // Half the body under the full length, then the connection drops.
      res.writeHead(answer.status ?? 200, { ...headers, "content-length": String(Buffer.byteLength(payload)) });
      res.write(payload.slice(0, Math.floor(payload.length / 2)));
      return setTimeout(() => res.socket?.destroy(), 50);
    }
    if (fault?.stall === "headers-only") {
      // The head under a length that no byte of the body ever follows.
      const length = fault.declaredLength ?? Buffer.byteLength(payload) + 100;
      res.writeHead(answer.status ?? 200, { ...headers, "content-length": String(length) });
      res.flushHeaders();
      return;
    }
    if (fault?.stall === "after-headers") {
      res.writeHead(answer.status ?? 200, { ...headers, "content-length": String(Buffer.byteLength(payload) + 100) });
      res.write(payload.slice(0, Math.floor(payload.length / 2)));
      return; // the rest never comes
    }
    res.writeHead(answer.status ?? 200, headers);
    res.end(payload);
  }

  const listener = (req, res) =>
    handle(req, res).catch((e) => {
      if (!res.headersSent) res.writeHead(500, { "content-type": "text/plain" });
      res.end(String(e?.stack ?? e));
    });
  let server;
  let caFile = null;
  if (tls) {
    const ca = testCa();
    caFile = ca.caFile;
    server = createHttps({ cert: readFileSync(ca.certFile), key: readFileSync(ca.keyFile) }, listener);
  } else {
    server = createHttp(listener);
  }
  server.on("connection", (s) => {
    sockets.add(s);
    s.on("close", () => sockets.delete(s));
  });
  server.on("secureConnection", (s) => {
    sockets.add(s);
    s.on("close", () => sockets.delete(s));
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(wanted, "127.0.0.1", resolve);
  });
  const { port } = server.address();
  const origin = `${tls ? "https" : "http"}://${tls ? "localhost" : "127.0.0.1"}:${port}`;
  return {
    port,
    origin,
    caFile,
    requests,
    get state() {
      return state;
    },
    setState: (patch) => Object.assign(state, patch),
    fault: (...fs) => faults.push(...fs.map((f) => ({ ...f }))),
    release,
    reset: () => {
      requests.length = 0;
      faults = [];
      state = initialState();
    },
    close: () =>
      new Promise((resolve) => {
        for (const waiting of held.values()) waiting.splice(0).forEach((r) => r());
        for (const s of sockets) s.destroy();
        server.close(() => resolve());
      }),
  };
}
