// The onboarding wizard in the real window: a first start opens it with the
// usage question, which only its buttons close, then the account step with
// its connect form.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Session, makeProfile } from "./harness.mjs";

let s;

before(async () => {
  s = await Session.start(makeProfile());
  await s.exec(`window.__errors = []; window.addEventListener("error", (e) => window.__errors.push(String(e.message)));`);
});

after(async () => {
  await s?.stop();
});

const text = (selector) => s.exec(`return document.querySelector(${JSON.stringify(selector)})?.textContent ?? null`);
const clickButton = (label) =>
  s.exec(
    `const b = [...document.querySelectorAll("button")].find((x) => x.textContent.trim() === arguments[0]);
     if (!b) return false; b.click(); return true;`,
    [label],
  );
const buttonState = (label) =>
  s.exec(
    `const b = [...document.querySelectorAll("button")].find((x) => x.textContent.trim() === arguments[0]);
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
  assert.equal(await clickButton("No thanks"), true);
  await s.waitFor(async () => (await text("#analytics-question-title")) === null);
  assert.equal(await s.exec(`return localStorage.getItem("tandrel:privacy:productAnalytics")`), "disabled");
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
  assert.equal(await s.exec(`return document.querySelector('input[aria-label="App-specific password"]').type`), "password");
  assert.match(await text(".wizard-connect__form"), /app-specific password/);
  await s.screenshot("wizard-icloud-form");
  assert.equal(await clickButton("Cancel"), true);
  await s.waitFor(async () => (await text(".wizard-empty")) !== null);
  assert.match(await text(".wizard-empty"), /No accounts connected yet\./);
  assert.equal(await clickButton("+ Add Account"), true);
  await s.waitFor(() => buttonState("Connect with Google"));
  assert.deepEqual(await s.exec("return window.__errors"), []);
});
