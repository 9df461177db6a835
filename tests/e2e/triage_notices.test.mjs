// What the real window says when a check of the triage cannot be made: the
// domain block list asked through the core's resolver (the local DNS
// stand-in) tells listed, not listed and "could not be checked" apart in the
// trace, and a model that cannot be reached puts up the model banner until
// it answers again.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { button, click, typeInto } from "./harness.mjs";
import { deliverMail, foldersHolding } from "./maildir.mjs";
import { gardenNewsletter, startLiveMail } from "./live_mail.mjs";
import { startStandin } from "../peers/standin/harness.mjs";
import { standins } from "../peers/standin/standins.mjs";

const EMAIL = "notices.user@icloud.com";
const PASSWORD = "abcd-efgh-ijkl-mnop";
const MODEL_KEY = "sk-ant-api03-notices-good-key";

let live;
let s;
let model;

before(async () => {
  live = await startLiveMail({ email: EMAIL, password: PASSWORD, modelKey: MODEL_KEY, name: "notices" });
  ({ session: s, model } = live);
  live.dns.setAnswers({
    "listed.example.dbl.spamhaus.org": "127.0.1.2",
    "refused.example.dbl.spamhaus.org": "127.255.255.254",
  });
  await click(s, button("+ Add Account"));
  const dialog = "//*[@role='dialog']";
  await click(s, button("iCloud", dialog));
  await typeInto(s, `${dialog}//input[@placeholder='you@icloud.com']`, EMAIL);
  await typeInto(s, `${dialog}//input[@placeholder='App-specific password (xxxx-xxxx-xxxx-xxxx)']`, PASSWORD);
  await click(s, button("Connect iCloud", dialog));
  const row = `//tr[.//button[normalize-space()=${JSON.stringify(EMAIL)}]]`;
  await s.waitFor(async () => (await s.exec(`return document.evaluate(arguments[0], document, null, 9, null).singleNodeValue?.textContent ?? ""`, [row])).includes("Connected"), 20000);
  // A new account starts in learning mode: these tests need it live.
  await click(s, button("Live", row));
  await click(s, button("Enable Live Mode", "//*[@role='alertdialog']") + "[not(@disabled)]");
  await s.waitFor(async () => (await s.invoke("get_accounts"))[0].mode === "live", 10000);
  // The watcher is idling on the inbox before the first delivery.
  await new Promise((r) => setTimeout(r, 1500));
});

after(async () => {
  await s?.stop();
  await model?.close();
  await live?.dns?.close();
  live?.dovecot?.stop();
  live?.keyring?.stop();
});

const activity = () => s.storedActivity();
const itemOf = async (messageId) => (await activity()).find((i) => i.messageId === messageId);
const deliverFrom = (from, messageId, subject) => deliverMail(live.maildir, gardenNewsletter({ to: EMAIL, from, subject, messageId }));
const bannerText = () => s.exec(`return document.querySelector(".banner--danger[role='alert']")?.textContent ?? ""`);

test("the block-list step of the trace says listed, not listed or could not be checked", async () => {
  const cases = [
    ["Deals <deals@listed.example>", "<dbl-listed@listed.example>", "pass", 'Sender domain "listed.example" is listed in Spamhaus DBL → trashing'],
    ["Garden Weekly <editor@garden-weekly.example>", "<dbl-fine@garden-weekly.example>", "fail", 'Sender domain "garden-weekly.example" is not listed in Spamhaus DBL → continuing'],
    [
      "Shop <news@refused.example>",
      "<dbl-refused@refused.example>",
      "skip",
      'Sender domain "refused.example" could not be checked against Spamhaus DBL: the block list refused the query with 127.255.255.254 → continuing',
    ],
  ];
  for (const [from, messageId, result, detail] of cases) {
    deliverFrom(from, messageId, `Block list ${result}`);
    await s.waitFor(async () => !!(await itemOf(messageId)), 30000);
    const item = await itemOf(messageId);
    assert.deepEqual(item.debugTrace.steps[0], { label: "Spamhaus DBL check", result, detail }, from);
  }
  assert.equal((await itemOf("<dbl-listed@listed.example>")).action, "trashed");
  await s.waitFor(() => foldersHolding(live.maildir, "<dbl-listed@listed.example>").join() === "Deleted Messages", 10000);
  assert.equal((await itemOf("<dbl-refused@refused.example>")).action, "archived");
  // Every look-up went to the stand-in, by the list's own names.
  assert.ok(live.dns.queries.every((q) => q.name.endsWith(".dbl.spamhaus.org") && q.type === 1));
});

test("a model that cannot be reached puts up the banner until it answers again", async () => {
  const port = model.port;
  await model.close();
  model = null;
  // Newly announced mail only; the block list is not what is tested here.
  live.dns.setAnswers({});
  deliverFrom("Garden Weekly <editor@garden-weekly.example>", "<model-down@garden-weekly.example>", "While the model is down");
  await s.waitFor(async () => (await bannerText()).includes("Tandrel can't reach Anthropic"), 30000);
  assert.match(await bannerText(), /Tandrel can't reach Anthropic, so new email is left unclassified\. Filtering resumes as soon as Anthropic answers again\./);
  await s.waitFor(async () => !!(await itemOf("<model-down@garden-weekly.example>")), 30000);
  // Nothing was decided: the item says so, not "Allowed".
  const down = await itemOf("<model-down@garden-weekly.example>");
  assert.equal(down.action, "unclassified");
  assert.equal(down.debugTrace.steps.find((x) => x.label === "Classification")?.result, "fail");
  await s.screenshot("triage-model-unreachable");

  model = await startStandin({ ...standins.model(), port });
  model.setState({ answer: '{"category":"newsletter","confidence":95,"reasoning":"A weekly gardening digest"}' });
  deliverFrom("Garden Weekly <editor@garden-weekly.example>", "<model-back@garden-weekly.example>", "The model is back");
  await s.waitFor(async () => (await itemOf("<model-back@garden-weekly.example>"))?.action === "archived", 30000);
  assert.equal(await bannerText(), "");
  // The model answers again: the mail it left undecided, still in the inbox, is decided now.
  await s.waitFor(async () => (await itemOf("<model-down@garden-weekly.example>"))?.action === "archived", 60000);
  await s.waitFor(() => !foldersHolding(live.maildir, "<model-down@garden-weekly.example>").includes(""), 10000);
});
