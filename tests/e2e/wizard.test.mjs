// The onboarding wizard in the real window: a first start opens it with the
// usage question, which only its buttons close, then the account step with
// its connect form; then the whole road of a new user through the steps
// against a local Dovecot (as iCloud), the real Secret Service and the model
// stand-in that every model endpoint of this test build points at, whose
// classifications the review shows.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chownSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Session, makeProfile, startDovecot, startKeyring, findElement, pressKeys } from "./harness.mjs";
import { startStandin } from "../peers/standin/harness.mjs";
import { standins } from "../peers/standin/standins.mjs";
import { startDnsStandin } from "../peers/dns_standin.mjs";

const EMAIL = "wizard.user@icloud.com";
const PASSWORD = "abcd-efgh-ijkl-mnop";
const MODEL_KEY = "sk-ant-api03-wizard-good-key";

let s;
let model;
let dns;
let dovecot;
let keyring;

// Recent inbox mail from senders the review can suggest rules for.
function addInboxMail(dir) {
  const user = join(dir, "mail", EMAIL);
  const box = join(user, "Maildir");
  const nobody = Number(execFileSync("id", ["-u", "nobody"]).toString().trim());
  const nogroup = Number(execFileSync("getent", ["group", "nogroup"]).toString().split(":")[2]);
  for (const sub of ["", "/cur", "/new", "/tmp"]) mkdirSync(box + sub, { recursive: true });
  const senders = ["deals@shop-one.example", "news@paper-two.example", "team@tool-three.example"];
  senders.forEach((from, i) => {
    const raw = [
      `From: ${from}`,
      `To: ${EMAIL}`,
      `Subject: Update number ${i + 1}`,
      `Date: ${new Date().toUTCString()}`,
      `Message-ID: <wizard-${i}@example.com>`,
      "",
      `Hello, this is message ${i + 1}.`,
      "",
    ].join("\r\n");
    writeFileSync(join(box, "cur", `${1700000000 + i}.M${i}P1.tandrel:2,`), raw);
  });
  for (const p of [user, box, ...["cur", "new", "tmp"].map((d) => join(box, d))]) chownSync(p, nobody, nogroup);
  for (let i = 0; i < senders.length; i++) chownSync(join(box, "cur", `${1700000000 + i}.M${i}P1.tandrel:2,`), nobody, nogroup);
}

before(async () => {
  dovecot = await startDovecot([[EMAIL, PASSWORD]], "tandrel-e2e-wizard-dovecot-", addInboxMail);
  keyring = startKeyring("tandrel-e2e-wizard-keyring-");
  model = await startStandin(standins.model());
  dns = await startDnsStandin();
  const profile = makeProfile();
  Object.assign(profile.env, dovecot.env, {
    DBUS_SESSION_BUS_ADDRESS: keyring.env.DBUS_SESSION_BUS_ADDRESS,
    TANDREL_TEST_MODEL_BASE: model.origin,
    TANDREL_TEST_DNS_SERVER: dns.server,
  });
  s = await Session.start(profile);
  await s.exec(`window.__errors = []; window.addEventListener("error", (e) => window.__errors.push(String(e.message)));`);
});

after(async () => {
  await s?.stop();
  await model?.close();
  await dns?.close();
  dovecot?.stop();
  keyring?.stop();
});

const text = (selector) => s.exec(`return document.querySelector(${JSON.stringify(selector)})?.textContent ?? null`);
// Buttons of the wizard only: the frame's own screens sit behind it and
// have buttons of the same names.
const clickButton = (label) =>
  s.exec(
    `const b = [...document.querySelectorAll(".wizard button")].find((x) => x.textContent.trim() === arguments[0]);
     if (!b) return false; b.click(); return true;`,
    [label],
  );
// The focused element's text when it sits inside `within`, else "outside".
const focused = (within) =>
  s.exec(
    `const a = document.activeElement;
     return a && a !== document.body && a.closest(arguments[0]) ? (a.textContent.trim() || a.getAttribute("aria-label") || a.tagName) : "outside";`,
    [within],
  );
const buttonState = (label) =>
  s.exec(
    `const b = [...document.querySelectorAll(".wizard button")].find((x) => x.textContent.trim() === arguments[0]);
     return b ? { disabled: b.disabled } : null;`,
    [label],
  );

test("a first start asks about usage events, and Escape does not dismiss the question", async () => {
  await s.waitFor(() => text("#analytics-question-title"));
  assert.equal(await text("#analytics-question-title"), "Help improve Tandrel?");
  const steps = await s.exec(`return [...document.querySelectorAll(".wizard-progress__title")].map((e) => e.textContent)`);
  assert.deepEqual(steps, ["Accounts", "Contacts", "AI Model", "Rules", "Review", "Refine"]);
  await s.screenshot("wizard-usage-question");
  await s.exec(`window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
                document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));`);
  assert.equal(await text("#analytics-question-title"), "Help improve Tandrel?");

  // The keyboard stays with the question: Tab and Shift+Tab only walk its two
  // buttons, and nothing behind it (the footer's usage switch above all)
  // can take the focus.
  const seen = new Set();
  for (let i = 0; i < 8; i++) {
    await pressKeys(s, i % 3 === 2 ? "Shift+Tab" : "Tab");
    seen.add(await focused(".analytics-question"));
  }
  assert.deepEqual([...seen].sort(), ["No thanks", "Share anonymous usage"]);
  assert.equal(await s.exec(`const sw = document.querySelector("footer [role=switch]"); return !!sw && sw.closest("[inert]") !== null`), true);
  await s.exec(`document.querySelector("footer [role=switch]").focus()`);
  assert.equal(await focused("footer"), "outside");
  while ((await focused(".analytics-question")) !== "No thanks") await pressKeys(s, "Tab");
  await s.screenshot("wizard-usage-question-keyboard");
  await pressKeys(s, "Space");
  await s.waitFor(async () => (await text("#analytics-question-title")) === null);
  assert.equal(await s.exec(`return localStorage.getItem("tandrel:privacy:productAnalytics")`), "disabled");
  assert.equal(await s.exec(`return document.querySelector("footer [role=switch]").getAttribute("aria-checked")`), "false");
});

test("the wizard holds the keyboard until setup ends", async () => {
  // Focus went into the wizard when the question closed, and Tab never leaves it.
  assert.notEqual(await focused(".wizard"), "outside");
  for (let i = 0; i < 30; i++) {
    await pressKeys(s, i % 4 === 3 ? "Shift+Tab" : "Tab");
    assert.notEqual(await focused(".wizard"), "outside", `after ${i + 1} presses`);
  }
  assert.equal(await s.exec(`return [...document.querySelectorAll(".app-sidebar, .app-main")].every((e) => e.closest("[inert]") !== null)`), true);
  await s.screenshot("wizard-keyboard-focus");
});

test("the account step opens with the connect form and cannot go on without an account", async () => {
  assert.equal(await text(".wizard-step h2"), "Connect an email account");
  assert.deepEqual(await buttonState("Continue →"), { disabled: true });
  assert.equal(await buttonState("← Back"), null);
  assert.ok(await buttonState("Connect with Google"));
  await s.screenshot("wizard-accounts");
});

// Nothing here connects: a real sign-in would leave this machine.
test("the provider tabs switch the form, and Cancel folds it away", async () => {
  assert.equal(await clickButton("iCloud"), true);
  await s.waitFor(() => s.exec(`return !!document.querySelector('input[aria-label="iCloud email"]')`));
  assert.equal(await s.exec(`return document.querySelector('.wizard input[aria-label="App-specific password"]').type`), "password");
  assert.match(await text(".wizard-connect__form"), /app-specific password/);
  await s.screenshot("wizard-icloud-form");
  assert.equal(await clickButton("Cancel"), true);
  await s.waitFor(async () => (await text(".wizard-empty")) !== null);
  assert.match(await text(".wizard-empty"), /No accounts connected yet\./);
  assert.equal(await clickButton("+ Add Account"), true);
  await s.waitFor(() => buttonState("Connect with Google"));
  assert.deepEqual(await s.exec("return window.__errors"), []);
});

const find = (xpath, timeoutMs) => findElement(s, xpath, timeoutMs);
async function typeInto(xpath, text) {
  const id = await find(xpath);
  await s.raw("POST", `/session/${s.id}/element/${id}/clear`, {});
  await s.raw("POST", `/session/${s.id}/element/${id}/value`, { text });
}
const heading = () => text(".wizard .wizard-step h2");
const currentStep = () => s.exec(`return document.querySelector(".wizard-progress__step--current .wizard-progress__title")?.textContent ?? null`);
const modelPosts = () => model.requests.filter((r) => r.method === "POST" && r.path === "/v1/messages");

test("a new user connects an account, skips contacts and gets past the model step", async () => {
  assert.equal(await clickButton("iCloud"), true);
  await s.waitFor(() => s.exec(`return !!document.querySelector('.wizard input[aria-label="iCloud email"]')`));
  await typeInto(`//*[@aria-labelledby="wizard-title"]//input[@aria-label="iCloud email"]`, EMAIL);
  await typeInto(`//*[@aria-labelledby="wizard-title"]//input[@aria-label="App-specific password"]`, PASSWORD);
  assert.equal(await clickButton("Connect iCloud"), true);
  await s.waitFor(async () => (await s.exec(`return document.querySelector(".wizard .wizard-step")?.textContent ?? ""`)).includes(EMAIL), 20000);
  await s.waitFor(async () => (await buttonState("Continue →"))?.disabled === false);
  assert.equal(await clickButton("Continue →"), true);

  await s.waitFor(async () => (await currentStep()) === "Contacts");
  await s.waitFor(() => buttonState("Skip for Now →"));
  assert.equal(await clickButton("Skip for Now →"), true);

  await s.waitFor(async () => (await heading()) === "Choose an AI model");
  model.setState({ anthropicKeys: [MODEL_KEY] });
  await typeInto(`//*[@aria-labelledby="wizard-title"]//label[.//span[normalize-space()="API Key"]]//input`, "sk-ant-wrong");
  assert.equal(await clickButton("Continue →"), true);
  // The core asked the stand-in; the page explains the provider's refusal.
  await s.waitFor(async () => (await s.exec(`return document.querySelector(".wizard .wizard-step")?.textContent ?? ""`)).includes("That key was rejected"), 20000);
  const refusal = await s.exec(`return document.querySelector(".wizard .wizard-step")?.textContent ?? ""`);
  assert.doesNotMatch(refusal, /not found/);
  assert.doesNotMatch(refusal, /sk-ant-wrong/);
  assert.equal(await heading(), "Choose an AI model");
  await s.screenshot("wizard-model-refused");

  await typeInto(`//*[@aria-labelledby="wizard-title"]//label[.//span[normalize-space()="API Key"]]//input`, MODEL_KEY);
  assert.equal(await clickButton("Continue →"), true);
  await s.waitFor(async () => (await heading()) === "Set up your filters", 20000);
  const [refused, accepted] = modelPosts();
  assert.equal(refused.headers["x-api-key"], "sk-ant-wrong");
  assert.equal(accepted.headers["x-api-key"], MODEL_KEY);
  assert.equal(accepted.headers["anthropic-version"], "2023-06-01");
  assert.deepEqual(accepted.json.messages, [{ role: "user", content: "Reply with exactly: OK." }]);
  // The key went to the secret store, not to local storage.
  const stored = execFileSync("secret-tool", ["lookup", "service", "com.hollisbrae.tandrel", "username", "model-api-key"], {
    env: { ...process.env, ...keyring.env },
  }).toString();
  assert.equal(stored.trim(), MODEL_KEY);
  assert.equal(await s.exec(`return localStorage.getItem("tandrel:modelConfig")?.includes(arguments[0]) ?? false`, [MODEL_KEY]), false);
  assert.equal(await s.exec(`return localStorage.getItem("tandrel:modelConfigValidated")`), "true");
});

test("the filters step scans the inbox, the review shows the model's decisions, and finishing opens the app", async () => {
  const before = modelPosts().length;
  model.setState({ answer: '{"category":"cold_email","confidence":92,"reasoning":"Unsolicited update"}' });
  // The page's own model requests go where the test build's policy lets them.
  await s.exec(`window.__tandrel_model_endpoints__ = { anthropic: arguments[0], openai: arguments[0], ollama: arguments[0] }`, [model.origin]);
  assert.equal(await clickButton("Continue →"), true);
  // Every message was classified by the model and matched the Cold Email rule.
  await s.waitFor(async () => ((await text(".wizard .review__chips")) ?? "").includes("Cold Email"), 30000);
  assert.match(await text(".wizard .review__chips"), /Cold Email/);
  const classified = modelPosts().slice(before).map((r) => r.json.messages[0].content);
  // Mail the watcher announced before a model was chosen is decided again
  // once the model answers, beside the scan: each message is classified, by
  // one or both.
  const senders = new Set();
  for (const prompt of classified) {
    assert.match(prompt, /^You are an email classification engine\./);
    const from = /\nBEGIN_UNTRUSTED_EMAIL [0-9a-f]{16}\nFrom: ([a-z]+@[a-z-]+\.example)\n/.exec(prompt);
    assert.ok(from, prompt.slice(0, 400));
    senders.add(from[1]);
  }
  assert.equal(senders.size, 3);
  assert.ok(classified.length <= 6, `${classified.length} classifications of 3 messages`);
  await s.screenshot("wizard-review-matched");
  assert.ok(dns.queries.some((q) => q.name.endsWith(".dbl.spamhaus.org")), "the block-list look-up went to the local DNS stand-in");
  model.setState({ answer: "OK." });
  await s.waitFor(() => buttonState("Finish setup"));
  assert.equal(await clickButton("Finish setup"), true);
  await s.waitFor(async () => (await s.exec(`return document.querySelector(".wizard") === null`)) === true, 20000);
  assert.equal(await s.exec(`return localStorage.getItem("tandrel:onboardingComplete")`), "true");
  const [account] = await s.invoke("get_accounts");
  assert.equal(account.email, EMAIL);
  assert.equal(account.mode, "learning");
  assert.deepEqual(await s.exec("return window.__errors"), []);
  await s.screenshot("wizard-finished");
});

test("a classification-shaped request from the page reaches the Anthropic stand-in and passes the content policy", async () => {
  const before = modelPosts().length;
  const r = await s.execAsync(
    `const [base, key, done] = arguments;
     fetch(base + "/v1/messages", {
       method: "POST",
       headers: { "x-api-key": key, "anthropic-version": "2023-06-01", "content-type": "application/json",
                  "anthropic-dangerous-direct-browser-access": "true" },
       body: JSON.stringify({ model: "claude-haiku-4-5-20251001", max_tokens: 300, temperature: 0,
                              messages: [{ role: "user", content: "Classify this email." }] }),
     }).then(async (res) => done({ status: res.status, body: await res.json() }), (e) => done({ error: String(e) }));`,
    [model.origin, MODEL_KEY],
  );
  assert.equal(r.status, 200, JSON.stringify(r));
  assert.equal(r.body.content[0].text, "OK.");
  const sent = modelPosts().slice(before);
  assert.equal(sent.length, 1);
  assert.equal(sent[0].headers.origin, "app://localhost");
  assert.equal(sent[0].headers["anthropic-dangerous-direct-browser-access"], "true");

  // Without the header the service refuses a browser's request.
  const bare = await s.execAsync(
    `const [base, key, done] = arguments;
     fetch(base + "/v1/messages", { method: "POST", headers: { "x-api-key": key, "anthropic-version": "2023-06-01", "content-type": "application/json" },
       body: JSON.stringify({ model: "m", max_tokens: 1, messages: [] }) }).then((res) => done(res.status), (e) => done(String(e)));`,
    [model.origin, MODEL_KEY],
  );
  assert.equal(bare, 401);

  // Any other loopback origin stays outside the page's content policy.
  const other = await startStandin(standins.model());
  try {
    const blocked = await s.execAsync(
      `const [base, done] = arguments;
       fetch(base + "/api/tags").then((res) => done("reached " + res.status), (e) => done("refused"));`,
      [other.origin],
    );
    assert.equal(blocked, "refused");
    assert.equal(other.requests.length, 0);
  } finally {
    await other.close();
  }
});
