// A refused write of the page's replay backlog in the real window, against a
// local Dovecot (as iCloud): the core's appends of the backlog's journal fail
// with EMFILE (the failing-open shim) while a learning account previews a
// newsletter; the preview is still owed after a normal stop and start, and
// going live carries it out once.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { EXE, Session, button, click, pageErrors } from "./harness.mjs";
import { deliverMail, foldersHolding } from "./maildir.mjs";
import { accountInWindow, gardenNewsletter, startLiveMail, stopLiveMail } from "./live_mail.mjs";

const EMAIL = "refused.backlog@icloud.com";
const PASSWORD = "abcd-efgh-ijkl-mnop";
const MODEL_KEY = "sk-ant-api03-refused-backlog-key";
const SHIM = join(dirname(EXE), "tests", "account_list", "libfailing_open_shim.so");
const EMFILE = 24;

let live;

before(async () => {
  assert.ok(existsSync(SHIM), `the failing-open shim is built (${SHIM})`);
  live = await startLiveMail({ email: EMAIL, password: PASSWORD, modelKey: MODEL_KEY, name: "refused-backlog", env: { LD_PRELOAD: SHIM } });
});

after(() => stopLiveMail(live));

const actionStarts = () => (readFileSync(join(live.profile.dataDir, "logs", "tandrel.log"), "utf8").match(/stage=action\.start /g) ?? []).length;
const backlogHolds = async (s, id) => [...(await s.pageStore("backlog")).values()].some((v) => Array.isArray(v) && v[1]?.messageId === id);

test("a preview whose backlog write the core refused is stored later, kept over a stop and start, and carried out once at go-live", async () => {
  let w = accountInWindow(live, EMAIL);
  await w.connectLearning(PASSWORD);

  // The next opens of the backlog's journal fail: as many as the core tries
  // one append, and one more.
  await live.session.invoke("__test_fail_opens", { suffix: "/page_backlog.jsonl", times: 4, errno: EMFILE });
  const id = "<refused-backlog-1@garden-weekly.example>";
  deliverMail(live.maildir, gardenNewsletter({ to: EMAIL, subject: "Garden digest refused", messageId: id }));
  await live.session.waitFor(async () => (await w.activity()).some((i) => i.messageId === id && i.previewed === true), 30000);
  // The user stops the program soon after.
  await new Promise((r) => setTimeout(r, 1200));
  assert.ok((await live.session.invoke("__test_fail_opens", {})) < 4, "the backlog's append was refused");
  await live.session.stop();
  live.session = await Session.start(live.profile);
  await live.session.exec(`window.__tandrel_model_endpoints__ = { anthropic: arguments[0], openai: arguments[0], ollama: arguments[0] }`, [live.model.origin]);
  w = accountInWindow(live, EMAIL);
  const s = live.session;
  await s.waitFor(() => s.exec("return !!document.querySelector('.accounts-screen')"), 20000);
  assert.ok(await backlogHolds(s, id), "the preview is still owed after the restart");

  const startsBefore = actionStarts();
  await s.waitFor(async () => (await s.exec(`return document.evaluate(arguments[0], document, null, 9, null).singleNodeValue?.textContent ?? ""`, [w.row])).includes("Connected"), 20000);
  await click(s, button("Live", w.row));
  await s.waitFor(async () => (await w.text("[role=alertdialog]")).includes("About to enable Live Mode"));
  assert.match(await w.text("[role=alertdialog]"), /Tandrel will execute 1 rule across 1 message \([^)]*\) in the background/);
  await click(s, button("Enable Live Mode", "//*[@role='alertdialog']") + "[not(@disabled)]");
  await s.waitFor(() => foldersHolding(live.maildir, id).join() === "Archive", 30000);
  await s.waitFor(async () => !(await backlogHolds(s, id)), 10000);
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(actionStarts() - startsBefore, 1, "carried out once");
  assert.deepEqual(await pageErrors(s), []);
});
