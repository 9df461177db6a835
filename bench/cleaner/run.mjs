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
// 3. save: the saved-scan envelope (JSON, gzip, Base64) of that plan, and
//    its round trip through the page's channel to the core's file.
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
  const modelRequests = (await model.requests()).filter((r) => r.method === "POST").length;
  const roundTrip = async (script) => median(await s.execAsync(script, [model.origin]));
  const underScan = await roundTrip(
    `const done = arguments[arguments.length - 1];
     done(performance.getEntriesByType("resource").filter((e) => e.name.startsWith(arguments[0] + "/v1/")).map((e) => e.duration));`,
  );
  // The same request from the page with nothing else running, one at a time.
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
  row("model round trip from the page under the scan (median)", underScan.toFixed(1), "ms");
  row("model round trip from the page alone (median of 41)", alone.toFixed(1), "ms");

  // The plan as the page saved it.
  const file = join(profile.dataDir, "inbox_cleaner_scan.json");
  await s.waitFor(() => existsSync(file), 120_000);
  await sleep(500);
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

  // The save: the envelope of the plan, then the page's call to the core
  // with the saved scan's own text (read back by the page, so the text
  // never passes through the test driver).
  const record = { ...current, days: 7, scannedAt: new Date().toISOString() };
  const rawSize = JSON.stringify(record).length;
  const encodeRounds = [];
  for (let i = 0; i < 5; i++) {
    const e0 = performance.now();
    await ui.encodeSavedScan(record);
    encodeRounds.push(performance.now() - e0);
  }
  const saveRounds = await s.execAsync(
    `const done = arguments[arguments.length - 1];
     const call = (args) => window.__TANDREL_IPC__.invoke("inbox_cleaner_saved_scan", args);
     (async () => {
       const { text } = await call({ op: "read" });
       // One round: a scan of megabytes holds the page for seconds, and the
       // test driver takes a page that long busy for a hung one.
       const t = performance.now();
       await call({ op: "save", text });
       return [performance.now() - t];
     })().then(done, () => done(null));`,
  );
  if (!saveRounds) throw new Error("the core refused the save");
  const encodeMs = median(encodeRounds);
  const channelMs = median(saveRounds);

  row("plan read back", `${n(plan.scannedMessages.length)} / ${n(plan.actions.length)}`, "records / actions");
  row("replaceInPlan of one message (median of 41)", median(replaceMs).toFixed(2), "ms");
  row("saved scan as JSON", (rawSize / 1048576).toFixed(2), "MiB");
  row("saved scan envelope (gzip, Base64)", (envelope.length / 1048576).toFixed(2), "MiB");
  row("save: envelope of the plan (median of 5)", n(encodeMs), "ms");
  row("save: page to the core's file", n(channelMs), "ms");
  console.log(`cleaner ${count}: scan+plan ${((t1 - t0) / 1000).toFixed(1)} s, replace ${median(replaceMs).toFixed(2)} ms, save ${n(encodeMs + channelMs)} ms`);
} catch (e) {
  // What the program and its web view said, for a step the page did not survive.
  console.error(s.log().split("\n").slice(-40).join("\n"));
  throw e;
} finally {
  await win.close();
}
