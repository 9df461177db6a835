#!/usr/bin/env node
// node bench/triage_decide/run.mjs [messages]
// Decisions per second of the interface's `decideMessage` over a generated
// corpus, against the model stand-in answering at once (so the figure is the
// decision's own cost plus loopback HTTP), three messages at a time as the
// live pipeline decides them; beside it the rate with a cached
// classification (no model call at all).
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { startStandin } from "../../tests/peers/standin/harness.mjs";
import { standins } from "../../tests/peers/standin/standins.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
const count = Number(process.argv[2] ?? "600");

// A small deterministic generator: senders, subjects and bodies of the
// kinds the triage sees, some with List-Id, unsubscribe links or a
// description-matched custom rule.
function corpus(n) {
  let seed = 42;
  const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
  const pick = (xs) => xs[Math.floor(next() * xs.length)];
  const senders = ["deals@shop.example", "news@paper.example", "rep@vendor.example", "ann@friends.example", "alerts@bank.example", "ci@code.example"];
  const subjects = ["Quick question", "Weekly digest", "Your receipt", "Lunch on Friday?", "Build failed", "Statement ready"];
  const words = "the order meeting invoice team update please review call week offer account payment link news".split(" ");
  return Array.from({ length: n }, (_, i) => {
    const from = pick(senders);
    const body = Array.from({ length: 40 + Math.floor(next() * 400) }, () => pick(words)).join(" ");
    return {
      from: `Sender ${i} <${from}>`,
      subject: `${pick(subjects)} #${i}`,
      body,
      listId: next() < 0.2 ? `<list${i % 7}.paper.example>` : undefined,
      unsubscribeLinks: next() < 0.4 ? [`https://${from.split("@")[1]}/u/${i}`] : [],
    };
  });
}

const vite = await import(pathToFileURL(join(root, "ui", "node_modules", "vite", "dist", "node", "index.js")).href);
const { module: ui } = await vite.runnerImport(join(root, "bench", "triage_decide", "entry.ts"), {
  root: join(root, "ui"),
  configFile: false,
  logLevel: "silent",
});

const model = await startStandin(standins.model());
try {
  model.setState({ answer: '{"category":"cold_email","confidence":88,"reasoning":"Asks for a call"}' });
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
  model.reset();
  model.setState({ answer: '{"category":"cold_email","confidence":88,"reasoning":"Asks for a call"}' });
  const live = await run({});
  const requests = model.requests.filter((r) => r.method === "POST").length;
  const cached = await run({ cachedClassification: { category: "cold_email", confidence: 88, reasoning: "r", status: "ok" } });
  // The floor the stand-in itself sets: bare requests of a category prompt's size, three at a time.
  const bare = JSON.stringify({ model: "m", max_tokens: 300, temperature: 0, messages: [{ role: "user", content: "x".repeat(30_000) }] });
  const headers = { "x-api-key": "k", "anthropic-version": "2023-06-01", "content-type": "application/json" };
  const bareStart = performance.now();
  await ui.runWithConcurrency(messages, 3, async () => {
    await (await fetch(`${model.origin}/v1/messages`, { method: "POST", headers, body: bare })).text();
  });
  const barePerSecond = (messages.length * 1000) / (performance.now() - bareStart);
  const row = (label, value) => console.log(`${label.padEnd(60)}${Math.round(value).toLocaleString("en-US").padStart(10)} decisions/s`);
  console.log(`corpus: ${messages.length} generated messages; ${requests} model requests in the timed live run`);
  row("decideMessage with the zero-latency model stand-in", live.perSecond);
  row("decideMessage with a cached classification (no model)", cached.perSecond);
  console.log(`${"bare loopback requests to the stand-in".padEnd(60)}${Math.round(barePerSecond).toLocaleString("en-US").padStart(10)} requests/s`);
  console.log(`final actions (live run): ${JSON.stringify(live.routes)}`);
} finally {
  await model.close();
}
