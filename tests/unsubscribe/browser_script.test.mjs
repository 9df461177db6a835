// The browser script's decision rules and its input checks, without a
// browser: `node --test` on the script the executable carries.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const scriptPath = path.join(here, "../../resources/unsubscribe/unsubscribe_helper.mjs");
const h = await import(scriptPath);
// The helper is handed the core's table with its input; these tests too.
const table = JSON.parse(fs.readFileSync(path.join(here, "../../resources/unsubscribe/non_public_addresses.json"), "utf8"));
h.useNonPublicRanges(table.ranges);
const addressCases = JSON.parse(fs.readFileSync(path.join(here, "../fixtures/non_public_addresses.json"), "utf8")).cases;

test("scores add up every phrase they hold", () => {
  const cases = [
    ["Cancel subscription", "", 120],
    ["Unsubscribe from all", "", 100],
    ["Manage preferences", "", -25],
    ["Save preferences", "", -5],
    ["Confirm", "/unsubscribe?x", 125],
    ["Submit", "", 15],
  ];
  for (const [text, href, score] of cases) assert.equal(h.scoreText(text, href), score, text);
});

test("click targets stay on the page's origin and window", () => {
  const page = "https://news.example/u/1";
  const cases = [
    [{ href: "/done", resolvedHref: "https://news.example/done" }, { ok: true }],
    [{ href: "https://other.example/x", resolvedHref: "https://other.example/x" }, { ok: false, reason: "cross_origin" }],
    [{ href: "mailto:x@news.example", resolvedHref: "mailto:x@news.example" }, { ok: false, reason: "scheme_mailto" }],
    [{ href: "/x", target: "_blank" }, { ok: false, reason: "target_set" }],
    [{ href: "/x", target: "t0ken-Secret" }, { ok: false, reason: "target_set" }],
    [{ href: "/x", target: "_self" }, { ok: true }],
    [{ href: "/x", download: true }, { ok: false, reason: "download_attribute" }],
    [{ formAction: "https://other.example/post" }, { ok: false, reason: "form_cross_origin" }],
    [{ formTarget: "_blank" }, { ok: false, reason: "form_target_set" }],
    [{ formTarget: "https://news.example/u?token=secret" }, { ok: false, reason: "form_target_set" }],
    [{ href: "http://[::1" }, { ok: false, reason: "unparseable_href" }],
    [{}, { ok: true }],
  ];
  for (const [target, verdict] of cases) assert.deepEqual(h.isSafeClickTarget({ pageUrl: page, ...target }), verdict, JSON.stringify(target));
  assert.equal(h.sameOrigin("http://news.example/a", "https://news.example/b"), true);
  assert.equal(h.sameOrigin("https://news.example/a", "http://news.example/b"), false);
  assert.equal(h.sameOrigin("http://news.example:8080/a", "https://news.example/b"), false);
});

test("registrable domains", () => {
  const cases = [
    ["mail.news.example.co.uk", "example.co.uk"],
    ["a.b.example.com", "example.com"],
    ["tenant.github.io", "tenant.github.io"],
    ["deep.tenant.github.io", "tenant.github.io"],
    ["github.io", "github.io"],
    ["bucket.s3.amazonaws.com", "bucket.s3.amazonaws.com"],
    ["localhost", "localhost"],
    ["Example.COM.", "example.com"],
    ["[2001:db8::1]", "2001:db8::1"],
  ];
  for (const [host, domain] of cases) assert.equal(h.registrableDomain(host), domain, host);
  assert.equal(h.sameRegistrableDomain("https://a.example.com/x", "http://b.example.com/y"), true);
  assert.equal(h.sameRegistrableDomain("https://a.example.com/x", "https://example.net/y"), false);
});

test("non-public addresses are blocked in every spelling", () => {
  const blocked = ["10.0.0.1", "127.0.0.1", "100.64.0.1", "192.0.2.5", "224.0.0.1", "255.255.255.255", "1.2.3",
    "::", "::1", "::ffff:7f00:1", "::ffff:127.0.0.1", "64:ff9b::a00:1", "64:ff9b:1::1", "2002:a00:1::", "fe80::1",
    "fc00::1", "ff02::1", "2001:db8::1", "not-an-ip"];
  const allowed = ["93.184.216.34", "100.128.0.10", "::ffff:5db8:d822", "2606:2800:220:1::248", "2002:5db8:d822::1"];
  for (const ip of blocked) assert.equal(h.isBlockedIp(ip), true, ip);
  for (const ip of allowed) assert.equal(h.isBlockedIp(ip), false, ip);
  // The cases every check of the core is held to, as addresses and as links.
  assert.ok(addressCases.length > 0);
  for (const { address, blocked } of addressCases) assert.equal(h.isBlockedIp(address), blocked, address);
  assert.deepEqual(h.expandIpv6("1::"), [1, 0, 0, 0, 0, 0, 0, 0]);
  assert.equal(h.expandIpv6("1:2:3:4:5:6:7:8:9"), null);
  assert.equal(h.expandIpv6("::ffff:1.2.3.256"), null);
});

test("the browser refuses links to every non-public address, and every address without its table", async () => {
  h.resetHostVerdictCache();
  for (const { address, blocked } of addressCases) {
    const host = net.isIPv6(address) ? `[${address}]` : address;
    assert.equal(await h.isBlockedUrl(`https://${host}/unsubscribe?u=1`), blocked, address);
  }
  h.useNonPublicRanges(undefined);
  try {
    for (const ip of ["93.184.216.34", "2606:2800:220:1::248"]) assert.equal(h.isBlockedIp(ip), true, ip);
  } finally {
    h.useNonPublicRanges(table.ranges);
  }
});

test("requests: ports, kinds and what aborts the run", async () => {
  h.resetHostVerdictCache();
  assert.equal(await h.isBlockedUrl("http://93.184.216.34:8080/"), true);
  assert.equal(await h.isBlockedUrl("https://93.184.216.34:443/"), false);
  assert.equal(await h.isBlockedUrl("ftp://93.184.216.34/"), true);
  // A name is judged by what it resolves to (from the hosts file, no query leaves the machine).
  assert.equal(await h.isBlockedUrl("http://localhost/"), true);
  assert.deepEqual(await h.shouldBlockRequest({ url: "http://93.184.216.34/v.mp4", isNavigation: false, isMainFrame: true, resourceType: "media" }), { block: true, abortsRun: false });
  assert.deepEqual(await h.shouldBlockRequest({ url: "http://10.0.0.1/", isNavigation: true, isMainFrame: true, resourceType: "document" }), { block: true, abortsRun: true });
  assert.deepEqual(await h.shouldBlockRequest({ url: "http://10.0.0.1/", isNavigation: true, isMainFrame: false, resourceType: "document" }), { block: true, abortsRun: false });
});

test("confirmations and failure reasons", () => {
  assert.equal(h.looksSuccessful("YOU HAVE BEEN UNSUBSCRIBED"), true);
  assert.equal(h.confirmationShown("You will be removed from the list", true), false);
  assert.equal(h.confirmationShown("You have been removed from the list", false), true);
  assert.equal(h.confirmationShown("You have been unsubscribed. Unsubscribe from more?", true), true);
  assert.equal(h.mainFrameFailureReason(null, null), null);
  assert.equal(h.mainFrameFailureReason(null, "http://a/"), "Unsubscribe page redirected to a non-public address (http://a/); stopped.");
  assert.equal(h.gotoFailureReason(null, new Error("net::ERR_TUNNEL_CONNECTION_FAILED at https://a/")), h.PROXY_REFUSED_REASON);
  assert.equal(h.gotoFailureReason(null, new Error("net::ERR_NAME_NOT_RESOLVED")), null);
  assert.equal(h.isProxyRefusalResponse(403, "Address"), true);
  assert.equal(h.isProxyRefusalResponse(403, undefined), false);
  assert.equal(h.isProxyRefusalResponse(404, "address"), false);
  assert.equal(h.isNonHttpFinalUrl("chrome-error://chromewebdata/"), true);
});

test("a refused main frame is explained by why it was refused", () => {
  const address = "Unsubscribe page redirected to a non-public address (http://a/); stopped.";
  const port = (url) => `Unsubscribe page redirected to a port other than 80 or 443 (${url}); stopped.`;
  const cases = [
    [["http://a:8080/x", null], port("http://a:8080/x")],
    [["https://a:8443/", null], port("https://a:8443/")],
    [["http://a:80/", null], address.replace("http://a/", "http://a:80/")],
    [[null, "http://a/", "address"], address],
    [[null, "http://a/", "Auth"], address],
    [[null, "http://a:8080/", "port"], port("http://a:8080/")],
    [[null, "http://b/", "HOST"], "Unsubscribe page reached a host the browser did not ask for (http://b/); stopped."],
  ];
  for (const [args, reason] of cases) assert.equal(h.mainFrameFailureReason(...args), reason, JSON.stringify(args));
  assert.equal(h.gotoFailureReason("http://a:8080/", new Error("net::ERR_BLOCKED_BY_CLIENT")), port("http://a:8080/"));
  for (const kind of ["port", "Host", "address", "auth"]) assert.equal(h.isProxyRefusalResponse(403, kind), true, kind);
  assert.equal(h.isProxyRefusalResponse(403, "other"), false);
});

test("each host is named to the proxy once, and a failure is tried again", async () => {
  const heads = [];
  let answer = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n";
  const server = net.createServer((c) => {
    c.once("data", (d) => {
      heads.push(d.toString());
      c.end(answer);
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const name = h.hostNamer({ proxyPort: server.address().port, proxyUsername: "user", proxyPassword: "pass" });
  assert.equal(await name("https://cdn.example/lib.js"), false);
  answer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
  assert.equal(await name("https://cdn.example/lib.js"), true);
  assert.deepEqual(await Promise.all([name("http://cdn.example/a"), name("https://[2001:db8::1]/")]), [true, true]);
  assert.equal(await name("data:text/plain,x"), false);
  server.close();
  const credential = Buffer.from("user:pass").toString("base64");
  assert.deepEqual(heads, [
    ...Array(2).fill(`TANDREL-ALLOW-HOST cdn.example HTTP/1.1\r\nProxy-Authorization: Basic ${credential}\r\n\r\n`),
    `TANDREL-ALLOW-HOST [2001:db8::1] HTTP/1.1\r\nProxy-Authorization: Basic ${credential}\r\n\r\n`,
  ]);
});

test("the browser resolves nothing itself and WebRTC keeps to the proxy", () => {
  const args = h.browserLaunchArgs({ hostResolverRule: "MAP a.example 1.2.3.4", proxyPort: 4711 });
  assert.equal(args[0], "--host-resolver-rules=MAP a.example 1.2.3.4, EXCLUDE 127.0.0.1, MAP * ~NOTFOUND");
  assert.ok(args.includes("--proxy-server=127.0.0.1:4711"));
  assert.ok(args.includes("--proxy-bypass-list=<-loopback>"));
  assert.ok(args.includes("--force-webrtc-ip-handling-policy=disable_non_proxied_udp"));
  for (const flag of ["--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-domain-reliability", "--disable-field-trial-config", "--safebrowsing-disable-auto-update"])
    assert.ok(args.includes(flag), flag);
  assert.ok(args.some((a) => a.startsWith("--disable-features=") && a.includes("NetworkTimeServiceQuerying")));
});

test("the package entry falls back to the fixed path", () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "unsub-pkg-"));
  fs.writeFileSync(path.join(dir, "package.json"), JSON.stringify({ name: "x" }));
  assert.equal(h.resolvePuppeteerEntry(dir), path.join(dir, "lib/esm/puppeteer/puppeteer.js"));
  fs.writeFileSync(path.join(dir, "package.json"), JSON.stringify({ exports: { ".": { import: "./lib/e.js" } } }));
  assert.equal(h.resolvePuppeteerEntry(dir), path.join(dir, "lib/e.js"));
  fs.rmSync(dir, { recursive: true });
});

const runScript = (args, input) =>
  spawnSync(process.execPath, ["--input-type=module", "-e", fs.readFileSync(scriptPath, "utf8"), "--", ...args], {
    input,
    encoding: "utf8",
  });

test("input checks end the run before any browser", () => {
  assert.equal(runScript([], "{}").stdout, "");
  const base = { puppeteerDir: "/nonexistent", proxyUsername: "u", proxyPassword: "p", proxyPort: 4711 };
  const cases = [
    [{ ...base, proxyPort: "4711" }, 0, { success: false, reason: "Unsubscribe browser helper is missing its validating proxy port; stopped." }],
    [{ ...base, proxyPort: 0 }, 0, { success: false, reason: "Unsubscribe browser helper is missing its validating proxy port; stopped." }],
    [{ ...base, proxyPort: 1.5 }, 0, { success: false, reason: "Unsubscribe browser helper is missing its validating proxy port; stopped." }],
    [{ ...base, proxyPassword: "" }, 0, { success: false, reason: "Unsubscribe browser helper is missing its validating proxy credential; stopped." }],
    [{ ...base, puppeteerDir: "" }, 1, { success: false, reason: "Helper crashed: puppeteerDir missing from helper payload" }],
  ];
  for (const [payload, status, result] of cases) {
    const r = runScript(["--run-helper"], JSON.stringify(payload));
    assert.equal(r.status, status, r.stderr);
    assert.deepEqual(JSON.parse(r.stdout), result);
  }
  const bad = runScript(["--run-helper"], "{not json");
  assert.equal(bad.status, 1);
  assert.match(JSON.parse(bad.stdout).reason, /^Helper crashed: /);
  assert.match(bad.stderr, /"stage":"fatal"/);
});
