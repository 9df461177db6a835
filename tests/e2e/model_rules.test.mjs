// The AI Model and Rules screens in the real window, against the model
// stand-in (every model endpoint of this test build points at it) and the
// real Secret Service: a refused key is explained, a good one is checked by
// the core and kept in the keyring only; the OpenAI model list comes from the
// key; rules edited on the Rules screen come back the same from an exported
// rules file, and a damaged file is refused with its message.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { Session, chooseFile, makeProfile, startKeyring, findElement } from "./harness.mjs";
import { startStandin } from "../peers/standin/harness.mjs";
import { standins } from "../peers/standin/standins.mjs";

const GOOD_KEY = "sk-ant-api03-model-screen-good-key";
const OPENAI_KEY = "sk-proj-model-screen-openai-key-0001";

let s;
let model;
let doh;
let keyring;

before(async () => {
  keyring = startKeyring("tandrel-e2e-model-keyring-");
  model = await startStandin(standins.model());
  doh = await startStandin(standins.doh());
  const profile = makeProfile();
  Object.assign(profile.env, {
    DBUS_SESSION_BUS_ADDRESS: keyring.env.DBUS_SESSION_BUS_ADDRESS,
    TANDREL_TEST_MODEL_BASE: model.origin,
    TANDREL_TEST_DOH_BASE: doh.origin,
  });
  s = await Session.start(profile);
  await s.exec(
    `window.__beforeReload = true;
     localStorage.setItem("tandrel:onboardingComplete", "true");
     localStorage.setItem("tandrel:settings", JSON.stringify({ blocklistResolverUrl: arguments[0] }));
     localStorage.setItem("tandrel:allowlist", JSON.stringify([{ id: "allowlist_1", domain: "friends.example" }]));
     localStorage.setItem("tandrel:blockedDomains", JSON.stringify([{ id: "blocked_1", domain: "junk.example" }]));
     location.reload();`,
    [`${doh.origin}/resolve`],
  );
  await s.waitFor(() => s.exec("return !window.__beforeReload && document.readyState === 'complete' && !!window.__TANDREL_IPC__"));
  await s.exec(`window.__tandrel_model_endpoints__ = { anthropic: arguments[0], openai: arguments[0], ollama: arguments[0] };
                window.__errors = []; window.addEventListener("error", (e) => window.__errors.push(String(e.message)));`, [model.origin]);
});

after(async () => {
  await s?.stop();
  await model?.close();
  await doh?.close();
  keyring?.stop();
});

const find = (xpath, timeoutMs) => findElement(s, xpath, timeoutMs);
async function click(xpath) {
  const id = await find(xpath);
  await s.raw("POST", `/session/${s.id}/element/${id}/click`, {});
}
async function typeInto(xpath, text) {
  const id = await find(xpath);
  await s.raw("POST", `/session/${s.id}/element/${id}/clear`, {});
  if (text !== "") await s.raw("POST", `/session/${s.id}/element/${id}/value`, { text });
}
const button = (label, within = "") => `${within}//button[normalize-space()=${JSON.stringify(label)}]`;
const sidebarTab = (label) => `//button[contains(@class,"tab-button")][.//span[normalize-space()=${JSON.stringify(label)}]]`;
const screenText = (cls) => s.exec(`return document.querySelector(arguments[0])?.textContent ?? ""`, [cls]);
const keyring_lookup = () =>
  execFileSync("secret-tool", ["lookup", "service", "com.hollisbrae.tandrel", "username", "model-api-key"], {
    env: { ...process.env, ...keyring.env },
  })
    .toString()
    .trim();
const modelScreen = `//section[contains(@class,"model-screen")]`;
const keyField = `${modelScreen}//input[@aria-label="API Key"]`;
const budgetField = `${modelScreen}//label[.//span[normalize-space()="Model calls per hour"]]//input`;

test("a refused key is explained; a good one is saved to the keyring with the budget normalised", async () => {
  await click(sidebarTab("AI Model"));
  await s.waitFor(async () => (await screenText(".model-screen")).includes("Choose how Tandrel classifies your email."));
  assert.match(await screenText(".model-screen"), /Usage tracking is ready once you process email\./);
  model.setState({ anthropicKeys: [GOOD_KEY] });
  await typeInto(keyField, "sk-ant-api03-this-key-is-wrong");
  await typeInto(budgetField, "0");
  await click(button("Save", modelScreen));
  await s.waitFor(async () => (await screenText(".model-screen .error-box")).includes("That key was rejected"), 20000);
  await s.screenshot("model-screen-refused");
  assert.equal(await s.exec(`return localStorage.getItem("tandrel:modelConfig")`), null);

  await typeInto(keyField, GOOD_KEY);
  await click(button("Save", modelScreen));
  await s.waitFor(() => s.exec(`return [...document.querySelectorAll(".model-screen button")].some((b) => b.textContent === "Saved ✓")`), 20000);
  assert.equal(await s.exec(`return document.evaluate(arguments[0], document, null, 9, null).singleNodeValue.value`, [budgetField]), "500");
  assert.equal(keyring_lookup(), GOOD_KEY);
  const stored = JSON.parse(await s.exec(`return localStorage.getItem("tandrel:modelConfig")`));
  assert.equal(stored.apiKey, undefined);
  assert.equal(stored.classificationBudgetPerHour, 500);
  assert.match(await screenText(".model-screen__current"), /Anthropic \/ claude-haiku-4-5-20251001/);
  await s.screenshot("model-screen-saved");
});

test("the OpenAI model list comes from the key through the core", async () => {
  await click(button("OpenAI", modelScreen));
  model.setState({ models: ["gpt-4.1", "gpt-5-mini", "gpt-4o-audio-preview", "text-embedding-3-small"] });
  await typeInto(keyField, OPENAI_KEY);
  await s.waitFor(async () => (await screenText(".model-screen")).includes("2 models available to this API key."), 20000);
  const options = await s.exec(`return [...document.querySelectorAll('.model-screen select option')].map((o) => o.value)`);
  assert.deepEqual(options, ["gpt-5-mini", "gpt-4.1"]);
  const listed = model.requests.filter((r) => r.method === "GET" && r.path === "/v1/models");
  assert.equal(listed.at(-1).headers.authorization, `Bearer ${OPENAI_KEY}`);
  await s.screenshot("model-screen-openai");
  // Leaving the screen drops the unsaved change; the keyring still has the saved key.
  assert.equal(keyring_lookup(), GOOD_KEY);
});

const chooseRulesFile = (text) => chooseFile(s, ".rules-screen input[type=file]", "tandrel-rules.json", text);
const rulesState = () =>
  s.exec(`const k = ["tandrel:customRules", "tandrel:appliedPackIds", "tandrel:ruleOverrides", "tandrel:allowlist", "tandrel:blockedDomains"];
          return Object.fromEntries(k.map((x) => [x, JSON.parse(localStorage.getItem(x) ?? "null")]));`);

test("rules edited on the Rules screen come back the same from the exported file", async () => {
  await click(sidebarTab("Rules"));
  await s.waitFor(async () => (await screenText(".rules-screen")).includes("rules shown"));
  await s.screenshot("rules-screen");
  // A pack, a tuned catalog rule and a custom rule.
  await click(`//div[@role="tablist"]//button[normalize-space()="Rule Packs"]`);
  await click(button("Apply", `//article[@aria-label="Minimalist Pack"]`));
  await s.waitFor(async () => (await screenText(".packs-stack")).includes("1. Minimalist Pack"));
  await s.screenshot("rules-screen-packs");
  await click(`//div[@role="tablist"]//button[normalize-space()="Rules"]`);
  await click(button("Quarantine", `//article[@aria-label="Job Recruiter"]`));
  await click(button("+ Add Rule"));
  await typeInto(`//*[@role="dialog"]//textarea`, "Archive build notifications from ci.example.com");
  await s.screenshot("rules-screen-create");
  await click(button("Add Rule", `//*[@role="dialog"]`));
  // The frame derives the new rule's checks in the background; let it finish.
  await s.waitFor(
    () => s.exec(`const r = JSON.parse(localStorage.getItem("tandrel:customRules") ?? "[]"); return r.length === 1 && !!r[0].constraintSourceDescription`),
    20000,
  );
  await new Promise((r) => setTimeout(r, 1500));
  const before = await rulesState();
  assert.equal(before["tandrel:ruleOverrides"].recruiter.action, "quarantine");
  assert.deepEqual(before["tandrel:appliedPackIds"], ["minimalist"]);

  // The export lands in the Downloads folder under its own name.
  const saved = join(s.profile.home, "Downloads", "tandrel-rules.json");
  await click(button("Export"));
  await find(`//*[@role="dialog"][.//*[normalize-space()="Rules Exported"]]`);
  await s.screenshot("rules-screen-exported");
  await s.waitFor(() => existsSync(saved) && readFileSync(saved, "utf8").trim().endsWith("}"), 10000);
  await click(button("Done"));
  const exported = { text: readFileSync(saved, "utf8") };
  const file = JSON.parse(exported.text);
  assert.equal(file.version, 5);

  // Change everything, then import the file back.
  await s.exec(`localStorage.setItem("tandrel:customRules", "[]")`);
  await click(`//div[@role="tablist"]//button[normalize-space()="Rule Packs"]`);
  await click(button("Deactivate", `//article[@aria-label="Minimalist Pack"]`));
  await click(`//div[@role="tablist"]//button[normalize-space()="Rules"]`);
  await click(button("Archive", `//article[@aria-label="Job Recruiter"]`));
  await chooseRulesFile(exported.text);
  await s.waitFor(async () => JSON.stringify(await rulesState()) === JSON.stringify(before), 10000);
  assert.deepEqual(await rulesState(), before);
  assert.deepEqual(JSON.parse(await s.exec(`return localStorage.getItem("tandrel:rules")`)), file.rules);

  await chooseRulesFile(JSON.stringify({ ...file, settings: { ...file.settings, autoUnsubscribeByDefault: "yes" } }));
  await s.waitFor(async () => (await screenText(".rules-screen__error")) !== "");
  assert.equal(await screenText(".rules-screen__error"), "Invalid rule file: settings autoUnsubscribeByDefault must be true or false.");
  assert.deepEqual(await rulesState(), before);
  await s.screenshot("rules-screen-import-refused");
  assert.deepEqual(await s.exec("return window.__errors"), []);
});

test("Reset all rules to this global value offers and resets a value set on a catalog card", async () => {
  await click(sidebarTab("Rules"));
  await click(`//div[@role="tablist"]//button[normalize-space()="Rules"]`);
  await click(button("Mark as Read", `//article[@aria-label="Spam"]`));
  await s.waitFor(async () => (await rulesState())["tandrel:ruleOverrides"]?.spam?.markAsRead === true);
  await click(`//div[@role="tablist"]//button[normalize-space()="Mark as Read"]`);
  await s.screenshot("rules-screen-mark-as-read-differs");
  await click(button("Reset all rules to this global value"));
  await s.waitFor(async () => (await rulesState())["tandrel:ruleOverrides"]?.spam?.markAsRead === false);
  await s.waitFor(() => s.exec(`return ![...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "Reset all rules to this global value")`));
  assert.deepEqual(await s.exec("return window.__errors"), []);
});
