// The assistant's main road in the real window: a local Dovecot (as the
// iCloud IMAP server) delivers a newsletter to a live account, the model
// stand-in classifies it, the newsletter rule archives it on the server and
// the activity list shows it; after a switch to learning mode the next
// newsletter stays in the inbox and shows as a preview.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Session, button, click, makeProfile, startDovecot, startKeyring, findElement, typeInto } from "./harness.mjs";
import { startStandin } from "../peers/standin/harness.mjs";
import { standins } from "../peers/standin/standins.mjs";
import { deliverMail, foldersHolding as holding, makeMaildir } from "./maildir.mjs";

const EMAIL = "pipeline.user@icloud.com";
const PASSWORD = "abcd-efgh-ijkl-mnop";
const MODEL_KEY = "sk-ant-api03-pipeline-good-key";

let s;
let model;
let doh;
let dovecot;
let keyring;
let maildir;

function newsletter(messageId, subject) {
  return [
    "From: Garden Weekly <editor@garden-weekly.example>",
    `To: ${EMAIL}`,
    `Subject: ${subject}`,
    `Date: ${new Date().toUTCString()}`,
    `Message-ID: ${messageId}`,
    "MIME-Version: 1.0",
    "Content-Type: text/plain; charset=utf-8",
    "",
    "This week: pruning roses, the best winter bulbs and a reader's greenhouse.",
    "You receive this digest because you subscribed on our site.",
    "",
  ].join("\r\n");
}
const deliver = (messageId, subject) => deliverMail(maildir, newsletter(messageId, subject));
const foldersHolding = (messageId) => holding(maildir, messageId);

before(async () => {
  dovecot = await startDovecot([[EMAIL, PASSWORD]], "tandrel-e2e-pipeline-dovecot-", (dir) => (maildir = makeMaildir(dir, EMAIL)));
  keyring = startKeyring("tandrel-e2e-pipeline-keyring-");
  model = await startStandin(standins.model());
  doh = await startStandin(standins.doh());
  model.setState({ answer: '{"category":"newsletter","confidence":95,"reasoning":"A weekly gardening digest"}' });
  const profile = makeProfile();
  Object.assign(profile.env, dovecot.env, {
    DBUS_SESSION_BUS_ADDRESS: keyring.env.DBUS_SESSION_BUS_ADDRESS,
    TANDREL_TEST_MODEL_BASE: model.origin,
    TANDREL_TEST_DOH_BASE: doh.origin,
  });
  s = await Session.start(profile);
  await s.invoke("set_model_api_key", { apiKey: MODEL_KEY });
  await s.reload({
    before: `localStorage.setItem("tandrel:onboardingComplete", "true");
             localStorage.setItem("tandrel:settings", JSON.stringify({ blocklistResolverUrl: arguments[0] }));
             localStorage.setItem("tandrel:modelConfig", JSON.stringify({ provider: "anthropic", model: "claude-haiku-4-5-20251001" }));
             localStorage.setItem("tandrel:modelConfigValidated", "true");
             localStorage.setItem("tandrel:ruleOverrides", JSON.stringify({ newsletter: { enabled: true } }));`,
    args: [`${doh.origin}/resolve`],
    until: "!!document.querySelector('.accounts-screen')",
  });
  // The page's model client goes to the stand-in too.
  await s.exec(`window.__tandrel_model_endpoints__ = { anthropic: arguments[0], openai: arguments[0], ollama: arguments[0] }`, [model.origin]);
});

after(async () => {
  await s?.stop();
  await model?.close();
  await doh?.close();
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
