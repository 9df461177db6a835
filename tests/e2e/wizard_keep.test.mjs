// The setup's review in the real window against a local Dovecot (as iCloud)
// and the model stand-in: a card marked "Keep that, it's important" (just
// these messages, no allow entry) stays in the inbox when the account goes
// live, while the card left alone is carried out.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { button, click } from "./harness.mjs";
import { deliverMail, foldersHolding } from "./maildir.mjs";
import { gardenNewsletter, setUpKeeping, startLiveMail, stopLiveMail } from "./live_mail.mjs";

const EMAIL = "keep.user@icloud.com";
const PASSWORD = "abcd-efgh-ijkl-mnop";
const MODEL_KEY = "sk-ant-api03-wizard-keep-key";
const KEPT = "<kept-1@garden-weekly.example>";
const FILTERED = "<filtered-1@bird-notes.example>";

let live;
let s;
let box;

before(async () => {
  live = await startLiveMail({ email: EMAIL, password: PASSWORD, modelKey: MODEL_KEY, name: "wizard-keep", onboarded: false, modelChosen: true });
  ({ session: s, maildir: box } = live);
  deliverMail(box, gardenNewsletter({ to: EMAIL, subject: "Garden digest", messageId: KEPT }));
  deliverMail(box, gardenNewsletter({ to: EMAIL, subject: "Bird notes", messageId: FILTERED, from: "Bird Notes <notes@bird-notes.example>" }));
});

after(() => stopLiveMail(live));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test("a kept card stays in the inbox after going live, and the other card is carried out", async () => {
  // Keep the garden digest: just this message, no allow entry.
  await setUpKeeping(live, { email: EMAIL, password: PASSWORD, modelKey: MODEL_KEY, keptText: "editor@garden-weekly.example", reviewed: (text) => text.includes("bird-notes") });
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
