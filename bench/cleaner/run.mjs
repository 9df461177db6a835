#!/usr/bin/env node
// node --expose-gc bench/cleaner/run.mjs [messages]
// The Inbox Cleaner's scan and plan over a generated inbox (10,000 messages
// by default): every message decided by the interface's `decideMessage`
// against the model stand-in answering at once, four at a time as the scan
// run decides them, then the plan, the apply split, the subscriptions view
// and the gzip envelope of the saved scan. Reports the time of each step and
// the page's memory: JavaScript heap held by the plan, and the saved scan's
// size raw and compressed (it goes to local storage).
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { startStandin } from "../../tests/peers/standin/harness.mjs";
import { standins } from "../../tests/peers/standin/standins.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
const count = Number(process.argv[2] ?? "10000");
const gc = globalThis.gc ?? (() => {});

// A deterministic inbox: newsletters on a few lists, shops with unsubscribe
// links, people, bodies of a few hundred words.
function inbox(n) {
  let seed = 7;
  const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
  const pick = (xs) => xs[Math.floor(next() * xs.length)];
  const senders = ["deals@shop.example", "news@paper.example", "rep@vendor.example", "ann@friends.example", "alerts@bank.example", "digest@weekly.example"];
  const words = "the order meeting invoice team update please review call week offer account payment link news".split(" ");
  return Array.from({ length: n }, (_, i) => {
    const from = pick(senders);
    const domain = from.split("@")[1];
    const listed = next() < 0.3;
    return {
      accountId: i % 3 === 0 ? "b" : "a",
      seq: i + 1,
      uid: i + 1,
      messageId: `<bench-${i}@${domain}>`,
      isRead: next() < 0.5,
      from: `Sender ${i % 50} <${from}>`,
      to: i % 3 === 0 ? "me@other.example" : "me@corp.example",
      subject: `Update #${i}`,
      body: Array.from({ length: 40 + Math.floor(next() * 300) }, () => pick(words)).join(" "),
      listId: listed ? `<list${i % 9}.${domain}>` : undefined,
      unsubscribeLinks: listed || next() < 0.3 ? [`https://${domain}/u/${i % 40}`] : [],
    };
  });
}

const vite = await import(pathToFileURL(join(root, "ui", "node_modules", "vite", "dist", "node", "index.js")).href);
const { module: ui } = await vite.runnerImport(join(root, "bench", "cleaner", "entry.ts"), {
  root: join(root, "ui"),
  configFile: false,
  logLevel: "silent",
});

const model = await startStandin(standins.model());
try {
  model.setState({ answer: '{"category":"newsletter","confidence":91,"reasoning":"A regular digest"}' });
  ui.setModelEndpoints({ anthropic: model.origin, openai: model.origin, ollama: model.origin });
  const rules = ui.applyRuleOverrides(ui.ruleCatalog.map((r) => ({ ...r })), { newsletter: { enabled: true } });
  const accounts = [
    { id: "a", provider: "gmail", email: "me@corp.example", status: "connected", autoUnsubscribeEnabled: true },
    { id: "b", provider: "outlook", email: "me@other.example", status: "connected" },
  ];
  const cfg = {
    accounts,
    modelSettings: { ...ui.defaultModelSettings, provider: "anthropic", apiKey: "sk-ant-bench", classificationBudgetPerHour: 1_000_000 },
    rules,
    customRules: [{ id: "custom_1", description: "archive anything from vendor.example", action: "archive", enabled: true }],
    allowlist: [{ id: "x", domain: "friends.example" }],
    blockedSenders: [],
    syncedContacts: [],
    unsubscribeProtection: [{ id: "p", key: "bank.example", name: "Bank", deliveryKind: "manual" }],
    settings: { ...ui.defaultInterfaceSettings, spamhausEnabled: false, autoUnsubscribeByDefault: false },
  };
  const messages = inbox(count);
  const accountEmails = accounts.map((a) => a.email);

  gc();
  const heapBefore = process.memoryUsage().heapUsed;
  const t0 = performance.now();
  const results = new Array(messages.length).fill(null);
  await ui.runWithConcurrency(messages, 4, async (m, i) => {
    try {
      results[i] = { msg: m, decision: await ui.decideMessage(ui.decisionInputFor(m, cfg)) };
    } catch {
      results[i] = null;
    }
  });
  const t1 = performance.now();
  const plan = ui.planScan(results, {
    accountEmails,
    protection: cfg.unsubscribeProtection,
    unsubscribedSenders: new Set(["deals@shop.example"]),
    markAsReadNoMatterWhat: false,
    accountAutoUnsubscribe: (id) => accounts.find((a) => a.id === id)?.autoUnsubscribeEnabled ?? false,
  });
  const split = ui.splitForApply(plan.actions, new Set());
  const view = ui.subscriptionsViewOf(plan.scannedMessages, accountEmails, cfg.unsubscribeProtection, new Set());
  const t2 = performance.now();
  const record = { actions: plan.actions, scannedMessages: plan.scannedMessages, days: 30, scannedAt: new Date().toISOString() };
  const rawSize = JSON.stringify(record).length;
  const envelope = await ui.encodeSavedScan(record);
  const t3 = performance.now();
  results.length = 0;
  gc();
  const heapHeld = process.memoryUsage().heapUsed - heapBefore;

  const requests = model.requests.filter((r) => r.method === "POST").length;
  const row = (label, value, unit) => console.log(`${label.padEnd(56)}${value.padStart(12)} ${unit}`);
  const fmt = (n) => Math.round(n).toLocaleString("en-US");
  console.log(`inbox: ${fmt(messages.length)} generated messages; ${fmt(requests)} model requests`);
  row("scan: decide every message (4 at a time)", fmt(t1 - t0), "ms");
  row("  per message", ((t1 - t0) / messages.length).toFixed(3), "ms");
  row("plan, apply split and subscriptions view", fmt(t2 - t1), "ms");
  row("saved scan: JSON and gzip envelope", fmt(t3 - t2), "ms");
  row("scan and plan in all", fmt(t3 - t0), "ms");
  row("heap held by the plan (after GC)", (heapHeld / 1048576).toFixed(1), "MiB");
  row("process resident set", (process.memoryUsage().rss / 1048576).toFixed(1), "MiB");
  row("saved scan as JSON", (rawSize / 1048576).toFixed(2), "MiB");
  row("saved scan envelope (gzip, Base64)", (envelope.length / 1048576).toFixed(2), "MiB");
  console.log(
    `plan: ${fmt(plan.scannedMessages.length)} records, ${fmt(plan.actions.length)} actions ` +
      `(${fmt(split.mailActions.length)} mail actions, ${fmt(split.unsubscribes.length)} unsubscribes), ${fmt(view.length)} subscriptions`,
  );
  if (!globalThis.gc) console.log("(run with node --expose-gc for a heap figure after collection)");
} finally {
  await model.close();
}
