// An unsubscribe a kill or a second path meets, in the real window against a
// local Dovecot (as iCloud), with the lists' pages in the run's own network
// namespace (netns.sh): go-live killed while its replay's visit loads a page,
// and go-live begun while an Inbox Cleaner apply runs. After each the
// server's folders hold what the go-live confirmation promised, and the
// Unsubscribe History, Analytics and the account count the same unsubscribes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Session, button, click, openTabNamed, pageErrors } from "../harness.mjs";
import { deliverMail, foldersHolding } from "../maildir.mjs";
import { accountInWindow, startLiveMail, stopLiveMail } from "../live_mail.mjs";
import { startUnsubscribePages } from "../../peers/unsubscribe_pages.mjs";

const SKIP = process.env.TANDREL_NETNS_SKIP || (process.env.TANDREL_NETNS_PUBLIC ? false : "not run inside netns.sh");
const PASSWORD = "abcd-efgh-ijkl-mnop";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let pages;
before(async () => {
  if (!SKIP) pages = await startUnsubscribePages(process.env.TANDREL_NETNS_PUBLIC);
});
after(() => pages?.close());

function issue({ list, n, to }) {
  const id = `<${list}-${n}@${list}.example>`;
  const raw = [
    `From: The ${list} letter <news@${list}.example>`,
    `To: ${to}`,
    `Subject: The ${list} letter, issue ${n}`,
    `Date: ${new Date(Date.now() - (100 - n) * 1000).toUTCString()}`,
    `Message-ID: ${id}`,
    `List-Id: The ${list} letter <${list}.lists.example>`,
    `List-Unsubscribe: <${pages.url(list)}>`,
    "MIME-Version: 1.0",
    "Content-Type: text/plain; charset=utf-8",
    "",
    `This week in the ${list} letter: pruning roses and the best winter bulbs.`,
    "You receive this letter because you subscribed on our site.",
    "",
  ].join("\r\n");
  return { id, raw };
}

const SETTINGS = JSON.stringify({ autoUnsubscribeByDefault: true, postUnsubscribeAction: "archive", unsubscribeFailureAction: "leave" });

async function previewCount(s) {
  const ids = new Set((await s.storedActivity()).filter((i) => i.previewed).map((i) => i.id));
  for (const k of (await s.pageStore("backlog")).keys()) if (k.startsWith("item ")) ids.add(k.slice(5));
  return ids.size;
}

// A Learning-mode account whose mail of the lists is previewed, three issues each.
async function accountWithLists(name, email, lists) {
  const mail = lists.flatMap((list) => [1, 2, 3].map((n) => issue({ list, n, to: email })));
  const live = await startLiveMail({ email, password: PASSWORD, modelKey: `sk-ant-api03-${name}-key`, name });
  const s = live.session;
  await s.exec(`localStorage.setItem("tandrel:settings", arguments[0])`, [SETTINGS]);
  await accountInWindow(live, email).connectLearning(PASSWORD);
  for (const m of mail) deliverMail(live.maildir, m.raw);
  await s.waitFor(async () => (await previewCount(s)) === mail.length, 120000);
  return { mail, live };
}

async function goLive(live, email) {
  const s = live.session;
  const w = accountInWindow(live, email);
  await openTabNamed(s, "Accounts");
  await click(s, button("Live", w.row));
  await s.waitFor(async () => (await w.text("[role=alertdialog]")).includes("About to enable Live Mode"));
  const promised = await w.text("[role=alertdialog]");
  await click(s, button("Enable Live Mode", "//*[@role='alertdialog']"));
  return promised;
}

// The three counts of unsubscribes: the Unsubscribe History, Analytics' line and the account's counter.
async function unsubscribeCounts(s) {
  const history = JSON.parse((await s.exec(`return localStorage.getItem("tandrel:unsubscribedHistory")`)) ?? "[]").length;
  const q = await s.invoke("query_analytics", { start: 0, end: Date.now() + 86_400_000, utcOffsets: [{ from: 0, minutes: 0 }] });
  const analytics = q.perAction.find((p) => p.action === "unsubscribed")?.count ?? 0;
  const account = Object.values(await s.storedMetrics()).reduce((n, m) => n + (m.unsubscribeCompleted ?? 0), 0);
  return { history, analytics, account };
}

const confirms = (list) => pages.hits(list).filter((r) => r.method === "POST" && r.tail === "/confirm").length;

test("go-live killed while its replay's visit loads a page finishes the visit after the restart", { skip: SKIP }, async () => {
  const EMAIL = "races.kill@icloud.com";
  const LISTS = ["tulips", "ferns"];
  // The first list's page loads slowly: the kill comes while it does.
  pages.lists.set("tulips", { delayMs: 4000 });
  const { mail, live } = await accountWithLists("races-kill", EMAIL, LISTS);
  try {
    const promised = await goLive(live, EMAIL);
    assert.match(promised, /6 to archive/);
    await live.session.waitFor(() => pages.hits("tulips").length > 0, 60000);
    process.kill(live.session.pid, "SIGKILL");
    live.session.pid = undefined;
    const s = (live.session = await Session.start(live.profile));
    await s.waitFor(() => s.exec(`return !!document.querySelector('.accounts-screen')`), 20000);
    await s.exec(`window.__tandrel_model_endpoints__ = { anthropic: arguments[0], openai: arguments[0], ollama: arguments[0] }`, [live.model.origin]);
    // The replay goes on by itself: the cut visit is made once more, not
    // refused by the attempt it took before the kill.
    const archived = await s.waitFor(() => mail.every((m) => foldersHolding(live.maildir, m.id).join() === "Archive"), 90000).then(() => true, () => false);
    await sleep(1500);
    assert.ok(archived, JSON.stringify(mail.map((m) => [m.id, foldersHolding(live.maildir, m.id)])));
    assert.deepEqual(LISTS.map(confirms), [1, 1], JSON.stringify(pages.hits("tulips")));
    const skipped = (await s.storedActivity()).filter((i) => i.unsubscribeSkippedReason && i.action === "allowed");
    assert.deepEqual(skipped, []);
    assert.deepEqual(await unsubscribeCounts(s), { history: 2, analytics: 2, account: 2 });
    assert.deepEqual(await pageErrors(s), []);
  } finally {
    await stopLiveMail(live);
  }
});

test("go-live begun while an Inbox Cleaner apply runs gives each message one record and each list one visit", { skip: SKIP }, async () => {
  const EMAIL = "races.cleaner@icloud.com";
  const LISTS = ["poppies", "mosses"];
  for (const list of LISTS) pages.lists.set(list, { delayMs: 2500 });
  const { mail, live } = await accountWithLists("races-cleaner", EMAIL, LISTS);
  try {
    const s = live.session;
    const clickWhere = (pattern, within) =>
      s.exec(
        `const b = [...document.querySelectorAll(arguments[1] + " button")].find((x) => new RegExp(arguments[0]).test(x.textContent.trim()) && !x.disabled);
         if (!b) return false; b.click(); return true;`,
        [pattern, within],
      );
    await openTabNamed(s, "Inbox Cleaner");
    await s.waitFor(() => clickWhere("^Scan Inbox$", '[aria-label="Inbox Cleaner"]'), 20000);
    await s.waitFor(() => clickWhere("^Clean \\d+ emails?( \\+ \\d+ unsubs?)?$", '[aria-label="Inbox Cleaner"]'), 60000);
    // The apply's first visit is under way: go-live now.
    await s.waitFor(() => LISTS.some((l) => pages.hits(l).length > 0), 60000);
    await goLive(live, EMAIL);
    const archived = await s.waitFor(() => mail.every((m) => foldersHolding(live.maildir, m.id).join() === "Archive"), 90000).then(() => true, () => false);
    await s.waitFor(async () => (await previewCount(s)) === 0, 30000);
    await sleep(2000);
    assert.ok(archived, JSON.stringify(mail.map((m) => [m.id, foldersHolding(live.maildir, m.id)])));
    assert.deepEqual(LISTS.map(confirms), [1, 1]);
    const activity = await s.storedActivity();
    for (const m of mail) assert.equal(activity.filter((i) => i.messageId === m.id).length, 1, `${m.id}: ${JSON.stringify(activity.filter((i) => i.messageId === m.id).map((i) => [i.id, i.action]))}`);
    assert.deepEqual(await unsubscribeCounts(s), { history: 2, analytics: 2, account: 2 });
    assert.deepEqual(await pageErrors(s), []);
  } finally {
    await stopLiveMail(live);
  }
});
