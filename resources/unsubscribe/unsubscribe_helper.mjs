// The unsubscribe browser helper. The core runs it under Node.js with one
// JSON payload on standard input; it drives a headless Chromium through the
// automation package the payload names, with every connection going through
// the core's validating proxy, clicks the most plausible unsubscribe control,
// fills an e-mail field where it may, and prints one JSON result line. Trace
// events go to standard error, one JSON object a line.
//
// The page may not do anything else: no popups, downloads or waiting
// dialogs, no request to a non-public address or of an unexpected kind, no
// click that leaves the page's origin, no typing of the address into another
// registrable domain. Success needs a confirmation after an action of this
// script; a page that only redirects on load proves nothing.
import dns from "node:dns/promises";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { pathToFileURL } from "node:url";

export const successTerms = [
  "you have been unsubscribed",
  "successfully unsubscribed",
  "subscription canceled",
  "subscription cancelled",
  "removed from",
  "you are unsubscribed",
  "unsubscribed successfully",
];
// Phrases a page also uses before the action ("you will be removed from"):
// they count only when no confirmation control is left on the page.
export const weakSuccessTerms = ["removed from"];

export const CLICKABLE_SELECTOR = 'a,button,input[type="submit"],input[type="button"],[role="button"]';
export const EMAIL_SELECTORS = [
  'input[type="email"]',
  'input[name*="email" i]',
  'input[id*="email" i]',
  'input[autocomplete="email"]',
];
export const ALLOWED_RESOURCE_TYPES = new Set([
  "document",
  "script",
  "stylesheet",
  "xhr",
  "fetch",
  "image",
  "font",
  "other",
  "preflight",
]);
export const TWO_LABEL_SECOND_LEVEL_TLDS = new Set([
  "co", "com", "org", "net", "gov", "edu", "ac", "mil", "nom", "ne", "or", "gr", "ltd", "plc", "me",
]);
export const MULTI_TENANT_SUFFIXES = [
  "github.io",
  "gitlab.io",
  "pages.dev",
  "workers.dev",
  "netlify.app",
  "vercel.app",
  "herokuapp.com",
  "azurewebsites.net",
  "web.app",
  "firebaseapp.com",
  "appspot.com",
  "cloudfront.net",
  "s3.amazonaws.com",
  "amazonaws.com",
  "blob.core.windows.net",
].sort((a, b) => b.length - a.length);

const SCORE_RULES = [
  ["unsubscribe", 100],
  ["confirm", 25],
  ["continue", 15],
  ["save", 10],
  ["submit", 15],
  ["remove", 20],
  ["cancel subscription", 120],
  ["preferences", -15],
  ["manage preferences", -10],
];

const PAGE_TIMEOUT_MS = 15000;

export function trace(stage, fields = {}) {
  try {
    process.stderr.write(JSON.stringify({ stage, ...fields }) + "\n");
  } catch {
    // a trace that cannot be written is dropped
  }
}

const errText = (e) => (e instanceof Error ? e.message : String(e));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function parseUrl(value) {
  try {
    return new URL(value);
  } catch {
    return null;
  }
}
const isHttp = (u) => u && (u.protocol === "http:" || u.protocol === "https:");

// ---- scoring and clicking -------------------------------------------------

export function scoreText(text, href = "") {
  const hay = `${text} ${href}`.toLowerCase();
  let score = 0;
  for (const [phrase, points] of SCORE_RULES) if (hay.includes(phrase)) score += points;
  return score;
}

export function looksSuccessful(text) {
  const lower = String(text).toLowerCase();
  return successTerms.some((t) => lower.includes(t));
}

// Strong terms always count; a weak one only when nothing is left to click.
export function confirmationShown(text, controlRemains) {
  const lower = String(text).toLowerCase();
  return successTerms.some((t) => lower.includes(t) && (!weakSuccessTerms.includes(t) || !controlRemains));
}

export function sameOrigin(pageUrl, targetUrl) {
  const a = parseUrl(pageUrl);
  const b = parseUrl(targetUrl);
  if (!isHttp(a) || !isHttp(b)) return false;
  if (a.origin === b.origin) return true;
  // An http page may move to https on the same host and default ports, never back.
  return a.protocol === "http:" && b.protocol === "https:" && a.hostname === b.hostname && a.port === "" && b.port === "";
}

function judgeUrl(value, pageUrl) {
  const u = parseUrl(value);
  if (!u) return "unparseable_href";
  if (!isHttp(u)) return `scheme_${u.protocol.replace(/:$/, "")}`;
  if (!sameOrigin(pageUrl, u.href)) return "cross_origin";
  return null;
}

const hasTarget = (t) => !(t === undefined || t === null || t === "" || t === "_self");

export function isSafeClickTarget({ href, resolvedHref, target, download, formAction, formTarget, pageUrl }) {
  if (download) return { ok: false, reason: "download_attribute" };
  // The reason goes to the log: a target is page text and may echo the link's token.
  if (hasTarget(target)) return { ok: false, reason: "target_set" };
  if (hasTarget(formTarget)) return { ok: false, reason: "form_target_set" };
  let judged = null;
  if (resolvedHref) judged = resolvedHref;
  else if (href) {
    try {
      judged = new URL(href, pageUrl).href;
    } catch {
      return { ok: false, reason: "unparseable_href" };
    }
  }
  if (judged !== null) {
    const reason = judgeUrl(judged, pageUrl);
    if (reason) return { ok: false, reason };
  }
  if (formAction) {
    const reason = judgeUrl(formAction, pageUrl);
    if (reason) return { ok: false, reason: `form_${reason}` };
  }
  return { ok: true };
}

// Runs inside the page: a snapshot of every clickable element.
function textSnapshot(selector) {
  const textOf = (el) => {
    for (const v of [el.innerText, el.value, el.getAttribute("aria-label"), el.getAttribute("title")])
      if (typeof v === "string" && v.trim() !== "") return v.trim();
    return "";
  };
  const baseTarget = (() => {
    for (const b of document.querySelectorAll("base")) if (b.hasAttribute("target")) return b.getAttribute("target");
    return "";
  })();
  return Array.from(document.querySelectorAll(selector)).map((el) => {
    const form = el.form || null;
    let formAction = "";
    const rawAction = el.getAttribute("formaction") ?? (form ? form.getAttribute("action") : null);
    if (rawAction !== null && rawAction !== undefined) {
      try {
        formAction = new URL(rawAction, document.baseURI).href;
      } catch {
        formAction = "";
      }
    }
    return {
      tag: el.tagName.toLowerCase(),
      text: textOf(el),
      href: el.getAttribute("href") ?? "",
      resolvedHref: el.tagName === "A" && el.getAttribute("href") !== null ? el.href : "",
      type: el.getAttribute("type") ?? "",
      target: el.getAttribute("target") ?? baseTarget,
      hasDownload: el.hasAttribute("download"),
      formAction,
      formTarget: el.getAttribute("formtarget") ?? (form ? form.getAttribute("target") ?? "" : ""),
    };
  });
}

// Runs inside the page (its source is sent there): the element for a needle.
export function findClickTarget(doc, needle) {
  const textOf = (el) => {
    for (const v of [el.innerText, el.value, el.getAttribute("aria-label"), el.getAttribute("title")])
      if (typeof v === "string" && v.trim() !== "") return v.trim();
    return "";
  };
  for (const el of doc.querySelectorAll(needle.selector)) {
    const href = el.getAttribute("href") ?? "";
    if (textOf(el).toLowerCase() === String(needle.text).toLowerCase() && href.toLowerCase() === String(needle.href).toLowerCase())
      return el;
  }
  return null;
}

async function scoredCandidates(page) {
  const snap = await page.evaluate(textSnapshot, CLICKABLE_SELECTOR);
  return snap
    .map((c, i) => ({ ...c, score: scoreText(c.text, c.href), order: i }))
    .sort((a, b) => b.score - a.score || a.order - b.order)
    .filter((c) => c.score > 0);
}

export async function clickBest(page) {
  const candidates = (await scoredCandidates(page)).slice(0, 3);
  for (const c of candidates) {
    const verdict = isSafeClickTarget({
      href: c.href,
      resolvedHref: c.resolvedHref,
      target: c.target,
      download: c.hasDownload,
      formAction: c.formAction,
      formTarget: c.formTarget,
      pageUrl: page.url(),
    });
    if (!verdict.ok) {
      trace("click_skipped", { reason: verdict.reason, tag: c.tag, text: c.text, href: c.href });
      continue;
    }
    const needle = { selector: CLICKABLE_SELECTOR, text: c.text, href: c.href };
    // The rule's own source, rebuilt in the page (an evaluated expression,
    // which the page's content policy does not govern).
    const clicked = await page
      .evaluate(
        `(() => { const el = (${findClickTarget.toString()})(document, ${JSON.stringify(needle)}); ` +
          "if (!el) return false; el.click(); return true; })()",
      )
      .catch(() => false);
    if (clicked) return true;
  }
  return false;
}

// Whether a control that would confirm or carry out the unsubscribe is still
// on the page.
export async function confirmationControlRemains(page) {
  try {
    return (await scoredCandidates(page)).length > 0;
  } catch {
    return false;
  }
}

// ---- registrable domains and the fill address -----------------------------

export function registrableDomain(hostname) {
  let host = String(hostname).toLowerCase();
  if (host.endsWith(".")) host = host.slice(0, -1);
  const bare = host.startsWith("[") && host.endsWith("]") ? host.slice(1, -1) : host;
  if (net.isIP(bare)) return bare;
  for (const suffix of MULTI_TENANT_SUFFIXES) {
    if (host === suffix) return host;
    if (host.endsWith(`.${suffix}`)) {
      const rest = host.slice(0, -(suffix.length + 1)).split(".");
      return `${rest[rest.length - 1]}.${suffix}`;
    }
  }
  const labels = host.split(".");
  if (labels.length <= 2) return host;
  const tld = labels[labels.length - 1];
  const sld = labels[labels.length - 2];
  if (/^[a-z]{2}$/.test(tld) && TWO_LABEL_SECOND_LEVEL_TLDS.has(sld)) return labels.slice(-3).join(".");
  return labels.slice(-2).join(".");
}

export function sameRegistrableDomain(a, b) {
  const ua = parseUrl(a);
  const ub = parseUrl(b);
  if (!isHttp(ua) || !isHttp(ub)) return false;
  return registrableDomain(ua.hostname) === registrableDomain(ub.hostname);
}

export async function fillAnyEmail(page, input) {
  if (!input.fillAddress) {
    trace("fill_email_skipped", { reason: "no_fill_address" });
    return false;
  }
  if (!sameRegistrableDomain(page.url(), input.selectedUrl)) {
    const host = (v) => parseUrl(v)?.hostname ?? null;
    trace("fill_email_skipped", { reason: "off_domain", page_host: host(page.url()), selected_host: host(input.selectedUrl) });
    return false;
  }
  for (const selector of EMAIL_SELECTORS) {
    try {
      const el = await page.$(selector);
      if (!el) continue;
      await el.click({ clickCount: 3 });
      await el.type(input.fillAddress, { delay: 10 });
      return true;
    } catch {
      // the next selector
    }
  }
  return false;
}

// ---- addresses ------------------------------------------------------------

export function expandIpv6(host) {
  let text = String(host);
  const v4 = text.match(/^(.*:)(\d+)\.(\d+)\.(\d+)\.(\d+)$/);
  if (v4) {
    const n = v4.slice(2).map(Number);
    if (n.some((x) => x > 255)) return null;
    text = `${v4[1]}${((n[0] << 8) | n[1]).toString(16)}:${((n[2] << 8) | n[3]).toString(16)}`;
  }
  const halves = text.split("::");
  if (halves.length > 2) return null;
  const split = (s) => (s === "" ? [] : s.split(":"));
  const head = split(halves[0]);
  const tail = halves.length === 2 ? split(halves[1]) : [];
  let groups;
  if (halves.length === 2) {
    const missing = 8 - head.length - tail.length;
    if (missing < 1) return null;
    groups = [...head, ...Array(missing).fill("0"), ...tail];
  } else {
    groups = head;
  }
  if (groups.length !== 8) return null;
  const out = [];
  for (const g of groups) {
    if (!/^[0-9a-fA-F]{1,4}$/.test(g)) return null;
    out.push(parseInt(g, 16));
  }
  return out;
}

// The core's table of non-public ranges, handed over with the input: the
// first range holding an address decides; one with ipv4At carries an IPv4
// address from that bit on and is judged as that address. Until it is set,
// every address is refused.
let nonPublicRanges = null;

const v4Groups = (ip) => {
  const parts = String(ip).split(".");
  if (parts.length !== 4 || !parts.every((p) => /^\d{1,3}$/.test(p) && Number(p) <= 255)) return null;
  const n = parts.map(Number);
  return [0, 0, 0, 0, 0, 0xffff, (n[0] << 8) | n[1], (n[2] << 8) | n[3]];
};

const bitOf = (groups, i) => (groups[i >> 4] >> (15 - (i & 15))) & 1;

export function useNonPublicRanges(ranges) {
  nonPublicRanges = null;
  if (!Array.isArray(ranges)) return;
  const parsed = [];
  for (const row of ranges) {
    const [address, bits] = String(row?.range).split("/");
    const v4 = net.isIPv4(address);
    const groups = v4 ? v4Groups(address) : expandIpv6(address);
    if (!groups || !/^\d+$/.test(bits ?? "")) return;
    parsed.push({ v4, groups, bits: Number(bits) + (v4 ? 96 : 0), ipv4At: Number.isInteger(row.ipv4At) ? row.ipv4At : -1 });
  }
  nonPublicRanges = parsed;
}

const inRange = (groups, r) => {
  for (let i = 0; i < r.bits; ++i) if (bitOf(groups, i) !== bitOf(r.groups, i)) return false;
  return true;
};

function blockedGroups(groups, v4Only) {
  for (const r of nonPublicRanges) {
    if (r.v4 !== v4Only || !inRange(groups, r)) continue;
    if (v4Only || r.ipv4At < 0) return true;
    let v4 = 0;
    for (let i = 0; i < 32; ++i) v4 = v4 * 2 + bitOf(groups, r.ipv4At + i);
    return blockedGroups([0, 0, 0, 0, 0, 0xffff, Math.floor(v4 / 65536), v4 % 65536], true);
  }
  return false;
}

export function isBlockedIp(ip) {
  if (!nonPublicRanges) return true;
  if (net.isIPv4(ip)) {
    const groups = v4Groups(ip);
    return !groups || blockedGroups(groups, true);
  }
  if (!net.isIPv6(ip)) return true;
  const groups = expandIpv6(ip);
  return !groups || blockedGroups(groups, false);
}

const hostVerdictCache = new Map();
export function resetHostVerdictCache() {
  hostVerdictCache.clear();
}

export async function isBlockedUrl(value) {
  const u = parseUrl(value);
  if (!isHttp(u)) return true;
  if (u.port !== "" && u.port !== "80" && u.port !== "443") return true;
  const host = u.hostname.startsWith("[") ? u.hostname.slice(1, -1) : u.hostname;
  if (net.isIP(host)) return isBlockedIp(host);
  if (hostVerdictCache.has(host)) return hostVerdictCache.get(host);
  let blocked;
  try {
    const found = await dns.lookup(host, { all: true, verbatim: true });
    blocked = found.length === 0 || found.some((a) => isBlockedIp(a.address));
  } catch {
    blocked = true;
  }
  hostVerdictCache.set(host, blocked);
  return blocked;
}

export async function shouldBlockRequest({ url, isNavigation, isMainFrame, resourceType }) {
  const block =
    (await isBlockedUrl(url)) || (resourceType !== undefined && resourceType !== null && !ALLOWED_RESOURCE_TYPES.has(resourceType));
  return { block, abortsRun: block && Boolean(isNavigation) && Boolean(isMainFrame) };
}

// ---- reasons --------------------------------------------------------------

export const blockedNavigationReason = (url) => `Unsubscribe page redirected to a non-public address (${url}); stopped.`;
export const blockedPortReason = (url) => `Unsubscribe page redirected to a port other than 80 or 443 (${url}); stopped.`;
export const unnamedHostReason = (url) =>
  `Unsubscribe page reached a host the browser did not ask for (${url}); stopped.`;
export const PROXY_REFUSED_REASON =
  "Unsubscribe page redirected to a non-public address (refused by the validating proxy); stopped.";

const hasOtherPort = (u) => isHttp(u) && u.port !== "" && u.port !== "80" && u.port !== "443";

// What a refused main-frame URL tells the user: a public host on another
// port is not a non-public address. kind is the proxy's refusal, when it
// gave one.
export function refusalReason(url, kind) {
  if (String(kind).toLowerCase() === "host") return unnamedHostReason(url);
  if (String(kind).toLowerCase() === "port" || hasOtherPort(parseUrl(url))) return blockedPortReason(url);
  return blockedNavigationReason(url);
}

export const isProxyRefusedNavigationError = (err) =>
  /net::ERR_TUNNEL_CONNECTION_FAILED|net::ERR_PROXY_CONNECTION_FAILED/.test(errText(err));

export function gotoFailureReason(blockedNavigation, err) {
  if (blockedNavigation) return refusalReason(blockedNavigation);
  if (isProxyRefusedNavigationError(err)) return PROXY_REFUSED_REASON;
  return null;
}

export function mainFrameFailureReason(blockedNavigation, proxyRefusedNavigationUrl, proxyRefusalKind) {
  if (blockedNavigation !== null && blockedNavigation !== undefined) return refusalReason(blockedNavigation);
  const url = proxyRefusedNavigationUrl;
  return url === null || url === undefined ? null : refusalReason(url, proxyRefusalKind);
}

const PROXY_REFUSAL_KINDS = ["address", "auth", "port", "host"];
export const isProxyRefusalStatus = (status) => status === 403 || status === 407;
export const isProxyRefusalResponse = (status, headerValue) =>
  isProxyRefusalStatus(status) && typeof headerValue === "string" && PROXY_REFUSAL_KINDS.includes(headerValue.toLowerCase());

// The proxy reaches only the hosts named to it: each host the page itself
// asks for is named before its request goes on, so requests the browser
// makes of its own accord have nowhere to go. A failure is not remembered;
// the proxy then refuses the request.
export function hostNamer({ proxyPort, proxyUsername, proxyPassword }, timeoutMs = 5000) {
  const named = new Map();
  const credential = Buffer.from(`${proxyUsername}:${proxyPassword}`).toString("base64");
  const ask = (host) =>
    new Promise((resolve) => {
      let answer = "";
      const socket = net.connect({ host: "127.0.0.1", port: proxyPort });
      const done = (ok) => {
        socket.destroy();
        resolve(ok);
      };
      socket.setTimeout(timeoutMs, () => done(false));
      socket.on("connect", () =>
        socket.write(`TANDREL-ALLOW-HOST ${host} HTTP/1.1\r\nProxy-Authorization: Basic ${credential}\r\n\r\n`),
      );
      socket.on("data", (d) => {
        answer += d;
      });
      socket.on("end", () => done(answer.startsWith("HTTP/1.1 204 ")));
      socket.on("error", () => done(false));
    });
  return (url) => {
    const u = parseUrl(url);
    if (!isHttp(u) || u.hostname === "") return Promise.resolve(false);
    const host = u.hostname;
    if (!named.has(host))
      named.set(
        host,
        ask(host).then((ok) => {
          if (!ok) named.delete(host);
          return ok;
        }),
      );
    return named.get(host);
  };
}

export function isNonHttpFinalUrl(url) {
  return !isHttp(parseUrl(url));
}

// ---- the run --------------------------------------------------------------

export function browserLaunchArgs(input) {
  // The pinned host first; every other name resolves to nothing, so the
  // browser never asks a resolver itself (the proxy, on an address literal,
  // needs no look-up).
  const rules = [input.hostResolverRule, "EXCLUDE 127.0.0.1", "MAP * ~NOTFOUND"].filter((r) => r);
  const args = [
    `--host-resolver-rules=${rules.join(", ")}`,
    `--proxy-server=127.0.0.1:${input.proxyPort}`,
    "--proxy-bypass-list=<-loopback>",
    "--disable-component-update",
    "--no-default-browser-check",
    "--disable-features=OptimizationHints,MediaRouter,Translate,InterestFeedContentSuggestions,CalculateNativeWinOcclusion",
    // The browser's own services would go out through the proxy beside the
    // page, each announcing the attempt to a third party: form data, the
    // time service, field trials, safe browsing, sync.
    "--disable-features=AutofillServerCommunication,NetworkTimeServiceQuerying",
    "--disable-domain-reliability",
    "--disable-background-networking",
    "--disable-field-trial-config",
    "--disable-client-side-phishing-detection",
    "--safebrowsing-disable-auto-update",
    "--disable-sync",
    "--no-pings",
    // WebRTC may use no UDP of its own: everything it sends goes through the proxy.
    "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
    "--webrtc-ip-handling-policy=disable_non_proxied_udp",
  ];
  // The sandbox cannot start for root.
  if (typeof process.getuid === "function" && process.getuid() === 0) args.push("--no-sandbox");
  return args;
}

export function resolvePuppeteerEntry(puppeteerDir) {
  const pkg = JSON.parse(fs.readFileSync(path.join(puppeteerDir, "package.json"), "utf8"));
  const entry = pkg?.exports?.["."]?.import;
  return path.join(puppeteerDir, typeof entry === "string" ? entry : "lib/esm/puppeteer/puppeteer.js");
}

function emitResult(success, reason, blockedNavigationUrl) {
  process.stdout.write(JSON.stringify({ success, reason, blockedNavigationUrl }) + "\n");
}
function emitShort(success, reason) {
  process.stdout.write(JSON.stringify({ success, reason }) + "\n");
}

// The request check of a popup that would not close, on its own session:
// proxy credentials answered, every request asked of the same rules as the
// page's own (never the main frame).
async function guardPopupRequests(session, input) {
  try {
    session.on("Fetch.authRequired", (event) => {
      session
        .send("Fetch.continueWithAuth", {
          requestId: event.requestId,
          authChallengeResponse: {
            response: "ProvideCredentials",
            username: input.proxyUsername,
            password: input.proxyPassword,
          },
        })
        .catch((e) => trace("popup_request_paused_error", { err: errText(e) }));
    });
    session.on("Fetch.requestPaused", async (event) => {
      try {
        const url = event.request.url;
        const type = String(event.resourceType ?? "").toLowerCase();
        const decision = await shouldBlockRequest({
          url,
          isNavigation: event.resourceType === "Document",
          isMainFrame: false,
          resourceType: type,
        });
        if (decision.block) {
          trace("popup_request_blocked", { url, type });
          await session.send("Fetch.failRequest", { requestId: event.requestId, errorReason: "BlockedByClient" });
        } else {
          await session.send("Fetch.continueRequest", { requestId: event.requestId });
        }
      } catch (e) {
        trace("popup_request_paused_error", { err: errText(e) });
      }
    });
    await session.send("Fetch.enable", { handleAuthRequests: true });
  } catch (e) {
    trace("popup_proxy_auth_wire_error", { err: errText(e) });
  }
}

// Every new target the browser makes waits at its start until this has
// decided on it: a popup (a target with an opener) is closed before it has
// sent anything, every other one is let go.
async function holdNewTargets(browser, input) {
  const browserSession = await browser.target().createCDPSession();
  const connection = browserSession.connection();
  // An answer without the (deprecated) success field counts as closed.
  const closeTarget = async (targetId) => (await browserSession.send("Target.closeTarget", { targetId }))?.success !== false;
  browserSession.on("Target.attachedToTarget", async ({ sessionId, targetInfo }) => {
    try {
      const own = connection?.session(sessionId) ?? null;
      if (!targetInfo.openerId) {
        if (own) await own.send("Runtime.runIfWaitingForDebugger");
        return;
      }
      let closed = false;
      try {
        closed = await closeTarget(targetInfo.targetId);
      } catch (e) {
        trace("popup_close_target_error", { err: errText(e) });
      }
      trace("popup_target_closed", { url: targetInfo.url, closed });
      if (closed) return;
      if (own && input.proxyUsername && input.proxyPassword) await guardPopupRequests(own, input);
      await closeTarget(targetInfo.targetId).catch(() => {});
    } catch (e) {
      trace("autoattach_handler_error", { err: errText(e) });
    }
  });
  await browserSession.send("Target.setAutoAttach", { autoAttach: true, waitForDebuggerOnStart: true, flatten: true });
}

const bodyText = (page) => page.evaluate(() => (document.body ? document.body.innerText : "")).catch(() => "");

export async function main(input) {
  useNonPublicRanges(input?.nonPublicRanges);
  if (!input?.puppeteerDir) throw new Error("puppeteerDir missing from helper payload");
  if (!(typeof input.proxyPort === "number" && Number.isInteger(input.proxyPort) && input.proxyPort > 0)) {
    emitShort(false, "Unsubscribe browser helper is missing its validating proxy port; stopped.");
    return;
  }
  const nonEmpty = (v) => typeof v === "string" && v !== "";
  if (!nonEmpty(input.proxyUsername) || !nonEmpty(input.proxyPassword)) {
    emitShort(false, "Unsubscribe browser helper is missing its validating proxy credential; stopped.");
    return;
  }
  const puppeteer = (await import(pathToFileURL(resolvePuppeteerEntry(input.puppeteerDir)).href)).default;
  trace("launch_browser");
  const browser = await puppeteer.launch({
    headless: true,
    executablePath: input.browserExecutable || undefined,
    args: browserLaunchArgs(input),
    ignoreDefaultArgs: ["--disable-popup-blocking"],
    // The browser runs in a session of its own, beyond the group the core
    // kills on a cancel or time-out; over a pipe it ends when this process
    // does, however that ends.
    pipe: true,
    handleSIGINT: false,
    handleSIGTERM: false,
    handleSIGHUP: false,
  });
  trace("launch_browser_ok");
  let blockedNavigation = null;
  let proxyRefusedNavigationUrl = null;
  let proxyRefusalKind = null;
  const nameHost = hostNamer(input);
  const report = (success, reason) => emitResult(success, reason, blockedNavigation ?? proxyRefusedNavigationUrl ?? null);
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(PAGE_TIMEOUT_MS);
    page.setDefaultNavigationTimeout(PAGE_TIMEOUT_MS);
    await page.authenticate({ username: input.proxyUsername, password: input.proxyPassword });

    try {
      const session = await page.createCDPSession();
      await session.send("Browser.setDownloadBehavior", { behavior: "deny" });
      trace("downloads_denied");
    } catch (e) {
      trace("downloads_deny_failed", { err: errText(e) });
      report(false, "Could not disable downloads in the unsubscribe browser; stopped.");
      return;
    }

    await holdNewTargets(browser, input);

    await page.exposeFunction("__tandrelPopupBlocked", () => trace("popup_blocked"));
    await page.evaluateOnNewDocument(() => {
      const blocked = function () {
        if (typeof window.__tandrelPopupBlocked === "function") window.__tandrelPopupBlocked();
        return null;
      };
      Object.defineProperty(window, "open", { value: blocked, writable: false, configurable: false });
    });
    browser.on("targetcreated", async (target) => {
      try {
        if (target.type() !== "page") return;
        const other = await target.page();
        if (!other || other === page) return;
        trace("popup_closed", { url: target.url() });
        await other.close().catch(() => {});
      } catch {
        // closing a popup is best effort
      }
    });
    page.on("dialog", (dialog) => {
      const done = dialog.type() === "beforeunload" ? dialog.accept() : dialog.dismiss();
      Promise.resolve(done).catch(() => {});
    });

    await page.setRequestInterception(true);
    page.on("request", async (request) => {
      try {
        const decision = await shouldBlockRequest({
          url: request.url(),
          isNavigation: request.isNavigationRequest(),
          isMainFrame: request.frame() === page.mainFrame(),
          resourceType: request.resourceType(),
        });
        if (decision.block) {
          trace("request_blocked", { url: request.url(), type: request.resourceType() });
          if (decision.abortsRun) blockedNavigation = request.url();
          await request.abort("blockedbyclient").catch(() => {});
        } else {
          if (!(await nameHost(request.url()))) trace("host_not_named", { url: request.url() });
          await request.continue().catch(() => {});
        }
      } catch {
        await request.abort("blockedbyclient").catch(() => {});
      }
    });
    page.on("response", (response) => {
      try {
        const request = response.request();
        if (!request.isNavigationRequest() || request.frame() !== page.mainFrame()) return;
        const status = response.status();
        if (isProxyRefusalResponse(status, response.headers()["x-tandrel-proxy-refusal"])) {
          proxyRefusedNavigationUrl = response.url();
          proxyRefusalKind = response.headers()["x-tandrel-proxy-refusal"];
          trace("main_frame_proxy_refused", { url: response.url(), status, kind: proxyRefusalKind });
        }
      } catch (e) {
        trace("response_listener_error", { err: errText(e) });
      }
    });

    trace("goto", { url: input.selectedUrl });
    try {
      await page.goto(input.selectedUrl, { waitUntil: "domcontentloaded" });
      trace("goto_ok", { final_url: page.url() });
    } catch (e) {
      trace("goto_error", { err: errText(e) });
      const reason = mainFrameFailureReason(blockedNavigation, proxyRefusedNavigationUrl, proxyRefusalKind) ?? gotoFailureReason(blockedNavigation, e);
      if (reason) {
        report(false, reason);
        return;
      }
      throw e;
    }
    const landingUrl = page.url();
    let reason = mainFrameFailureReason(blockedNavigation, proxyRefusedNavigationUrl, proxyRefusalKind);
    if (reason) {
      report(false, reason);
      return;
    }

    await sleep(1500);
    const clicked = await clickBest(page).catch(() => false);
    trace("click_best", { clicked, url: page.url() });
    await sleep(1500);
    let text = await bodyText(page);
    trace("body_snapshot", { length: text.length, url: page.url() });
    if (clicked && confirmationShown(text, await confirmationControlRemains(page))) {
      trace("success_after_click");
      report(true, "Confirmation page indicates unsubscribe succeeded.");
      return;
    }
    reason = mainFrameFailureReason(blockedNavigation, proxyRefusedNavigationUrl, proxyRefusalKind);
    if (reason) {
      report(false, reason);
      return;
    }

    const filled = await fillAnyEmail(page, input);
    trace("fill_email", { filled });
    let submitted = false;
    // A second step (a filled form, or a page that still asks to confirm)
    // gets one more click.
    if (filled || (clicked && (await confirmationControlRemains(page)))) {
      await sleep(500);
      submitted = await clickBest(page).catch(() => false);
      trace("submit_form", { submitted, url: page.url() });
      await sleep(1500);
    }
    text = await bodyText(page);
    trace("after_snapshot", { length: text.length, url: page.url() });
    if ((clicked || submitted) && confirmationShown(text, await confirmationControlRemains(page))) {
      trace("success_after_submit");
      report(true, "Unsubscribe confirmation detected.");
      return;
    }
    reason = mainFrameFailureReason(blockedNavigation, proxyRefusedNavigationUrl, proxyRefusalKind);
    if (reason) {
      trace("unverified_but_navigation_was_blocked", { blocked: blockedNavigation, proxy_refused: proxyRefusedNavigationUrl });
      report(false, reason);
      return;
    }
    const finalUrl = page.url();
    // Only a page the script's own click led to counts, and only when it no
    // longer asks for anything.
    if (
      (clicked || submitted) &&
      finalUrl !== input.selectedUrl &&
      finalUrl !== landingUrl &&
      !isNonHttpFinalUrl(finalUrl) &&
      proxyRefusedNavigationUrl === null &&
      !(await confirmationControlRemains(page))
    ) {
      trace("success_navigated", { final_url: finalUrl });
      report(true, `Completed browser flow at ${finalUrl}.`);
      return;
    }
    trace("unverified", { final_url: finalUrl });
    report(false, "Could not verify unsubscribe completion.");
  } finally {
    await browser.close().catch(() => {});
    trace("browser_closed");
  }
}

async function readStdin() {
  const chunks = [];
  for await (const chunk of process.stdin) chunks.push(chunk);
  return Buffer.concat(chunks).toString("utf8");
}

if (process.argv.includes("--run-helper")) {
  (async () => {
    try {
      const input = JSON.parse(await readStdin());
      trace("start", { url: input?.selectedUrl });
      await main(input);
      process.exitCode = 0;
    } catch (e) {
      trace("fatal", { err: e instanceof Error && e.stack ? e.stack : errText(e) });
      emitShort(false, `Helper crashed: ${errText(e)}`);
      process.exitCode = 1;
    }
  })();
}
