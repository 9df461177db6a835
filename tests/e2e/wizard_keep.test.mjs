// The setup's review in the real window against a local Dovecot (as iCloud)
// and the model stand-in: a card marked "Keep that, it's important" (just
// these messages, no allow entry) stays in the inbox when the account goes
// live, while the card left alone is carried out.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { button, click, typeInto } from "./harness.mjs";
import { deliverMail, foldersHolding } from "./maildir.mjs";
import { gardenNewsletter, startLiveMail, stopLiveMail } from "./live_mail.mjs";

const EMAIL = "keep.user@icloud.com";
const PASSWORD = "abcd-efgh-ijkl-mnop";
const MODEL_KEY = "sk-ant-api03-wizard-keep-key";
const KEPT = "<kept-1@garden-weekly.example>";
const FILTERED = "<filtered-1@bird-notes.example>";

let live;
let s;
let model;
let box;

before(async () => {
  live = await startLiveMail({ email: EMAIL, password: PASSWORD, modelKey: MODEL_KEY, name: "wizard-keep", onboarded: false, modelChosen: true });
  ({ session: s, model, maildir: box } = live);
  deliverMail(box, gardenNewsletter({ to: EMAIL, subject: "Garden digest", messageId: KEPT }));
  deliverMail(box, gardenNewsletter({ to: EMAIL, subject: "Bird notes", messageId: FILTERED, from: "Bird Notes <notes@bird-notes.example>" }));
});

after(() => stopLiveMail(live));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const wizard = "//*[contains(@class,'wizard')][@aria-labelledby='wizard-title']";
const stepText = () => s.exec(`return document.querySelector(".wizard .wizard-step")?.textContent ?? ""`);
const heading = () => s.exec(`return document.querySelector(".wizard .wizard-step h2")?.textContent ?? ""`);
const clickIn = (label) =>
  s.exec(
    `const b = [...document.querySelectorAll(".wizard button")].find((x) => x.textContent.trim() === arguments[0] && !x.disabled);
     if (!b) return false; b.click(); return true;`,
    [label],
  );

test("a kept card stays in the inbox after going live, and the other card is carried out", async () => {
  await click(s, button("iCloud", wizard));
  await typeInto(s, `${wizard}//input[@aria-label="iCloud email"]`, EMAIL);
  await typeInto(s, `${wizard}//input[@aria-label="App-specific password"]`, PASSWORD);
  await click(s, button("Connect iCloud", wizard));
  await s.waitFor(async () => (await stepText()).includes(EMAIL), 20000);
  await s.waitFor(() => clickIn("Continue →"), 20000);
  await s.waitFor(() => clickIn("Skip for Now →"), 20000);
  await s.waitFor(async () => (await heading()) === "Choose an AI model", 20000);
  model.setState({ anthropicKeys: [MODEL_KEY] });
  await s.waitFor(() => clickIn("Continue →"), 20000);
  await s.waitFor(async () => (await heading()) === "Set up your filters", 20000);
  // Newsletters filtered, so that both digests are on the review's cards.
  await s.exec(`const sw = document.querySelector('.wizard [role=switch][aria-label="Newsletter"]'); if (sw.getAttribute("aria-checked") !== "true") sw.click();`);
  await s.waitFor(() => s.exec(`return document.querySelector('.wizard [role=switch][aria-label="Newsletter"]').getAttribute("aria-checked") === "true"`));
  await s.waitFor(() => clickIn("Continue →"), 20000);
  await s.waitFor(async () => (await stepText()).includes("Here's what I'd filter") && (await stepText()).includes("bird-notes"), 60000);

  // Keep the garden digest: just this message, no allow entry.
  const kept = await s.exec(
    `const card = [...document.querySelectorAll(".wizard .review-card")].find((c) => c.textContent.includes("editor@garden-weekly.example"));
     const box = card && [...card.querySelectorAll("label")].find((l) => l.textContent.includes("Keep that, it's important"))?.querySelector("input");
     if (!box) return false; box.click(); return true;`,
  );
  if (!kept) await s.screenshot("wizard-keep-review");
  assert.equal(kept, true, await stepText());
  await s.waitFor(async () => (await stepText()).includes("Just these messages. I won't allowlist the sender or domain."));
  await s.screenshot("wizard-keep-card");
  await s.waitFor(async () => (await clickIn("Finish setup")) || (await clickIn("Skip and finish setup")), 20000);
  await s.waitFor(() => s.exec(`return document.querySelector(".wizard") === null`), 20000);
  await click(s, button("Let's go!"));
  await sleep(1500);
  assert.deepEqual(foldersHolding(box, KEPT), [""]);
  assert.deepEqual(foldersHolding(box, FILTERED), [""]);

  await click(s, `//*[contains(@class,"app-sidebar")]//button[contains(normalize-space(), "Accounts")]`);
  const row = `//tr[.//button[normalize-space()=${JSON.stringify(EMAIL)}]]`;
  await click(s, button("Live", row));
  const confirm = await s.exec(`return document.querySelector("[role=alertdialog]")?.textContent ?? ""`);
  assert.match(confirm, /across 1 message/);
  await click(s, button("Enable Live Mode", "//*[@role='alertdialog']") + "[not(@disabled)]");
  await s.waitFor(() => foldersHolding(box, FILTERED).join() === "Archive", 30000);
  await sleep(2000);
  assert.deepEqual(foldersHolding(box, KEPT), [""]);
  await s.screenshot("wizard-keep-live");
});
