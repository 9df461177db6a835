// Going live after an Inbox Cleaner run in the real window, against a local
// Dovecot (as iCloud): the learning account previews newsletters, the
// Cleaner archives them on the server, and the go-live replay carries out
// only the preview the Cleaner left, says so before it starts, and the
// Analytics figures then match the server's folders.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { button, click, pageErrors } from "./harness.mjs";
import { deliverMail, folderFiles, foldersHolding } from "./maildir.mjs";
import { accountInWindow, gardenNewsletter, startLiveMail, stopLiveMail } from "./live_mail.mjs";

const EMAIL = "golive.user@icloud.com";
const PASSWORD = "abcd-efgh-ijkl-mnop";
const MODEL_KEY = "sk-ant-api03-golive-good-key";

let live;
let s;
let w;

before(async () => {
  live = await startLiveMail({ email: EMAIL, password: PASSWORD, modelKey: MODEL_KEY, name: "golive" });
  s = live.session;
  w = accountInWindow(live, EMAIL);
});

after(() => stopLiveMail(live));

const activity = () => w.activity();
const text = (selector) => w.text(selector);
const clickWhere = (pattern, within) =>
  s.exec(
    `const b = [...document.querySelectorAll(arguments[1] + " button")].find((x) => new RegExp(arguments[0]).test(x.textContent.trim()) && !x.disabled);
     if (!b) return false; b.click(); return true;`,
    [pattern, within],
  );
const openTab = (label) => w.openTab(label);
const actionStarts = () => (readFileSync(join(live.profile.dataDir, "logs", "tandrel.log"), "utf8").match(/stage=action\.start /g) ?? []).length;
const deliver = (n) => {
  const id = `<garden-live-${n}@garden-weekly.example>`;
  deliverMail(live.maildir, gardenNewsletter({ to: EMAIL, subject: `Garden digest ${n}`, messageId: id }));
  return id;
};

test("going live after the Inbox Cleaner moved the previewed mail moves only what is left", async () => {
  await w.connectLearning(PASSWORD);

  // Three previews, then the Cleaner archives all three on the server.
  const cleaned = [1, 2, 3].map(deliver);
  await s.waitFor(async () => (await activity()).filter((i) => i.previewed && i.action === "archived").length === 3, 30000);
  await openTab("Inbox Cleaner");
  await s.waitFor(() => clickWhere("^Scan Inbox$", '[aria-label="Inbox Cleaner"]'), 20000);
  await s.waitFor(() => clickWhere("^Clean 3 emails$", '[aria-label="Inbox Cleaner"]'), 30000);
  await s.waitFor(async () => (await text('[aria-label="Inbox Cleaner"]')).includes("Inbox cleaned"), 60000);
  for (const id of cleaned) assert.deepEqual(foldersHolding(live.maildir, id), ["Archive"]);

  // One more preview the Cleaner never saw.
  const left = deliver(4);
  await s.waitFor(async () => (await activity()).some((i) => i.previewed && i.subject === "Garden digest 4"), 30000);

  await openTab("Accounts");
  const startsBefore = actionStarts();
  await click(s, button("Live", w.row));
  const dialog = "//*[@role='alertdialog']";
  await s.waitFor(async () => (await text("[role=alertdialog]")).includes("About to enable Live Mode"));
  assert.match(await text("[role=alertdialog]"), /Tandrel will execute 1 rule across 1 message \(1 to archive[^)]*\) in the background/);
  await s.screenshot("go-live-confirm");
  await click(s, button("Enable Live Mode", dialog) + "[not(@disabled)]");
  await s.waitFor(() => foldersHolding(live.maildir, left).join() === "Archive", 30000);
  // The cleaned mail is listed as the Cleaner archived it, once each and no
  // longer as previews; the last one is done.
  await s.waitFor(async () => (await activity()).some((i) => !i.previewed && i.subject === "Garden digest 4" && i.action === "archived"), 10000);
  assert.deepEqual((await activity()).filter((i) => i.previewed), []);
  for (const n of [1, 2, 3]) assert.equal((await activity()).filter((i) => i.subject === `Garden digest ${n}`).length, 1);
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(actionStarts() - startsBefore, 1, "one move, for the message the Cleaner left");
  assert.deepEqual((await activity()).filter((i) => i.action === "error"), []);

  // Analytics counts what the server holds.
  await openTab("Analytics");
  await s.waitFor(async () => (await text('table[aria-label="By action"]')).includes("Archive"), 15000);
  const rows = await s.exec(
    `return [...document.querySelectorAll('table[aria-label="By action"] tbody tr')].map((tr) => [...tr.children].slice(0, 2).map((td) => td.textContent.trim()))`,
  );
  assert.deepEqual(rows.find(([label]) => label === "Archive"), ["Archive", String(folderFiles(live.maildir, "Archive").length)]);
  assert.equal(folderFiles(live.maildir, "Archive").length, 4);
  await s.screenshot("go-live-analytics");
  assert.deepEqual(await pageErrors(s), []);
});
