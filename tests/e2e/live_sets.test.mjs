// A burst of newsletters to a live account, whose moves go out in sets, with
// the program killed while the burst is half filed and started again on its
// profile: every message ends in the Archive once, the inbox empty; each
// message is listed at most once, and as archived only when the server holds
// it there; no message the journals mark handled lacks its record.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { Session, button, click } from "./harness.mjs";
import { deliverMail, folderFiles, foldersHolding } from "./maildir.mjs";
import { accountInWindow, gardenNewsletter, startLiveMail, stopLiveMail } from "./live_mail.mjs";

const EMAIL = "sets.user@icloud.com";
const PASSWORD = "abcd-efgh-ijkl-mnop";
const MODEL_KEY = "sk-ant-api03-sets-good-key";
const BURST = 40;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let live;
after(() => stopLiveMail(live));

const idOf = (i) => `<set-${i}@garden-weekly.example>`;

test("a burst killed while its moves are under way is filed once each and recorded truly after the restart", async () => {
  live = await startLiveMail({ email: EMAIL, password: PASSWORD, modelKey: MODEL_KEY, name: "sets" });
  const inWindow = accountInWindow(live, EMAIL);
  await inWindow.connectLearning(PASSWORD);
  let s = live.session;
  await click(s, button("Live", inWindow.row));
  await click(s, button("Enable Live Mode", "//*[@role='alertdialog']") + "[not(@disabled)]");
  await s.waitFor(async () => (await s.invoke("get_accounts"))[0].mode === "live", 10000);
  await sleep(1000);

  const deliver = (from, to) => {
    for (let i = from; i < to; i++) deliverMail(live.maildir, gardenNewsletter({ to: EMAIL, subject: `Digest ${i}`, messageId: idOf(i) }));
  };
  // The first half is being filed when the second arrives, and the kill
  // comes at once: the second half cannot all be filed by then.
  deliver(0, BURST / 2);
  await s.waitFor(() => folderFiles(live.maildir, "Archive").length >= 3, 30000);
  deliver(BURST / 2, BURST);
  process.kill(s.pid, "SIGKILL");
  s.driver.kill("SIGKILL");
  // A move the server already took still completes after the kill: what was
  // filed is counted once the Archive stops changing.
  let filedAtKill = -1;
  for (let same = 0; same < 5; ) {
    await sleep(200);
    const now = folderFiles(live.maildir, "Archive").length;
    same = now === filedAtKill ? same + 1 : 0;
    filedAtKill = now;
  }
  assert.ok(filedAtKill < BURST, `the whole burst was filed before the kill (${filedAtKill})`);

  s = live.session = await Session.start(live.profile);
  await s.exec(`window.__tandrel_model_endpoints__ = { anthropic: arguments[0], openai: arguments[0], ollama: arguments[0] }`, [live.model.origin]);
  await s.waitFor(() => folderFiles(live.maildir, "").length === 0, 60000);
  for (let i = 0; i < BURST; i++) assert.deepEqual(foldersHolding(live.maildir, idOf(i)), ["Archive"], `message ${i}`);

  const stored = async () => (await s.storedActivity()).filter((r) => typeof r.messageId === "string" && r.messageId.startsWith("<set-"));
  // Every message still in the inbox at the kill is recorded once decided.
  await s.waitFor(async () => new Set((await stored()).map((r) => r.messageId)).size >= BURST - filedAtKill, 30000);
  const records = await stored();
  const byMessage = new Map();
  for (const r of records) byMessage.set(r.messageId, [...(byMessage.get(r.messageId) ?? []), r.action]);
  for (const [id, actions] of byMessage) {
    assert.equal(actions.length, 1, `${id} listed ${actions.length} times`);
    assert.equal(actions[0], "archived", `${id} listed as ${actions[0]}`);
  }
  // Those the page decided after the restart are all listed; those filed
  // before the kill and not yet recorded stay unlisted, never listed wrongly.
  assert.ok(byMessage.size >= BURST - filedAtKill, `${byMessage.size} listed, ${BURST - filedAtKill} were still in the inbox`);
  const marks = [...(await s.pageStore("processed")).keys()];
  const uids = new Set(records.map((r) => `${r.uid}`));
  for (const k of marks.filter((k) => k.includes(" uid "))) assert.ok(uids.has(k.split(" ").pop()), `${k} marked handled without its record`);
});
