#!/usr/bin/env node
// node bench/triage_steps/run.mjs [rounds]
// The page's work for one new message, step by step as the triage runs it
// (decision text and signals, the decision, the briefing extraction prompt,
// the briefing body capture: readable text, structure HTML, blocks), timed
// in Node on the hostile HTML body the window bench triages and on the mail
// fixtures. Each round takes a fresh copy of the body, as a new message
// would be; the figures are the first (cold) round and the median of the rest.
import { readFileSync, readdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { hostileHtmlMessage } from "../shared/mail.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
const rounds = Number(process.argv[2] ?? "15");

const vite = await import(pathToFileURL(join(root, "ui", "node_modules", "vite", "dist", "node", "index.js")).href);
const { module: ui } = await vite.runnerImport(join(root, "bench", "triage_steps", "entry.ts"), {
  root: join(root, "ui"),
  configFile: false,
  logLevel: "silent",
});

const hostile = hostileHtmlMessage("bench.user@icloud.com");
// What a new-mail event carries: the body without the top-level headers.
const eventBody = (raw) => raw.slice(raw.search(/\r?\n\r?\n/)).trim();

const fixtureDir = join(root, "tests", "fixtures", "mail");
const inputs = [["hostile 200 KB <a '", eventBody(hostile)], ["hostile, whole message", hostile]];
for (const f of readdirSync(fixtureDir).filter((f) => f.endsWith(".eml")).sort()) inputs.push([f, readFileSync(join(fixtureDir, f), "utf8")]);

const rules = ui.applyRuleOverrides(ui.ruleCatalog.map((r) => ({ ...r })), { newsletter: { enabled: true } });
const base = {
  from: "Garden Weekly <editor@garden-weekly.example>",
  subject: "Garden digest",
  to: "bench.user@icloud.com",
  accountEmail: "bench.user@icloud.com",
  accountId: "bench",
  accountAutoUnsubscribeEnabled: false,
  allowlist: [],
  blockedSenders: [],
  syncedContacts: [],
  unsubscribeProtection: [],
  rules,
  customRules: [{ id: "custom_1", description: "archive anything about gardens", action: "archive", enabled: true }],
  modelConfig: { ...ui.defaultModelSettings, provider: "anthropic", apiKey: "sk-ant-bench" },
  markAsReadDefault: false,
  markAsReadNoMatterWhat: false,
  spamhausEnabled: false,
  unsubscribeLinks: [],
  cachedClassification: { category: "newsletter", confidence: 90, reasoning: "r", status: "ok" },
};

// The steps in the order the triage runs them on one body.
const steps = [
  ["classifier text", (b) => ui.classifierBody(b)],
  ["decision (signals, rules)", (b) => ui.decideMessage({ ...base, body: b })],
  ["extraction prompt", (b) => ui.textFingerprint(ui.buildExtractionPrompt(base.from, base.subject, b) + b)],
  ["readable text", (b) => ui.normalizeBodyText(ui.truncateWithMarker(ui.readableBodyText(b), ui.BODY_CUT))],
  ["structure html", (b) => ui.htmlBodyForStructure(b)],
  ["blocks", (b) => ui.serializeBriefingBlocks(ui.htmlToBriefingBlocks(ui.htmlBodyForStructure(b) ?? ""))],
];

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
let worstHostile = 0;
let worstFixture = 0;
for (const [name, raw] of inputs) {
  const times = steps.map(() => []);
  for (let r = 0; r <= rounds; r++) {
    const body = raw + " ".repeat(r + 1);
    for (const [i, [, fn]] of steps.entries()) {
      const t0 = performance.now();
      await fn(body);
      times[i].push(performance.now() - t0);
    }
  }
  const cells = steps.map(([label], i) => `${label} ${times[i][0].toFixed(1)}/${median(times[i].slice(1)).toFixed(1)}`);
  console.log(`${name.padEnd(34)} ${cells.join(" | ")}`);
  const longest = Math.max(...times.map((t) => median(t.slice(1))));
  if (name.startsWith("hostile")) worstHostile = Math.max(worstHostile, longest);
  else worstFixture = Math.max(worstFixture, longest);
}
console.log("(ms, first round / median of the rest)");
console.log(`triage steps: longest step (median) hostile ${worstHostile.toFixed(1)} ms, fixtures ${worstFixture.toFixed(1)} ms`);
