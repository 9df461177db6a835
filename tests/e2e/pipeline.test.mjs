// The assistant's main road in the real window: a local Dovecot (as the
// iCloud IMAP server) delivers a newsletter to a live account, the model
// stand-in classifies it, the newsletter rule archives it on the server and
// the activity list shows it; after a switch to learning mode the next
// newsletter stays in the inbox and shows as a preview.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { button, click, findElement, typeInto } from "./harness.mjs";
import { deliverMail, foldersHolding as holding } from "./maildir.mjs";
import { gardenNewsletter, startLiveMail } from "./live_mail.mjs";

const EMAIL = "pipeline.user@icloud.com";
const PASSWORD = "abcd-efgh-ijkl-mnop";
const MODEL_KEY = "sk-ant-api03-pipeline-good-key";

let s;
let model;
let dns;
let dovecot;
let keyring;
let maildir;
let profile;

const newsletter = (messageId, subject) => gardenNewsletter({ to: EMAIL, subject, messageId });
const deliver = (messageId, subject) => deliverMail(maildir, newsletter(messageId, subject));
const foldersHolding = (messageId) => holding(maildir, messageId);

before(async () => {
  ({ session: s, model, dns, dovecot, keyring, maildir, profile } = await startLiveMail({ email: EMAIL, password: PASSWORD, modelKey: MODEL_KEY, name: "pipeline" }));
});

after(async () => {
  await s?.stop();
  await model?.close();
  await dns?.close();
  dovecot?.stop();
  keyring?.stop();
});

const find = (xpath, timeoutMs) => findElement(s, xpath, timeoutMs);
const type = (xpath, text) => typeInto(s, xpath, text);
const accountRow = `//tr[.//button[normalize-space()=${JSON.stringify(EMAIL)}]]`;
const rowText = () => s.exec(`return document.evaluate(arguments[0], document, null, 9, null).singleNodeValue?.textContent ?? null`, [accountRow]);
const activity = () => s.exec(`return JSON.parse(localStorage.getItem("tandrel:activity") || "[]")`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test("a newsletter is archived on the server in live mode and only previewed in learning mode", async (t) => {
  const probe = await s.invokeRaw("connect_icloud_account", {});
  if (!probe.ok && probe.error === "command connect_icloud_account not found") {
    t.skip("this build of the core has no account commands yet");
    return;
  }
  await click(s, button("+ Add Account"));
  const dialog = "//*[@role='dialog']";
  await click(s, button("iCloud", dialog));
  await type(`${dialog}//input[@placeholder='you@icloud.com']`, EMAIL);
  await type(`${dialog}//input[@placeholder='App-specific password (xxxx-xxxx-xxxx-xxxx)']`, PASSWORD);
  await click(s, button("Connect iCloud", dialog));
  await s.waitFor(async () => (await rowText())?.includes("Connected"), 20000);
  const [account] = await s.invoke("get_accounts");
  assert.notEqual(account.mode, "learning");
  // The watcher is idling on the inbox before the first delivery.
  await sleep(1500);

  // Live: archived on the server, shown as archived.
  const liveId = "<garden-1@garden-weekly.example>";
  deliver(liveId, "This week in the garden");
  await s.waitFor(async () => (await activity()).some((i) => i.messageId === liveId && i.action === "archived"), 30000);
  await s.waitFor(() => foldersHolding(liveId).join() === "Archive", 10000);
  const live = (await activity()).find((i) => i.messageId === liveId);
  assert.equal(live.category, "newsletter");
  assert.equal(live.previewed, false);
  assert.ok(model.requests.some((r) => r.method === "POST" && r.path === "/v1/messages"), "the model was asked");

  // Learning: the next newsletter stays in the inbox, shown as a preview.
  await click(s, button("Learning", accountRow));
  await s.waitFor(async () => (await s.invoke("get_accounts"))[0].mode === "learning");
  const learningId = "<garden-2@garden-weekly.example>";
  deliver(learningId, "Next week in the garden");
  await s.waitFor(async () => (await activity()).some((i) => i.messageId === learningId), 30000);
  const preview = (await activity()).find((i) => i.messageId === learningId);
  assert.equal(preview.action, "archived");
  assert.equal(preview.previewed, true);
  assert.equal(preview.replay.classification.category, "newsletter");
  await sleep(1500);
  assert.deepEqual(foldersHolding(learningId), [""]);

  // The account's own activity list shows both.
  await click(s, button(EMAIL, accountRow));
  const list = `//section[@aria-label="Activity"]`;
  await find(`${list}//*[contains(@class,"activity-entry__badge")][normalize-space()="Would: archived"]`);
  await find(`${list}//*[contains(@class,"activity-entry__badge")][normalize-space()="archived"]`);
  await s.screenshot("pipeline-activity");
});

// A list copy and a direct copy of one mail share a Message-ID but are two
// messages: two items, and one action-log line each however often the list
// changes afterwards. Runs on the learning account the test above left.
test("two messages with one Message-ID are two items with one log line each", async (t) => {
  const accounts = await s.invoke("get_accounts");
  if (accounts.length !== 1 || accounts[0].mode !== "learning") {
    t.skip("needs the learning account of the test before");
    return;
  }
  const shared = "<garden-shared@garden-weekly.example>";
  deliverMail(maildir, gardenNewsletter({ to: EMAIL, subject: "Shared digest (list copy)", messageId: shared }));
  deliverMail(maildir, gardenNewsletter({ to: EMAIL, subject: "Shared digest (direct copy)", messageId: shared }));
  await s.waitFor(async () => (await activity()).filter((i) => i.messageId === shared).length === 2, 30000);
  const items = (await activity()).filter((i) => i.messageId === shared);
  assert.notEqual(items[0].id, items[1].id);
  // More changes of the list.
  for (let i = 3; i <= 5; i++) deliver(`<garden-${i}@garden-weekly.example>`, `Digest ${i}`);
  await s.waitFor(async () => (await activity()).some((i) => i.messageId === "<garden-5@garden-weekly.example>"), 30000);
  await sleep(1500);
  const file = join(profile.dataDir, "analytics.jsonl");
  assert.ok(existsSync(file), "the action log exists");
  const lines = readFileSync(file, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
  for (const item of items)
    assert.equal(lines.filter((l) => l.activityItemId === item.id).length, 1, `one line for ${item.subject}`);
});
