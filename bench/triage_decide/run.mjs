#!/usr/bin/env node
// node bench/triage_decide/run.mjs [messages]
// Decisions per second of the interface's `decideMessage` over a generated
// corpus of raw MIME bodies as the core hands them to the page (the body as
// transmitted, cut at 500,000 characters), against the model stand-in
// answering at once in a process of its own (so the figure is the
// decision's own cost plus loopback HTTP), three messages at a time as the
// live pipeline decides them; beside it the rate with a cached
// classification (no model call at all), and the time of one decision
// without the model for a message carrying a 5 MB attachment (median).
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { generator, mimeBody } from "../shared/mail.mjs";
import { standinProcess } from "../shared/standin_process.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
const count = Number(process.argv[2] ?? "600");
// What the core's inbox fetch and new-mail events carry of a body.
const BODY_LIMIT = 500_000;
const transmitted = (body) => body.trim().slice(0, BODY_LIMIT);

// Senders, subjects and bodies of the kinds the triage sees, some with
// List-Id, unsubscribe links or a description-matched custom rule; one in
// twenty with an attachment of a few hundred kilobytes.
function corpus(n) {
  const rng = generator(42);
  const senders = ["deals@shop.example", "news@paper.example", "rep@vendor.example", "ann@friends.example", "alerts@bank.example", "ci@code.example"];
  const subjects = ["Quick question", "Weekly digest", "Your receipt", "Lunch on Friday?", "Build failed", "Statement ready"];
  return Array.from({ length: n }, (_, i) => {
    const from = rng.pick(senders);
    const { body } = mimeBody(rng, i, { attachmentBytes: rng.next() < 0.05 ? 100_000 + Math.floor(rng.next() * 400_000) : 0 });
    return {
      from: `Sender ${i} <${from}>`,
      subject: `${rng.pick(subjects)} #${i}`,
      body: transmitted(body),
      listId: rng.next() < 0.2 ? `<list${i % 7}.paper.example>` : undefined,
      unsubscribeLinks: rng.next() < 0.4 ? [`https://${from.split("@")[1]}/u/${i}`] : [],
    };
  });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const vite = await import(pathToFileURL(join(root, "ui", "node_modules", "vite", "dist", "node", "index.js")).href);
const { module: ui } = await vite.runnerImport(join(root, "bench", "triage_decide", "entry.ts"), {
  root: join(root, "ui"),
  configFile: false,
  logLevel: "silent",
});

const ANSWER = '{"category":"cold_email","confidence":88,"reasoning":"Asks for a call"}';
const model = await standinProcess("model");
try {
  await model.setState({ answer: ANSWER });
  ui.setModelEndpoints({ anthropic: model.origin, openai: model.origin, ollama: model.origin });
  const rules = ui.applyRuleOverrides(ui.ruleCatalog.map((r) => ({ ...r })), { newsletter: { enabled: true } });
  const customRules = [
    { id: "custom_1", description: "archive anything from vendor.example", action: "archive", enabled: true },
    { id: "custom_2", description: "receipts or invoices from shops", action: "move_to_folder", folder: "Receipts", enabled: true },
  ];
  const base = {
    to: "me@corp.example",
    accountEmail: "me@corp.example",
    accountId: "bench",
    accountAutoUnsubscribeEnabled: true,
    allowlist: [{ id: "a", domain: "friends.example" }],
    blockedSenders: [],
    syncedContacts: [],
    unsubscribeProtection: [],
    rules,
    customRules,
    modelConfig: { ...ui.defaultModelSettings, provider: "anthropic", apiKey: "sk-ant-bench" },
    markAsReadDefault: false,
    markAsReadNoMatterWhat: false,
    spamhausEnabled: false,
    postUnsubscribeAction: "archive",
  };
  const cached = { cachedClassification: { category: "cold_email", confidence: 88, reasoning: "r", status: "ok" } };
  const messages = corpus(count);
  const run = async (extra) => {
    const routes = {};
    const start = performance.now();
    await ui.runWithConcurrency(messages, 3, async (m) => {
      const d = await ui.decideMessage({ ...base, ...m, ...extra });
      routes[d.trace.finalAction] = (routes[d.trace.finalAction] ?? 0) + 1;
    });
    return { perSecond: (messages.length * 1000) / (performance.now() - start), routes };
  };
  await run({}); // warm-up
  await model.reset();
  await model.setState({ answer: ANSWER });
  const live = await run({});
  const requests = (await model.requests()).filter((r) => r.method === "POST").length;
  const withCache = await run(cached);

  // One message with a 5 MB attachment, decided again and again without the
  // model; each round a fresh copy of the body, as a new message would be.
  const rng = generator(5);
  const large = transmitted(mimeBody(rng, 1, { attachmentBytes: 5 << 20 }).body);
  const rounds = 41;
  const bodies = Array.from({ length: rounds }, (_, i) => large.slice(0, -1) + String.fromCharCode(65 + (i % 26)));
  const times = [];
  for (const body of bodies) {
    const t0 = performance.now();
    await ui.decideMessage({ ...base, from: "Bank <alerts@bank.example>", subject: "Your statement", body, unsubscribeLinks: [], ...cached });
    times.push(performance.now() - t0);
  }
  const largeMs = median(times.slice(1));

  // The floor the stand-in itself sets: bare requests of a category prompt's size, three at a time.
  const bare = JSON.stringify({ model: "m", max_tokens: 300, temperature: 0, messages: [{ role: "user", content: "x".repeat(30_000) }] });
  const headers = { "x-api-key": "k", "anthropic-version": "2023-06-01", "content-type": "application/json" };
  const bareStart = performance.now();
  await ui.runWithConcurrency(messages, 3, async () => {
    await (await fetch(`${model.origin}/v1/messages`, { method: "POST", headers, body: bare })).text();
  });
  const barePerSecond = (messages.length * 1000) / (performance.now() - bareStart);
  const row = (label, value, unit = "decisions/s") => console.log(`${label.padEnd(60)}${value.padStart(10)} ${unit}`);
  const n = (v) => Math.round(v).toLocaleString("en-US");
  console.log(`corpus: ${messages.length} generated raw MIME messages; ${requests} model requests in the timed live run`);
  row("decideMessage with the zero-latency model stand-in", n(live.perSecond));
  row("decideMessage with a cached classification (no model)", n(withCache.perSecond));
  row("bare loopback requests to the stand-in", n(barePerSecond), "requests/s");
  row("one decision without the model, 5 MB attachment (median)", largeMs.toFixed(2), "ms");
  console.log(`final actions (live run): ${JSON.stringify(live.routes)}`);
  console.log(`decide: ${n(live.perSecond)} decisions/s, cached ${n(withCache.perSecond)} decisions/s, 5 MB attachment ${largeMs.toFixed(2)} ms`);
} finally {
  await model.close();
}
