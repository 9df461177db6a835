// Learning mode where the texts promise it, in the real window against a
// local Dovecot (as iCloud) with the model stand-in: an account added from
// the Accounts tab previews its first catch-up instead of acting on it, and
// a confirmed rerun of the setup stops acting on new mail while the wizard
// is still open, and can be left.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { button, click, typeInto } from "./harness.mjs";
import { deliverMail, foldersHolding } from "./maildir.mjs";
import { gardenNewsletter, startLiveMail, stopLiveMail } from "./live_mail.mjs";

const EMAIL = "learning.user@icloud.com";
const PASSWORD = "abcd-efgh-ijkl-mnop";
const MODEL_KEY = "sk-ant-api03-learning-mode-key";

let live;
let s;

before(async () => {
  live = await startLiveMail({ email: EMAIL, password: PASSWORD, modelKey: MODEL_KEY, name: "learning-mode" });
  s = live.session;
});

after(() => stopLiveMail(live));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const accountRow = `//tr[.//button[normalize-space()=${JSON.stringify(EMAIL)}]]`;
const dialog = "//*[@role='dialog'][.//*[normalize-space()='Add Account']]";
const wizard = "//*[contains(@class,'wizard')][@aria-labelledby='wizard-title']";
const activity = () => s.storedActivity();
const text = (selector) => s.exec(`return document.querySelector(arguments[0])?.textContent ?? ""`, [selector]);
const deliver = (name, ageMs = 0) => {
  const id = `<${name}@garden-weekly.example>`;
  const mail = gardenNewsletter({ to: EMAIL, subject: `Garden digest ${name}`, messageId: id });
  deliverMail(live.maildir, ageMs ? mail.replace(/^Date: .*$/m, `Date: ${new Date(Date.now() - ageMs).toUTCString()}`) : mail);
  return id;
};
const previewed = async (id) => (await activity()).some((i) => i.messageId === id && i.previewed === true && i.action === "archived");

test("an account added from the Accounts tab says it starts in learning mode, and its catch-up only previews", async () => {
  const old = deliver("half-hour-old", 30 * 60_000);
  await click(s, button("+ Add Account"));
  assert.match(await text("[role=dialog]"), /A new account starts in Learning mode/);
  await click(s, button("iCloud", dialog));
  await typeInto(s, `${dialog}//input[@placeholder="you@icloud.com"]`, EMAIL);
  await typeInto(s, `${dialog}//input[@type="password"]`, PASSWORD);
  await click(s, button("Connect iCloud", dialog));
  await s.waitFor(async () => (await s.invoke("get_accounts")).length === 1, 20000);
  assert.equal((await s.invoke("get_accounts"))[0].mode, "learning");
  await s.waitFor(() => previewed(old), 30000);
  await sleep(1500);
  assert.deepEqual(foldersHolding(live.maildir, old), [""]);
  await s.screenshot("learning-mode-added-account");
});

test("a confirmed rerun stops acting on new mail while its wizard is open, and Cancel leaves it", async () => {
  // Live first: the preview is carried out.
  await click(s, button("Live", accountRow));
  await click(s, button("Enable Live Mode", "//*[@role='alertdialog']") + "[not(@disabled)]");
  await s.waitFor(async () => (await s.invoke("get_accounts"))[0].mode !== "learning", 20000);
  await s.waitFor(() => foldersHolding(live.maildir, "<half-hour-old@garden-weekly.example>").join() === "Archive", 30000);

  await click(s, `//*[contains(@class,"app-sidebar")]//button[contains(normalize-space(), "Help")]`);
  await click(s, button("Rerun Setup Wizard"));
  await click(s, button("Rerun wizard"));
  await s.waitFor(() => s.exec(`return !!document.querySelector(".wizard")`), 10000);
  await s.waitFor(async () => (await s.invoke("get_accounts"))[0].mode === "learning", 10000);
  const fresh = deliver("during-rerun");
  await s.waitFor(() => previewed(fresh), 30000);
  await sleep(1500);
  assert.deepEqual(foldersHolding(live.maildir, fresh), [""]);
  await s.screenshot("learning-mode-rerun-open");

  await click(s, button("No thanks")); // the usage question, asked once
  await click(s, `${wizard}//footer//button[normalize-space()="Cancel"]`);
  await s.waitFor(() => s.exec(`return document.querySelector(".wizard") === null`), 10000);
  assert.equal((await s.invoke("get_accounts"))[0].mode, "learning");
  assert.deepEqual(foldersHolding(live.maildir, fresh), [""]);
});
