// The keyboard's way through Help and a briefing in the real window, and the
// Unsubscribe History at 800 x 600 and 1600 x 1000: Escape on the feedback
// form gives the focus back to its button and no timer takes it to the
// search; Dismiss on a briefing item hands it to the next item; long
// senders and subjects wrap inside the window.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { button, findElement, keyboardHelpers, pageErrors, pressKeys } from "./harness.mjs";
import { startLiveMail, stopLiveMail } from "./live_mail.mjs";

const EMAIL = "sam.smallwindow@icloud.com";
const PASSWORD = "abcd-efgh-ijkl-mnop";
const LONG_SUBJECT = "Your-weekly-digest-of-everything-that-happened-in-the-garden-club-this-month-and-next-with-no-spaces-at-all";

let live;
let s;

// Two open actions of the account, for a briefing generated on the spot.
async function seedBriefing() {
  const account = await s.invoke("connect_icloud_account", { email: EMAIL, password: PASSWORD });
  for (const [i, who] of ["Ada", "Bo"].entries())
    await s.invoke("record_briefing_record", {
      record: {
        id: `small-${i}`, ts: Date.now() - (3 - i) * 3_600_000, accountId: account.id, from: `${who} <${who.toLowerCase()}@friends.example>`,
        subject: `Question ${i}`, disposition: "allowed", analysisSource: "model", schemaVersion: 2,
        needsAction: true, actionStatus: "open", actionSummary: `Answer ${who}`, importance: "normal",
      },
    });
  await s.invoke("create_briefing_schedule", { id: "small-morning", label: "Morning", hour: 7, minute: 30, enabled: true, trayStatusEnabled: false, desktopNotificationsEnabled: false });
  return account;
}

before(async () => {
  live = await startLiveMail({ email: EMAIL, password: PASSWORD, modelKey: "", name: "small-window" });
  s = live.session;
  const account = await seedBriefing();
  const history = [1, 2, 3].map((i) => ({
    id: `history-${i}`, accountId: account.id, seq: i, action: "unsubscribed", category: "newsletter", confidence: 90,
    timestamp: new Date(Date.now() - i * 86_400_000).toISOString(),
    from: `Garden Club Newsletter Team <newsletter-team-with-a-long-address-${i}@garden-club-of-the-north-east.example>`,
    to: EMAIL, subject: i === 1 ? LONG_SUBJECT : `Digest ${i}`,
  }));
  await s.reload({
    before: `localStorage.setItem("tandrel:unsubscribedHistory", ${JSON.stringify(JSON.stringify(history))})`,
    until: "!!document.querySelector('.app-sidebar .tab-button')",
  });
});

after(() => stopLiveMail(live));

const { focusSettles, pressWithKeyboard } = keyboardHelpers(() => s);
const sidebarTab = (label) => `//button[contains(@class,"tab-button")][.//span[normalize-space()=${JSON.stringify(label)}]]`;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function atSize(width, height, body) {
  await s.invoke("__test_resize", { width, height });
  try {
    await s.waitFor(async () => (await s.exec("return innerWidth")) === width);
    await sleep(300);
    await body();
  } finally {
    await s.invoke("__test_resize", { width: 920, height: 760 });
    await s.waitFor(async () => (await s.exec("return innerWidth")) === 920);
  }
}

// What the shown screen holds past its box or the window's right edge.
const sideways = () =>
  s.exec(`const W = document.documentElement.clientWidth;
          const name = (e) => (typeof e.className === "string" && e.className ? "." + e.className.trim().split(/\\s+/)[0] : e.tagName) + ' "' + (e.textContent || "").trim().slice(0, 30) + '"';
          return [document.documentElement, ...document.querySelectorAll(".app-main *")]
            .filter((e) => !e.closest("[hidden]") && e.getClientRects().length > 0)
            .filter((e) => (e.scrollWidth > e.clientWidth + 1 && !["hidden", "clip"].includes(getComputedStyle(e).overflowX) && getComputedStyle(e).textOverflow !== "ellipsis") ||
                           e.getBoundingClientRect().right > W + 0.5)
            .map(name);`);

test("Escape on the feedback form gives the focus back to Send Feedback, and it stays there", async () => {
  await pressWithKeyboard("//nav[@aria-label='Main']//button[contains(@class,'help-button')]");
  // Help puts the focus on its search a moment after it opens.
  await focusSettles({ tag: "INPUT" }, "on opening Help");
  await pressWithKeyboard(button("Send Feedback", "//section[@aria-label='Help']"));
  await findElement(s, "//*[@role='dialog']");
  await pressKeys(s, "Escape");
  await sleep(500);
  await focusSettles({ tag: "BUTTON", text: "Send Feedback" }, "after Escape on the feedback form");
  await s.screenshot("small-window-help-after-feedback");
});

test("Dismiss on a briefing item hands the focus to the next item", async () => {
  await pressWithKeyboard(sidebarTab("Briefings"));
  await pressWithKeyboard("//*[@aria-label='Generate briefing now for Morning at 7:30 AM']");
  await findElement(s, "//*[@aria-label='Mark \"Answer Bo\" from Bo as done']", 20000);
  const label = await s.exec(`return document.querySelector("[aria-label^='Choose a briefing run']")?.getAttribute("aria-label")`);
  assert.doesNotMatch(label, /No briefing yet/, "the picker names the briefing shown beneath it");
  await pressWithKeyboard(`(//*[contains(@class,'briefing-item')][.//*[normalize-space()='Answer Ada']]//button[normalize-space()='Dismiss'])[1]`);
  await focusSettles({ tag: "BUTTON", text: 'Mark "Answer Bo" from Bo as done' }, "after Dismiss on the first item");
  for (const [w, h] of [[800, 600], [1600, 1000]])
    await atSize(w, h, async () => {
      await s.screenshot(`small-window-briefing-${w}x${h}`);
      assert.deepEqual(await sideways(), [], `the briefing at ${w} x ${h}`);
    });
});

test("the Unsubscribe History keeps long senders and subjects inside the window", async () => {
  await pressWithKeyboard(sidebarTab("Subscriptions"));
  await pressWithKeyboard("//button[@role='tab'][normalize-space()='Unsubscribed']");
  await findElement(s, "//*[contains(@class,'subscriptions__entry')]");
  for (const [w, h] of [[800, 600], [1600, 1000]])
    await atSize(w, h, async () => {
      await s.screenshot(`small-window-unsubscribe-history-${w}x${h}`);
      assert.deepEqual(await sideways(), [], `the Unsubscribe History at ${w} x ${h}`);
      const subject = await s.exec(`const e = [...document.querySelectorAll(".subscriptions__entry span")].find((x) => x.textContent.includes(arguments[0]));
                                    const r = e.getBoundingClientRect(); return { right: r.right, width: document.documentElement.clientWidth };`, [LONG_SUBJECT]);
      assert.ok(subject.right <= subject.width, `the long subject ends at ${subject.right} of ${subject.width}`);
    });
  assert.deepEqual(await pageErrors(s), []);
});
