// Going live after an Inbox Cleaner scan was saved but never applied, in the
// real window against a local Dovecot (as iCloud): the replay archives the
// previewed newsletters, and the saved scan then offers nothing for them.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { button, click, pageErrors } from "./harness.mjs";
import { deliverMail, foldersHolding } from "./maildir.mjs";
import { accountInWindow, gardenNewsletter, startLiveMail, stopLiveMail } from "./live_mail.mjs";

const EMAIL = "savedscan.user@icloud.com";
const PASSWORD = "abcd-efgh-ijkl-mnop";
const MODEL_KEY = "sk-ant-api03-savedscan-good-key";
const CLEANER = '[aria-label="Inbox Cleaner"]';

let live;
let s;
let w;

before(async () => {
  live = await startLiveMail({ email: EMAIL, password: PASSWORD, modelKey: MODEL_KEY, name: "savedscan" });
  s = live.session;
  w = accountInWindow(live, EMAIL);
});

after(() => stopLiveMail(live));

const buttonsIn = (within) => s.exec(`return [...document.querySelectorAll(arguments[0] + " button")].filter((b) => !b.disabled).map((b) => b.textContent.trim())`, [within]);
const press = (label, within) =>
  s.exec(
    `const b = [...document.querySelectorAll(arguments[1] + " button")].find((x) => x.textContent.trim() === arguments[0] && !x.disabled);
     if (!b) return false; b.click(); return true;`,
    [label, within],
  );

test("a scan saved before going live offers nothing for the mail the replay handled", async () => {
  await w.connectLearning(PASSWORD);

  const ids = [1, 2, 3].map((n) => {
    const id = `<garden-saved-${n}@garden-weekly.example>`;
    deliverMail(live.maildir, gardenNewsletter({ to: EMAIL, subject: `Garden digest ${n}`, messageId: id }));
    return id;
  });
  await s.waitFor(async () => (await w.activity()).filter((i) => i.previewed && i.action === "archived").length === 3, 30000);

  // Scanned and saved, not applied.
  await w.openTab("Inbox Cleaner");
  await s.waitFor(() => press("Scan Inbox", CLEANER), 20000);
  await s.waitFor(async () => (await buttonsIn(CLEANER)).includes("Clean 3 emails"), 30000);

  await w.openTab("Accounts");
  await click(s, button("Live", w.row));
  await s.waitFor(async () => (await w.text("[role=alertdialog]")).includes("About to enable Live Mode"));
  await click(s, button("Enable Live Mode", "//*[@role='alertdialog']") + "[not(@disabled)]");
  await s.waitFor(() => ids.every((id) => foldersHolding(live.maildir, id).join() === "Archive"), 30000);

  // The plan still on screen follows at once; so does the saved scan,
  // reviewed again in a window started afresh.
  const offered = async () => (await buttonsIn(CLEANER)).filter((b) => /^Clean \d/.test(b));
  await w.openTab("Inbox Cleaner");
  await s.waitFor(async () => (await offered()).length === 0, 10000);
  await s.reload({ until: "!!document.querySelector('.accounts-screen')" });
  await w.openTab("Inbox Cleaner");
  await s.waitFor(async () => (await w.text(CLEANER)).includes("0 actionable messages found"), 20000);
  await s.waitFor(() => press("Review Last Scan", CLEANER), 20000);
  await s.waitFor(async () => (await buttonsIn(CLEANER)).includes("Scan again"), 20000);
  await s.screenshot("saved-scan-after-go-live");
  assert.deepEqual(await offered(), [], "nothing is offered for the replayed mail");
  assert.match(await w.text(CLEANER), /3 matched messages were handled since the scan; nothing is left to clean\./);
  for (const id of ids) assert.deepEqual(foldersHolding(live.maildir, id), ["Archive"]);
  assert.deepEqual((await w.activity()).filter((i) => i.action === "error"), []);
  assert.deepEqual(await pageErrors(s), []);
});
