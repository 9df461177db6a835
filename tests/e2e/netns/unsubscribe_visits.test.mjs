// Unsubscribe pages actually visited, in the real window against a local
// Dovecot (as iCloud), inside a network namespace of the run's own
// (netns.sh): the pages sit on a "public" address there, so the core's
// address policy lets them through, and every visit is counted per list.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Session, button, click, openTabNamed, pageErrors, webProcessesUnder } from "../harness.mjs";
import { deliverMail, folderFiles, foldersHolding } from "../maildir.mjs";
import { accountInWindow, setUpKeeping, startLiveMail, stopLiveMail } from "../live_mail.mjs";
import { startUnsubscribePages } from "../../peers/unsubscribe_pages.mjs";

const SKIP = process.env.TANDREL_NETNS_SKIP || (process.env.TANDREL_NETNS_PUBLIC ? false : "not run inside netns.sh");
const PASSWORD = "abcd-efgh-ijkl-mnop";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let pages;
before(async () => {
  if (!SKIP) pages = await startUnsubscribePages(process.env.TANDREL_NETNS_PUBLIC);
});
after(() => pages?.close());

// One issue of a newsletter whose unsubscribe is its page (on http: the core
// posts one-click only to https, so every visit is the browser's). A list's
// has its List-Id; a sender's without one may go to a colleague too.
function issue({ list, n, to, date = new Date(), listId = true, colleague = false }) {
  const id = `<${list}-${n}@${list}.example>`;
  const raw = [
    `From: The ${list} letter <news@${list}.example>`,
    `To: ${colleague ? `colleague@corp.example, ${to}` : to}`,
    `Subject: The ${list} letter, issue ${n}`,
    `Date: ${date.toUTCString()}`,
    `Message-ID: ${id}`,
    ...(listId ? [`List-Id: The ${list} letter <${list}.lists.example>`] : []),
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

// Previews kept: the activity list holds the latest hundred items, the
// backlog every preview still to carry out, also those that fell off it.
async function previewCount(s) {
  const ids = new Set((await s.storedActivity()).filter((i) => i.previewed).map((i) => i.id));
  for (const k of (await s.pageStore("backlog")).keys()) if (k.startsWith("item ")) ids.add(k.slice(5));
  return ids.size;
}

// The account in Learning mode, then its mail arriving: each message previewed.
async function startAccount(name, email, mail) {
  const live = await startLiveMail({ email, password: PASSWORD, modelKey: `sk-ant-api03-${name}-key`, name });
  const s = live.session;
  await s.exec(`localStorage.setItem("tandrel:settings", arguments[0])`, [SETTINGS]);
  await accountInWindow(live, email).connectLearning(PASSWORD);
  for (const m of mail) deliverMail(live.maildir, m.raw);
  try {
    await s.waitFor(async () => (await previewCount(s)) === mail.length, 120000);
  } catch {
    const seen = await previewCount(s);
    await stopLiveMail(live);
    throw new Error(`${seen} of ${mail.length} messages previewed`);
  }
  return live;
}

// Two issues of each list, previewed by a Learning-mode account.
async function accountWithLists(name, email, lists) {
  const mail = lists.flatMap((list) => [1, 2].map((n) => issue({ list, n, to: email })));
  return { mail, live: await startAccount(name, email, mail) };
}

test("200 previews of one list are archived at go-live with one visit of its page", { skip: SKIP }, async () => {
  const EMAIL = "visits.golive@icloud.com";
  const COUNT = 200;
  const mail = Array.from({ length: COUNT }, (_, i) => issue({ list: "garden", n: i + 1, to: EMAIL, date: new Date(Date.now() - (COUNT - i) * 1000) }));
  const live = await startAccount("visits-golive", EMAIL, mail);
  try {
    const s = live.session;
    const w = accountInWindow(live, EMAIL);
    assert.equal(pages.hits("garden").length, 0, "a preview visits nothing");
    await click(s, button("Live", w.row));
    await s.waitFor(async () => (await w.text("[role=alertdialog]")).includes("About to enable Live Mode"));
    // Marking read is off: nothing is to be marked, and nothing is.
    assert.doesNotMatch(await w.text("[role=alertdialog]"), /to mark as read/);
    await click(s, button("Enable Live Mode", "//*[@role='alertdialog']"));
    const archived = await s.waitFor(() => folderFiles(live.maildir, "Archive").length === COUNT, 120000).then(() => true, () => false);
    await sleep(2000);
    assert.equal(pages.visits("garden"), 1, JSON.stringify(pages.hits("garden")));
    assert.equal(pages.confirms("garden"), 1);
    assert.ok(archived, `${folderFiles(live.maildir, "Archive").length} of ${COUNT} archived`);
    assert.deepEqual(folderFiles(live.maildir, "Archive").filter(seen), [], "marked read on the server");
    // The one unsubscribe is on record, though more than a list of activity came after it.
    assert.equal((await unsubscribeHistory(s)).length, 1);
    assert.deepEqual(await pageErrors(s), []);
  } finally {
    await stopLiveMail(live);
  }
});

// A maildir file whose flags hold Seen.
const seen = (file) => /:2,[A-Za-z]*S[A-Za-z]*$/.test(file);
const unsubscribeHistory = async (s) => JSON.parse((await s.exec(`return localStorage.getItem("tandrel:unsubscribedHistory")`)) ?? "[]");

// One issue of a sender's newsletter with no List-Id, to a colleague and the user.
const toColleague = ({ sender, n, to }) => issue({ list: sender, n, to, listId: false, colleague: true });

// The window's Subscriptions screen, scanned and run over every list it offers.
function subscriptionsIn(s) {
  const text = (selector) => s.exec(`return document.querySelector(arguments[0])?.textContent ?? ""`, [selector]);
  const clickWhere = (pattern, within) =>
    s.exec(
      `const b = [...document.querySelectorAll(arguments[1] + " button")].find((x) => new RegExp(arguments[0]).test(x.textContent.trim()) && !x.disabled);
       if (!b) return false; b.click(); return true;`,
      [pattern, within],
    );
  const openTab = (label) => openTabNamed(s, label);
  // A wait that fails says what the screen showed.
  const until = async (what, fn, ms) => {
    try {
      await s.waitFor(fn, ms);
    } catch {
      throw new Error(`${what}; the screen shows: ${await text('[aria-label="Subscriptions"]')}`);
    }
  };
  return {
    text,
    clickWhere,
    openTab,
    async scan(lists) {
      await openTab("Subscriptions");
      await s.waitFor(() => clickWhere("^Scan$", '[aria-label="Subscriptions"] [role="tablist"]'));
      await s.waitFor(() => clickWhere("^Start Scanning$", '[aria-label="Subscriptions"]'), 20000);
      const found = `${lists} subscription${lists === 1 ? "" : "s"} found.`;
      await until(`no ${found}`, async () => (await text('[aria-label="Subscriptions"]')).includes(found), 60000);
    },
    // Scans and starts the run over every list found.
    async leaveAll(lists) {
      await this.scan(lists);
      await this.unsubscribeAll(lists);
    },
    unsubscribeAll: (lists) => until(`no button for ${lists} lists`, () => clickWhere(`^Unsubscribe From ${lists} Lists?$`, '[aria-label="Subscriptions"]'), 10000),
    done: () => until("the run did not end as done", async () => /✓ Done/.test(await text('[aria-label="Subscriptions"]')), 240000),
  };
}

// The completed unsubscribes a list's pages saw: confirmations and one-click posts.
const completions = (list) => pages.hits(list).filter((r) => r.method === "POST" && (r.tail === "" || r.tail === "/confirm")).length;

test("after Subscriptions unsubscribed three lists, the Inbox Cleaner visits none of them again", { skip: SKIP }, async () => {
  const EMAIL = "visits.cleaner@icloud.com";
  const LISTS = ["herbs", "birds", "trains"];
  pages?.lists.set("birds", { redirect: true });
  pages?.lists.set("trains", { scripts: true, padKb: 512 });
  const { mail, live } = await accountWithLists("visits-cleaner", EMAIL, LISTS);
  try {
    const s = live.session;
    const sub = subscriptionsIn(s);
    await sub.leaveAll(LISTS.length);
    await sub.done();
    for (const list of LISTS) assert.deepEqual([pages.visits(list), completions(list)], [1, 1], `${list}: ${JSON.stringify(pages.hits(list))}`);
    const hitsNow = () => Object.fromEntries(LISTS.map((l) => [l, pages.hits(l).length]));
    const before = hitsNow();

    await sub.openTab("Inbox Cleaner");
    await s.waitFor(() => sub.clickWhere("^Scan Inbox$", '[aria-label="Inbox Cleaner"]'), 20000);
    // Should its plan offer the lists again, the run still must not visit them.
    await s.waitFor(() => sub.clickWhere(`^Clean ${mail.length} emails( \\+ \\d+ unsubs?)?$`, '[aria-label="Inbox Cleaner"]'), 60000);
    // Pages visited again make the clean slow: the visits say so first.
    await s.waitFor(async () => (await sub.text('[aria-label="Inbox Cleaner"]')).includes("Inbox cleaned"), 60000).catch(() => {
      throw new Error(`the clean did not end; visits before it ${JSON.stringify(before)}, now ${JSON.stringify(hitsNow())}`);
    });
    await sleep(2000);
    assert.deepEqual(hitsNow(), before);
    for (const m of mail) assert.notDeepEqual(foldersHolding(live.maildir, m.id), [""], m.id);
    assert.deepEqual(await pageErrors(s), []);
  } finally {
    await stopLiveMail(live);
  }
});

// Two senders' newsletters to the same colleague and the user: leaving the
// first on the Subscriptions screen leaves nothing of the second. The second
// is still offered there, the Inbox Cleaner visits its page and archives it
// rather than trashing it as left, and neither go-live nor live mail of
// either sender visits a page again.
test("a newsletter sent to a colleague too is its own sender's, through Subscriptions, the Inbox Cleaner, go-live and live mail", { skip: SKIP }, async () => {
  const EMAIL = "visits.colleague@icloud.com";
  const first = toColleague({ sender: "alpha", n: 1, to: EMAIL });
  const live = await startAccount("visits-colleague", EMAIL, [first]);
  try {
    const s = live.session;
    const w = accountInWindow(live, EMAIL);
    const sub = subscriptionsIn(s);
    await sub.leaveAll(1);
    await sub.done();
    assert.equal(pages.visits("alpha"), 1, JSON.stringify(pages.hits("alpha")));

    const second = toColleague({ sender: "beta", n: 1, to: EMAIL });
    deliverMail(live.maildir, second.raw);
    await s.waitFor(async () => (await previewCount(s)) === 2, 60000);
    // Offered still: the colleague's address says nothing of the second sender.
    await s.waitFor(() => sub.clickWhere("^Scan again$", '[aria-label="Subscriptions"]'), 10000);
    await sub.scan(1);

    await sub.openTab("Inbox Cleaner");
    await s.waitFor(() => sub.clickWhere("^Scan Inbox$", '[aria-label="Inbox Cleaner"]'), 20000);
    await s.waitFor(() => sub.clickWhere("^Clean \\d+ emails?( \\+ \\d+ unsubs?)?$", '[aria-label="Inbox Cleaner"]'), 60000);
    await s.waitFor(async () => (await sub.text('[aria-label="Inbox Cleaner"]')).includes("Inbox cleaned"), 60000);
    await s.waitFor(() => foldersHolding(live.maildir, second.id).join() === "Archive", 30000);
    await sleep(1500);
    assert.deepEqual([pages.visits("alpha"), pages.visits("beta")], [1, 1], JSON.stringify(pages.hits("beta")));

    await sub.openTab("Accounts");
    await click(s, button("Live", w.row));
    await s.waitFor(async () => (await w.text("[role=alertdialog]")).includes("About to enable Live Mode"));
    await click(s, button("Enable Live Mode", "//*[@role='alertdialog']"));
    await sleep(3000);
    assert.deepEqual([pages.visits("alpha"), pages.visits("beta")], [1, 1]);

    // Live mail of either sender: both left, no page visited again.
    const later = [toColleague({ sender: "alpha", n: 2, to: EMAIL }), toColleague({ sender: "beta", n: 2, to: EMAIL })];
    for (const m of later) deliverMail(live.maildir, m.raw);
    await s.waitFor(() => later.every((m) => foldersHolding(live.maildir, m.id).join() === "Archive"), 60000);
    await sleep(1500);
    assert.deepEqual([pages.visits("alpha"), pages.visits("beta")], [1, 1]);
    assert.deepEqual((await unsubscribeHistory(s)).map((h) => h.from).sort(), ["The alpha letter <news@alpha.example>", "The beta letter <news@beta.example>"]);
    assert.deepEqual(await pageErrors(s), []);
  } finally {
    await stopLiveMail(live);
  }
});

// A sender's issue kept on the setup's review ("Keep that, it's important":
// just these messages) is older than the Subscriptions scan reads: leaving
// the sender there trashes its newer issue and leaves the kept one.
test("an issue kept at setup, older than the Subscriptions scan, stays in the inbox when its sender is left", { skip: SKIP }, async () => {
  const EMAIL = "visits.kept@icloud.com";
  const MODEL_KEY = "sk-ant-api03-visits-kept-key";
  const live = await startLiveMail({ email: EMAIL, password: PASSWORD, modelKey: MODEL_KEY, name: "visits-kept", onboarded: false, modelChosen: true });
  const { session: s, maildir: box } = live;
  try {
    const DAY = 24 * 3600 * 1000;
    const kept = issue({ list: "fern", n: 1, to: EMAIL, date: new Date(Date.now() - 3 * DAY), listId: false });
    deliverMail(box, kept.raw, new Date(Date.now() - 3 * DAY));
    await setUpKeeping(live, { email: EMAIL, password: PASSWORD, modelKey: MODEL_KEY, keptText: "news@fern.example" });

    const fresh = issue({ list: "fern", n: 2, to: EMAIL, listId: false });
    deliverMail(box, fresh.raw);
    await s.waitFor(async () => (await s.storedActivity()).some((i) => i.previewed && String(i.subject).includes("issue 2")), 60000);
    const sub = subscriptionsIn(s);
    await sub.leaveAll(1);
    await sub.done();
    assert.equal(pages.visits("fern"), 1, JSON.stringify(pages.hits("fern")));
    await s.waitFor(() => foldersHolding(box, fresh.id).join() === "Deleted Messages", 30000).catch(() => {
      throw new Error(`the newer issue is in ${JSON.stringify(foldersHolding(box, fresh.id))}`);
    });
    assert.deepEqual(foldersHolding(box, kept.id), [""]);
    assert.deepEqual(await pageErrors(s), []);
  } finally {
    await stopLiveMail(live);
  }
});

// The program started again on the same profile, ready for go-live.
async function restart(live) {
  await live.session.stop();
  const s = (live.session = await Session.start(live.profile));
  await s.waitFor(() => s.exec(`return !!document.querySelector('.accounts-screen')`), 20000);
  await s.exec(`window.__tandrel_model_endpoints__ = { anthropic: arguments[0], openai: arguments[0], ollama: arguments[0] }`, [live.model.origin]);
  return s;
}

// Ways a Subscriptions run ends halfway; each answers the session to go on with.
const RUN_ENDS = [
  {
    how: "the program being killed",
    async end(live) {
      process.kill(live.session.pid, "SIGKILL");
      live.session.pid = undefined;
      return restart(live);
    },
  },
  {
    how: "its page's web process crashing",
    async end(live) {
      const s = live.session;
      const crashed = webProcessesUnder(s.pid);
      assert.ok(crashed.length > 0, "no web process under the program");
      // Not SIGSEGV: the script engine's fault handler takes a sent one as
      // not its own and carries on. An abort ends the process as a crash does.
      for (const p of crashed) process.kill(p, "SIGABRT");
      // The same program loads its page again, in a web process of its own.
      const reloaded = /stage=web_process window=settings status=ended reason=crashed recent=1 action=reload/;
      await s.waitFor(() => reloaded.test(s.log()), 20000).catch(() => {
        throw new Error(`no reload in the log; killed ${crashed}, now ${webProcessesUnder(s.pid)}`);
      });
      await s.waitFor(() => webProcessesUnder(s.pid).some((p) => !crashed.includes(p)), 20000);
      // The driver ends its session with the page's process, so the page is
      // seen again through a new one: the program quits and starts anew.
      process.kill(s.pid, 0);
      return restart(live);
    },
  },
];

for (const [i, { how, end }] of RUN_ENDS.entries()) {
  test(`a Subscriptions run ended after its second list by ${how}, then go-live, visits no page twice`, { skip: SKIP }, async () => {
    const EMAIL = `visits.ended${i}@icloud.com`;
    const LISTS = ["maps", "clocks", "kites", "stamps", "coins"].map((l) => `${l}${i}`);
    // Slow pages: the lists after the first two are still loading when the
    // run ends.
    for (const list of LISTS) pages?.lists.set(list, { delayMs: 3000 });
    const { mail, live } = await accountWithLists(`visits-ended${i}`, EMAIL, LISTS);
    try {
      const sub = subscriptionsIn(live.session);
      await sub.leaveAll(LISTS.length);
      // Ended as soon as the outcomes of two lists are stored.
      const outcomes = async (s) => (await s.storedActivity()).filter((i) => i.id.startsWith("scan_unsub_"));
      const listsEnded = async () => new Set((await outcomes(live.session)).map((i) => i.from)).size;
      await live.session.waitFor(async () => (await listsEnded()) >= 2, 120000);
      const stored = (await outcomes(live.session)).map((i) => i.id);
      const s = await end(live);
      const left = LISTS.filter((l) => completions(l) === 1);
      assert.ok(left.length >= 2, JSON.stringify(LISTS.map((l) => [l, completions(l)])));
      const hitsAtEnd = Object.fromEntries(LISTS.map((l) => [l, pages.hits(l).length]));
      const kept = new Set((await outcomes(s)).map((i) => i.id));
      assert.deepEqual(stored.filter((id) => !kept.has(id)), [], "outcomes stored before the end are kept");

      const w = accountInWindow(live, EMAIL);
      await click(s, button("Live", w.row));
      await s.waitFor(async () => (await w.text("[role=alertdialog]")).includes("About to enable Live Mode"));
      await click(s, button("Enable Live Mode", "//*[@role='alertdialog']"));
      // The visits tell what went wrong before a wait that ran out would.
      const archived = await s.waitFor(() => mail.every((m) => foldersHolding(live.maildir, m.id).join() === "Archive"), 120000).then(() => true, () => false);
      await sleep(3000);
      for (const list of LISTS) assert.ok(completions(list) <= 1, `${list} unsubscribed twice: ${JSON.stringify(pages.hits(list))}`);
      for (const list of left) assert.equal(pages.hits(list).length, hitsAtEnd[list], `${list} visited again after it was left`);
      assert.ok(archived, "every message archived");
      assert.deepEqual(await pageErrors(s), []);
    } finally {
      await stopLiveMail(live);
    }
  });
}

// Pages as real senders serve them: slow, redirecting, busy with scripts, large.
const KINDS = { slow: { delayMs: Number(process.env.TANDREL_SLOW_PAGE_MS ?? 2500) }, moved: { redirect: true }, busy: { scripts: true }, large: { padKb: 2048 }, all: { delayMs: 1500, redirect: true, scripts: true, padKb: 512 } };

test("Subscriptions runs of five lists with pages as real ones leave every list, the window alive", { skip: SKIP }, async () => {
  const EMAIL = "visits.rounds@icloud.com";
  const ROUNDS = Number(process.env.TANDREL_SUBSCRIPTION_ROUNDS ?? 1);
  const live = await startAccount("visits-rounds", EMAIL, []);
  try {
    const s = live.session;
    const sub = subscriptionsIn(s);
    for (let round = 1; round <= ROUNDS; round++) {
      const lists = Object.keys(KINDS).map((k) => `r${round}-${k}`);
      for (const list of lists) pages.lists.set(list, KINDS[list.slice(list.indexOf("-") + 1)]);
      const ids = new Set(lists.map((list) => issue({ list, n: 1, to: EMAIL })).map((m) => (deliverMail(live.maildir, m.raw), m.id)));
      await s.waitFor(async () => (await s.storedActivity()).filter((i) => ids.has(i.messageId)).length === ids.size, 60000);
      if (round > 1) await s.waitFor(() => sub.clickWhere("^Scan again$", '[aria-label="Subscriptions"]'), 10000);
      await sub.leaveAll(lists.length);
      await sub.done();
      // One load of each page and one confirmation: a page loaded again, even unconfirmed, is a second visit.
      for (const list of lists) assert.deepEqual([pages.visits(list), completions(list)], [1, 1], `round ${round}, ${list}: ${JSON.stringify(pages.hits(list))}`);
      assert.equal(await s.invoke("__test_pid"), s.pid);
    }
    assert.deepEqual(await pageErrors(s), []);
  } finally {
    await stopLiveMail(live);
  }
});

// --- An unsubscribe a kill or a second path meets -------------------------------
// Go-live killed while its replay's visit loads a page, and go-live begun
// while an Inbox Cleaner apply runs: the server's folders hold what the
// go-live confirmation promised, and the Unsubscribe History, Analytics and
// the account count the same unsubscribes.

// Three issues of each list, previewed by a Learning-mode account.
async function accountWithIssues(name, email, lists) {
  const mail = lists.flatMap((list) => [1, 2, 3].map((n) => issue({ list, n, to: email, date: new Date(Date.now() - (100 - n) * 1000) })));
  return { mail, live: await startAccount(name, email, mail) };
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
  const history = (await unsubscribeHistory(s)).length;
  const q = await s.invoke("query_analytics", { start: 0, end: Date.now() + 86_400_000, utcOffsets: [{ from: 0, minutes: 0 }] });
  const analytics = q.perAction.find((p) => p.action === "unsubscribed")?.count ?? 0;
  const account = Object.values(await s.storedMetrics()).reduce((n, m) => n + (m.unsubscribeCompleted ?? 0), 0);
  return { history, analytics, account };
}

const confirmed = (list) => pages.hits(list).filter((r) => r.method === "POST" && r.tail === "/confirm").length;

test("go-live killed while its replay's visit loads a page finishes the visit after the restart", { skip: SKIP }, async () => {
  const EMAIL = "races.kill@icloud.com";
  const LISTS = ["tulips", "ferns"];
  // The first list's page loads slowly: the kill comes while it does.
  pages.lists.set("tulips", { delayMs: 4000 });
  const { mail, live } = await accountWithIssues("races-kill", EMAIL, LISTS);
  try {
    const promised = await goLive(live, EMAIL);
    assert.match(promised, /6 to archive/);
    await live.session.waitFor(() => pages.hits("tulips").length > 0, 60000);
    process.kill(live.session.pid, "SIGKILL");
    live.session.pid = undefined;
    const s = await restart(live);
    // The replay goes on by itself: the cut visit is made once more, not
    // refused by the attempt it took before the kill.
    const archived = await s.waitFor(() => mail.every((m) => foldersHolding(live.maildir, m.id).join() === "Archive"), 90000).then(() => true, () => false);
    await sleep(1500);
    assert.ok(archived, JSON.stringify(mail.map((m) => [m.id, foldersHolding(live.maildir, m.id)])));
    assert.deepEqual(LISTS.map(confirmed), [1, 1], JSON.stringify(pages.hits("tulips")));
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
  const { mail, live } = await accountWithIssues("races-cleaner", EMAIL, LISTS);
  try {
    const s = live.session;
    const sub = subscriptionsIn(s);
    await sub.openTab("Inbox Cleaner");
    await s.waitFor(() => sub.clickWhere("^Scan Inbox$", '[aria-label="Inbox Cleaner"]'), 20000);
    await s.waitFor(() => sub.clickWhere("^Clean \\d+ emails?( \\+ \\d+ unsubs?)?$", '[aria-label="Inbox Cleaner"]'), 60000);
    // The apply's first visit is under way: go-live now.
    await s.waitFor(() => LISTS.some((l) => pages.hits(l).length > 0), 60000);
    await goLive(live, EMAIL);
    const archived = await s.waitFor(() => mail.every((m) => foldersHolding(live.maildir, m.id).join() === "Archive"), 90000).then(() => true, () => false);
    await s.waitFor(async () => (await previewCount(s)) === 0, 30000);
    await sleep(2000);
    assert.ok(archived, JSON.stringify(mail.map((m) => [m.id, foldersHolding(live.maildir, m.id)])));
    assert.deepEqual(LISTS.map(confirmed), [1, 1]);
    const activity = await s.storedActivity();
    for (const m of mail) assert.equal(activity.filter((i) => i.messageId === m.id).length, 1, `${m.id}: ${JSON.stringify(activity.filter((i) => i.messageId === m.id).map((i) => [i.id, i.action]))}`);
    assert.deepEqual(await unsubscribeCounts(s), { history: 2, analytics: 2, account: 2 });
    assert.deepEqual(await pageErrors(s), []);
  } finally {
    await stopLiveMail(live);
  }
});
