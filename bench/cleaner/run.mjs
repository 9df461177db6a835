// Run through run.sh (Xvfb and a private D-Bus session around it).
// 1. scan+plan: "Scan Inbox" in the real window's Inbox Cleaner over inboxes
//    of generated raw MIME messages on a local Dovecot (as iCloud; the fetch
//    takes the newest 500 of an inbox, so the messages are spread over one
//    account per 500): the core's fetch, every decision by the page (four at
//    a time, as the scan run decides them) against the model stand-in
//    answering at once in a process of its own, the plan, up to the preview
//    on screen.
// 2. replace: `replaceInPlan` of one re-decided message in the plan the page
//    saved (median of many), as a rule made from one message re-plans it.
// 3. save: the saved scan's record of that plan without the bodies the core
//    kept from the scan's fetch, and its round trip through the page's
//    channel to the core's file (the core puts the bodies back and packs the
//    gzip envelope), with a 5 ms heartbeat in the page giving its longest
//    task meanwhile. A build whose core takes only the envelope (an older
//    one) is given the envelope it wrote instead.
// 4. review: the page started again, the Inbox Cleaner opened (it reads the
//    saved scan back) and "Review Last Scan" until the preview, with the
//    heartbeat running throughout.
import { execFileSync } from "node:child_process";
import { chownSync, existsSync, readFileSync, utimesSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { makeMaildir } from "../../tests/e2e/maildir.mjs";
import { startBenchWindow } from "../shared/live_window.mjs";
import { generator, mimeBody, rawMessage } from "../shared/mail.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
const count = Number(process.argv[2] ?? "10000");
const PASSWORD = "abcd-efgh-ijkl-mnop";
const PER_ACCOUNT = 500;
const users = Array.from({ length: Math.ceil(count / PER_ACCOUNT) }, (_, i) => [`cleaner.bench${i}@icloud.com`, PASSWORD]);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const row = (label, value, unit) => console.log(`${label.padEnd(58)}${value.padStart(12)} ${unit}`);
const n = (v) => Math.round(v).toLocaleString("en-US");
const loadAverage = () => readFileSync("/proc/loadavg", "utf8").split(" ")[0];
// A 5 ms heartbeat in the page: its longest gap is the page's longest task.
// Gaps over LONG_TASK_MS are kept with when they ended (the page's clock)
// and the page's own measures they overlap, for the long-task rows.
const LONG_TASK_MS = 50;
const HEARTBEAT = `const heartbeat = () => {
  let last = performance.now();
  let worst = 0;
  const id = setInterval(() => {
    const now = performance.now();
    worst = Math.max(worst, now - last);
    if (now - last > ${LONG_TASK_MS}) (window.__longTasks ??= []).push([last, now]);
    last = now;
  }, 5);
  return { stop: () => (clearInterval(id), Math.max(worst, performance.now() - last)) };
};`;
// The page's long gaps since the last call, each with what the page measured
// inside it (performance.measure entries, where a build makes any).
const longTasks = (s, step) =>
  s
    .exec(
      `const gaps = window.__longTasks ?? [];
       window.__longTasks = [];
       const measures = performance.getEntriesByType("measure");
       return gaps.map(([from, to]) => {
         const inside = new Map();
         for (const m of measures) {
           if (m.startTime >= to || m.startTime + m.duration <= from) continue;
           const [count, ms] = inside.get(m.name) ?? [0, 0];
           inside.set(m.name, [count + 1, ms + Math.min(to, m.startTime + m.duration) - Math.max(from, m.startTime)]);
         }
         return [to - from, [...inside].map(([name, [count, ms]]) => name + (count > 1 ? " x" + count : "") + " " + Math.round(ms)).join(", ")];
       });`,
    )
    .then((gaps) => {
      const over = gaps.filter(([ms]) => ms > 100);
      row(`long tasks (${step}): over ${LONG_TASK_MS} / over 100 ms`, `${gaps.length} / ${over.length}`, "tasks");
      for (const [ms, inside] of gaps.sort((a, b) => b[0] - a[0]).slice(0, 5)) row(`  long task (${step})`, n(ms), `ms${inside ? ` ${inside}` : ""}`);
    });

// Newsletters on a few lists, shops with unsubscribe links, people; one in
// fifty with an attachment of up to a megabyte; all from one to six days
// ago (the file time is the server's arrival date), before the watchers'
// catch-up window, so the live pipeline leaves them to the Cleaner.
function fillInbox(dir) {
  const boxes = users.map(([email]) => makeMaildir(dir, email));
  const nobody = Number(execFileSync("id", ["-u", "nobody"]).toString().trim());
  const nogroup = Number(execFileSync("getent", ["group", "nogroup"]).toString().split(":")[2]);
  const rng = generator(7);
  const senders = ["deals@shop.example", "news@paper.example", "rep@vendor.example", "ann@friends.example", "alerts@bank.example", "digest@weekly.example"];
  const now = Date.now();
  for (let i = 0; i < count; i++) {
    const from = rng.pick(senders);
    const domain = from.split("@")[1];
    const sent = now - 86_400_000 - Math.floor(rng.next() * 5 * 86_400_000);
    const listed = rng.next() < 0.3;
    const links = listed || rng.next() < 0.3;
    const headers = [
      `From: Sender ${i % 50} <${from}>`,
      `To: ${users[Math.floor(i / PER_ACCOUNT)][0]}`,
      `Subject: Update #${i}`,
      `Date: ${new Date(sent).toUTCString()}`,
      `Message-ID: <bench-${i}@${domain}>`,
      ...(listed ? [`List-Id: <list${i % 9}.${domain}>`] : []),
      ...(links ? [`List-Unsubscribe: <https://${domain}/u/${i % 40}>`] : []),
    ];
    const body = mimeBody(rng, i, { attachmentBytes: rng.next() < 0.02 ? Math.floor(rng.next() * 1_000_000) : 0 });
    const file = join(boxes[Math.floor(i / PER_ACCOUNT)], "cur", `${1700000000 + i}.M${i}P1.bench:2,${rng.next() < 0.5 ? "S" : ""}`);
    writeFileSync(file, rawMessage(headers, body));
    chownSync(file, nobody, nogroup);
    utimesSync(file, sent / 1000, sent / 1000);
  }
}

const vite = await import(pathToFileURL(join(root, "ui", "node_modules", "vite", "dist", "node", "index.js")).href);
const { module: ui } = await vite.runnerImport(join(root, "bench", "cleaner", "entry.ts"), { root: join(root, "ui"), configFile: false, logLevel: "silent" });

const win = await startBenchWindow({
  users,
  name: "cleaner",
  prepare: fillInbox,
  modelAnswer: '{"category":"newsletter","confidence":91,"reasoning":"A regular digest"}',
  settings: { autoUnsubscribeByDefault: true, spamhausEnabled: false },
  storage: { "tandrel:allowlist": JSON.stringify([{ id: "allowlist_1", domain: "friends.example" }]) },
});
const { session: s, model, profile } = win;
try {
  const text = () => s.exec(`return document.querySelector('[aria-label="Inbox Cleaner"]')?.textContent ?? ""`);
  const click = (label) =>
    s.exec(
      `const b = [...document.querySelectorAll(arguments[1])].find((x) => x.textContent.trim().startsWith(arguments[0]) && !x.disabled);
       if (!b) return false; b.click(); return true;`,
      [label, label === "Inbox Cleaner" ? "button.tab-button" : '[aria-label="Inbox Cleaner"] button'],
    );
  await s.waitFor(() => click("Inbox Cleaner"), 20000);
  await s.waitFor(() => click("7 days"), 20000);
  await sleep(1000);

  // Every model request of the scan in the page's own resource timings.
  await s.exec("performance.setResourceTimingBufferSize(1000000); performance.clearResourceTimings();");
  // The page's longest task from the click until the preview.
  await s.exec(`${HEARTBEAT} window.__scanHeartbeat = heartbeat; window.__scanBeat = heartbeat();`);
  await s.waitFor(() => click("Scan Inbox"), 20000);
  const t0 = performance.now();
  let fetched = null;
  for (;;) {
    const t = await text();
    if (fetched === null && t.includes("Classifying")) fetched = performance.now();
    if (t.includes("Matched messages") || t.includes("messages classified")) break;
    if (performance.now() - t0 > 30 * 60_000) throw new Error("the scan did not finish in 30 minutes");
    await sleep(100);
  }
  const t1 = performance.now();
  const scanWorst = await s.exec("const w = window.__scanBeat.stop(); window.__scanBeat = window.__scanHeartbeat(); return w;");
  await longTasks(s, "scan until the preview");
  const modelRequests = (await model.requests()).filter((r) => r.method === "POST").length;
  const roundTrip = async (script) => median(await s.execAsync(script, [model.origin]));
  const underScan = await roundTrip(
    `const done = arguments[arguments.length - 1];
     done(performance.getEntriesByType("resource").filter((e) => e.name.startsWith(arguments[0] + "/v1/")).map((e) => e.duration));`,
  );
  // The same request from the page with nothing else running, one at a time:
  // after the page has saved the scan and gone quiet (no task over 20 ms for
  // a second), since its work after a large scan would otherwise be timed.
  const file = join(profile.dataDir, "inbox_cleaner_scan.json");
  await s.waitFor(() => existsSync(file), 120_000);
  await s.execAsync(
    `const done = arguments[arguments.length - 1];
     let last = performance.now();
     let since = last;
     const started = last;
     const id = setInterval(() => {
       const now = performance.now();
       if (now - last > 20) since = now;
       last = now;
       if (now - since > 1000 || now - started > 60000) (clearInterval(id), done(null));
     }, 5);`,
  );
  const savedWorst = await s.exec("return window.__scanBeat.stop()");
  await longTasks(s, "preview until saved and quiet");
  const alone = await roundTrip(
    `const [origin, done] = arguments;
     (async () => {
       const times = [];
       for (let i = 0; i < 41; i++) {
         const t = performance.now();
         const r = await fetch(origin + "/v1/messages", {
           method: "POST",
           headers: { "x-api-key": "sk-ant-bench", "anthropic-version": "2023-06-01", "content-type": "application/json", "anthropic-dangerous-direct-browser-access": "true" },
           body: JSON.stringify({ model: "claude-haiku-4-5-20251001", max_tokens: 300, temperature: 0, messages: [{ role: "user", content: "x".repeat(6000) }] }),
         });
         await r.text();
         times.push(performance.now() - t);
       }
       return times;
     })().then(done, () => done([NaN]));`,
  );
  // The scan's figures as soon as they are known: a later step that fails
  // leaves them on the screen.
  console.log(`inbox: ${n(count)} generated raw MIME messages on Dovecot in ${users.length} accounts; ${n(modelRequests)} model requests`);
  row("scan: the core's fetch until classifying starts", n((fetched ?? t1) - t0), "ms");
  row("scan: decisions and plan until the preview", n(t1 - (fetched ?? t1)), "ms");
  row("scan and plan in all", n(t1 - t0), "ms");
  row("scan: longest page task until the preview", n(scanWorst), "ms");
  row("scan: longest page task from the preview until saved and quiet", n(savedWorst), "ms");
  row("model round trip from the page under the scan (median)", underScan.toFixed(1), "ms");
  row("model round trip from the page alone (median of 41)", alone.toFixed(1), "ms");

  // The plan as the page saved it.
  const envelope = readFileSync(file, "utf8");
  const scan = await ui.decodeSavedScan(envelope);
  if (!scan) throw new Error("the saved scan could not be read back");
  const plan = { scannedMessages: scan.scannedMessages, actions: scan.actions };

  // One message re-planned, as when a rule is made from it; the re-decision
  // itself (a model call) is not timed, only the change to the plan.
  const cfg = {
    accounts: [{ id: scan.scannedMessages[0]?.accountId ?? "x", provider: "icloud", email: users[0][0], status: "connected" }],
    modelSettings: { ...ui.defaultModelSettings, provider: "anthropic", apiKey: "sk-ant-bench" },
    rules: ui.applyRuleOverrides(ui.ruleCatalog.map((r) => ({ ...r })), { newsletter: { enabled: true } }),
    customRules: [],
    allowlist: [],
    blockedSenders: [],
    syncedContacts: [],
    unsubscribeProtection: [],
    settings: { ...ui.defaultInterfaceSettings, spamhausEnabled: false, autoUnsubscribeByDefault: true },
  };
  const ctx = { accountEmails: users.map(([e]) => e), protection: [], unsubscribedSenders: new Set(), markAsReadNoMatterWhat: false, accountAutoUnsubscribe: () => true };
  const picks = Array.from({ length: 41 }, (_, i) => plan.scannedMessages[Math.floor(((i + 0.5) * plan.scannedMessages.length) / 41)]).filter(Boolean);
  const replaceMs = [];
  let current = plan;
  for (const m of picks) {
    const category = m.category === "newsletter" ? "personal" : "newsletter";
    const d = await ui.decideMessage({ ...ui.decisionInputFor(m, cfg), spamhausEnabled: false, cachedClassification: { category, confidence: 95, status: "ok" } });
    const update = ui.planMessage(m, d, ctx);
    const r0 = performance.now();
    current = ui.replaceInPlan(current, [update]);
    replaceMs.push(performance.now() - r0);
  }

  // The save: the record as the page makes it, then the page's call to the
  // core with it (a few megabytes through the test driver).
  const record = { ...current, days: 7, scannedAt: new Date().toISOString() };
  const rawSize = JSON.stringify(record).length;
  const encodeRounds = [];
  let request;
  for (let i = 0; i < 5; i++) {
    const e0 = performance.now();
    request = await ui.saveRequestOf(record, new Set());
    encodeRounds.push(performance.now() - e0);
  }
  const saveRound = await s.execAsync(
    `const [request, done] = arguments;
     const call = (args) => window.__TANDREL_IPC__.invoke("inbox_cleaner_saved_scan", args);
     ${HEARTBEAT}
     (async () => {
       let args = { op: "save", ...request };
       let envelope = false;
       try {
         await call({ op: "save", record: "", fills: [] });
       } catch (e) {
         // An older core: the envelope it wrote, as that page sent it.
         if (String(e).includes("missing required key text")) {
           args = { op: "save", text: (await call({ op: "read" })).text };
           envelope = true;
         }
       }
       const beat = heartbeat();
       const t = performance.now();
       const answer = await call(args);
       return { ms: performance.now() - t, worst: beat.stop(), answer, envelope };
     })().then(done, (e) => done({ error: String(e) }));`,
    [request],
  );
  await longTasks(s, "save");
  if (!saveRound || saveRound.error) throw new Error(`the core refused the save: ${saveRound?.error}`);
  if (saveRound.answer !== null) throw new Error(`the core did not keep the scan's bodies: ${JSON.stringify(saveRound.answer).slice(0, 200)}`);
  const encodeMs = saveRound.envelope ? NaN : median(encodeRounds);
  const channelMs = saveRound.ms;
  const saved = readFileSync(file, "utf8");
  const back = await ui.decodeSavedScan(saved);
  if (!back || back.scannedMessages.length !== record.scannedMessages.length || back.scannedMessages.some((m, i) => m.body !== record.scannedMessages[i].body))
    throw new Error("the saved scan does not read back as the plan");

  // The review after the page starts again.
  await s.reload({ until: "!!document.querySelector('button.tab-button')", timeoutMs: 60_000 });
  // The core's read alone, through the channel, before the screen asks.
  const readRound = await s.execAsync(
    `const done = arguments[arguments.length - 1];
     ${HEARTBEAT}
     const beat = heartbeat();
     const t = performance.now();
     window.__TANDREL_IPC__.invoke("inbox_cleaner_saved_scan", { op: "read" }).then(
       (r) => done({ ms: performance.now() - t, worst: beat.stop(), size: r.text.length }),
       (e) => done({ error: String(e) }),
     );`,
  );
  await longTasks(s, "the core's read alone");
  await s.exec(`${HEARTBEAT} window.heartbeat = heartbeat; window.__beat = heartbeat();`);
  const v0 = performance.now();
  await s.waitFor(() => click("Inbox Cleaner"), 20000);
  await s.waitFor(async () => (await text()).includes("Review Last Scan"), 120_000);
  const v1 = performance.now();
  const cardWorst = await s.exec("const w = window.__beat.stop(); window.__beat = heartbeat(); return w;");
  await longTasks(s, "tab opened until the card");
  await s.waitFor(() => click("Review Last Scan"), 20000);
  await s.waitFor(async () => (await text()).includes("Matched messages"), 120_000);
  const v2 = performance.now();
  const reviewWorst = await s.exec("return window.__beat.stop()");
  await longTasks(s, "card until the preview");

  row("plan read back", `${n(plan.scannedMessages.length)} / ${n(plan.actions.length)}`, "records / actions");
  row("replaceInPlan of one message (median of 41)", median(replaceMs).toFixed(2), "ms");
  row("saved scan as JSON", (rawSize / 1048576).toFixed(2), "MiB");
  row("saved scan envelope (gzip, Base64)", (envelope.length / 1048576).toFixed(2), "MiB");
  row("save: the page's record of the plan (median of 5)", saveRound.envelope ? "-" : n(encodeMs), "ms");
  row("save: record sent to the core", saveRound.envelope ? "-" : (request.record.length / 1048576).toFixed(2), "MiB");
  row(`save: page to the core's file (${saveRound.envelope ? "envelope" : "record"})`, n(channelMs), "ms");
  row("save: longest page task meanwhile", n(saveRound.worst), "ms");
  for (const line of s.log().split("\n").filter((l) => l.includes("[tandrel:inbox_cleaner_scan] stage="))) console.log(`core: ${line.slice(line.indexOf("stage="))}`);
  row("review: the core's read through the channel alone", n(readRound.ms ?? NaN), "ms");
  row("review: longest page task during that read", n(readRound.worst ?? NaN), "ms");
  row("review: the tab opened until the last-scan card", n(v1 - v0), "ms");
  row("review: longest page task until the card", n(cardWorst), "ms");
  row("review: Review Last Scan until the preview", n(v2 - v1), "ms");
  row("review: longest page task from the card to the preview", n(reviewWorst), "ms");
  console.log(
    `cleaner ${count}: scan+plan ${((t1 - t0) / 1000).toFixed(1)} s, scan longest task ${n(scanWorst)} ms, then ${n(savedWorst)} ms until saved, replace ${median(replaceMs).toFixed(2)} ms, save ${saveRound.envelope ? "-" : n(encodeMs + channelMs)} ms, review card ${n(v1 - v0)} ms, card longest task ${n(cardWorst)} ms, load average ${loadAverage()}`,
  );
} catch (e) {
  // What the program and its web view said, for a step the page did not survive.
  console.error(s.log().split("\n").slice(-40).join("\n"));
  throw e;
} finally {
  await win.close();
}
