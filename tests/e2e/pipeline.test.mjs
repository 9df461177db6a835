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
import { NEWSLETTER_ANSWER, gardenNewsletter, startLiveMail } from "./live_mail.mjs";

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
const activity = () => s.storedActivity();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// The account list when the tests before left one learning account, else a skip.
async function learningAccountLeft(t) {
  const accounts = await s.invoke("get_accounts");
  if (accounts.length === 1 && accounts[0].mode === "learning") return accounts;
  t.skip("needs the learning account of the tests before");
  return null;
}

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
  // A new account starts in learning mode; it is switched to live first.
  const [account] = await s.invoke("get_accounts");
  assert.equal(account.mode, "learning");
  await click(s, button("Live", accountRow));
  await click(s, button("Enable Live Mode", "//*[@role='alertdialog']") + "[not(@disabled)]");
  await s.waitFor(async () => (await s.invoke("get_accounts"))[0].mode === "live", 10000);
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
  if (!(await learningAccountLeft(t))) return;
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

// A message nothing could decide (no model key) is decided again each time
// a watcher restart announces it again: one item for it throughout, replaced
// by the later decision, one action-log line per outcome, and the Activity
// search shows that one row. Runs on the learning account the tests above left.
test("a message decided again is listed once and logged once per outcome", async (t) => {
  const accounts = await learningAccountLeft(t);
  if (!accounts) return;
  const id = "<garden-undecided@garden-weekly.example>";
  const mine = async () => (await activity()).filter((i) => i.messageId === id);
  const catchups = () => s.log().split("\n").filter((l) => l.startsWith("[tandrel:catchup]")).length;
  const restart = async () => {
    const before = catchups();
    await s.invoke("restart_active_watchers");
    await s.waitFor(() => catchups() > before, 30000);
    await sleep(1500);
  };
  const startWithKey = async (apiKey) => {
    await s.invoke("set_model_api_key", { apiKey });
    await s.reload({ until: "!!document.querySelector('nav[aria-label=\"Main\"]')" });
    await s.exec(`window.__tandrel_model_endpoints__ = { anthropic: arguments[0], openai: arguments[0], ollama: arguments[0] }`, [model.origin]);
  };

  const allowed = async () => (await s.storedMetrics())[accounts[0].id]?.allowed ?? 0;
  await startWithKey("");
  const allowedBefore = await allowed();
  deliver(id, "Undecided digest");
  await s.waitFor(async () => (await mine()).length > 0, 30000);
  let [item] = await mine();
  assert.equal(item.category, "unclassified");
  for (let round = 1; round <= 2; round++) {
    await restart();
    const items = await mine();
    assert.equal(items.length, 1, `one item after restart ${round}`);
    assert.notEqual(items[0].timestamp, item.timestamp, `decided again at restart ${round}`);
    item = items[0];
  }
  assert.equal(await allowed(), allowedBefore + 1);

  await startWithKey(MODEL_KEY);
  await restart();
  await s.waitFor(async () => (await mine())[0]?.category === "newsletter", 30000);
  const items = await mine();
  assert.equal(items.length, 1);
  assert.equal(items[0].action, "archived");
  assert.equal(await allowed(), allowedBefore);
  await sleep(1000);
  const lines = readFileSync(join(profile.dataDir, "analytics.jsonl"), "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
  assert.deepEqual(lines.filter((l) => l.activityItemId === items[0].id).map((l) => l.action), ["allowed", "archived"]);

  await click(s, "//nav[@aria-label='Main']//button[starts-with(normalize-space(), 'Activity')]");
  await type("//input[@id='activity-search']", "Undecided digest");
  await s.waitFor(() => s.exec(`return document.querySelectorAll(".activity-list > li").length === 1`), 10000);
  await s.screenshot("pipeline-activity-search");
});

// A live newsletter whose unsubscribe link the policy refuses: its Explain names the rule that matched and the reason the
// unsubscribe did not go through. Runs on the account the tests above left.
test("Explain after a refused unsubscribe gives the reason it carries", async (t) => {
  const accounts = await s.invoke("get_accounts");
  if (accounts.length !== 1) {
    t.skip("needs the account of the tests before");
    return;
  }
  await s.invoke("update_account_preferences", { id: accounts[0].id, mode: "live", autoUnsubscribeEnabled: true });
  await s.reload({
    before: `localStorage.setItem("tandrel:settings", JSON.stringify({ ...JSON.parse(localStorage.getItem("tandrel:settings") || "{}"), unsubscribeFailureAction: "leave", postUnsubscribeAction: null }))`,
    until: "!!document.querySelector('nav[aria-label=\"Main\"]')",
  });
  await s.exec(`window.__tandrel_model_endpoints__ = { anthropic: arguments[0], openai: arguments[0], ollama: arguments[0] }`, [model.origin]);
  const id = "<garden-unsub@garden-weekly.example>";
  const raw = gardenNewsletter({ to: EMAIL, subject: "Digest with a refused link", messageId: id }).replace(
    "MIME-Version: 1.0",
    "List-Id: Garden Weekly <weekly.garden-weekly.example>\r\nList-Unsubscribe: <https://127.0.0.1:9/unsubscribe?u=1>\r\nMIME-Version: 1.0",
  );
  deliverMail(maildir, raw);
  // Without an action after the unsubscribe the rule archived it first: the
  // archive is what happened, the refusal is told beside it.
  await s.waitFor(async () => (await activity()).some((i) => i.messageId === id && i.action === "archived" && i.unsubscribeFailureReason), 40000);
  const item = (await activity()).find((i) => i.messageId === id);
  assert.doesNotMatch(item.unsubscribeFailureReason, /left in place/);

  await click(s, "//nav[@aria-label='Main']//button[starts-with(normalize-space(), 'Activity')]");
  const badge = await s.waitFor(
    () => s.exec(`return [...document.querySelectorAll("li")].find((li) => li.textContent.includes("Digest with a refused link"))?.querySelector(".activity-badge")?.textContent ?? ""`),
    10000,
  );
  assert.equal(badge, "Archived · Unsubscribe failed");
  await click(s, `//li[.//*[normalize-space()="Digest with a refused link"]]//*[contains(@class,"activity-row__explain")]`);
  const reasoning = await s.waitFor(() => s.exec(`return document.querySelector(".activity-detail__reasoning")?.textContent ?? ""`), 10000);
  assert.match(reasoning, /^Matched rule: Newsletters?/);
  assert.ok(reasoning.includes(item.unsubscribeFailureReason), reasoning);
  assert.doesNotMatch(reasoning, /no active rule is configured/);
  await s.screenshot("pipeline-explain-refused-unsubscribe");
});
