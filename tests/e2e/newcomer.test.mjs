// What a new user meets first, in the real window against a local Dovecot
// (as iCloud), the real Secret Service and the model stand-in: the focus
// after every step of the wizard and after every dialog closes, pressed by
// keyboard and by mouse; a refused password read as a sentence; the first
// catch-up filed with connecting, not with a wake; a rule on a wildcard
// domain titled with its star; the Cleaner's list pill on one line; every
// screen at 800 x 600 with nothing cut; a briefing of an account still in
// Learning Mode; and the sidebar while the model cannot be reached.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { button, click, findElement, keyboardHelpers, pageErrors, pressKeys } from "./harness.mjs";
import { deliverMail } from "./maildir.mjs";
import { startLiveMail, stopLiveMail } from "./live_mail.mjs";

const EMAIL = "robin.newcomer@icloud.com";
const PASSWORD = "abcd-efgh-ijkl-mnop";

let live;
let s;

before(async () => {
  live = await startLiveMail({ email: EMAIL, password: PASSWORD, modelKey: "", name: "newcomer", onboarded: false });
  s = live.session;
  // Three issues of one newsletter (its unsubscribe link is a loopback
  // address the unsubscribe policy refuses) and a friend's message.
  const mails = [
    ...[1, 2, 3].map((i) => ["Weekly Paper <digest@paper.example>", `Weekly digest ${i}`, ["List-Id: Weekly Paper <weekly.paper.example>", "List-Unsubscribe: <https://127.0.0.1:9/unsubscribe?u=1>"]]),
    ["Ann <ann@friends.example>", "Lunch on Friday?", []],
  ];
  mails.forEach(([from, subject, extra], i) =>
    deliverMail(live.maildir, [`From: ${from}`, `To: ${EMAIL}`, `Subject: ${subject}`, `Date: ${new Date().toUTCString()}`, `Message-ID: <newcomer-${i}@example.com>`, ...extra, "", "Hello.", ""].join("\r\n")),
  );
});

after(() => stopLiveMail(live));

const wizard = "//*[@aria-labelledby='wizard-title']";
const dialog = "//*[@role='dialog']";
const screenOf = (label) => `//section[@aria-label=${JSON.stringify(label)}]`;
const sidebarTab = (label) => `//button[contains(@class,"tab-button")][.//span[normalize-space()=${JSON.stringify(label)}]]`;

// The focused element: its tag and words, and whether it sits in a dialog;
// null when the focus is on the page's body; the keyboard's way to press a
// control: focus it, press Enter.
const { focused, focusSettles, pressWithKeyboard } = keyboardHelpers(() => s);
async function typeInto(xpath, text) {
  const id = await findElement(s, xpath);
  await s.raw("POST", `/session/${s.id}/element/${id}/clear`, {});
  await s.raw("POST", `/session/${s.id}/element/${id}/value`, { text });
}
const gone = (xpath) => s.waitFor(async () => !(await s.exec(`return !!document.evaluate(arguments[0], document, null, 9, null).singleNodeValue`, [xpath])), 20000);
const stepHeading = () => s.exec(`return document.querySelector(".wizard .wizard-step h2")?.textContent ?? null`);

test("each wizard step keeps the focus on its heading, and a refused password reads as a sentence", async () => {
  await findElement(s, button("No thanks"), 20000);
  await click(s, button("No thanks"));
  await gone("//*[@id='analytics-question-title']");

  await click(s, button("iCloud", wizard));
  await typeInto(`${wizard}//input[@aria-label="iCloud email"]`, EMAIL);
  await typeInto(`${wizard}//input[@aria-label="App-specific password"]`, "wrong-pass-word-here");
  await click(s, button("Connect iCloud", wizard));
  const alert = await s.waitFor(() => s.exec(`return document.querySelector(".wizard [role=alert]")?.textContent ?? null`), 20000);
  assert.equal(alert, "iCloud didn't accept this email address and app-specific password. Check both and try again. Your regular Apple ID password won't work here.");
  await s.screenshot("newcomer-wizard-refused-password");
  const kept = await s.exec(`return (window.__tandrel_diagnostics_store__?.entries ?? []).filter((e) => e.title === "Connection failed (icloud)").map((e) => e.detail)`);
  assert.equal(kept.length, 1);
  assert.match(kept[0], /^Login failed: NO /);

  // Connected, the form folds away and takes its button with it.
  await typeInto(`${wizard}//input[@aria-label="App-specific password"]`, PASSWORD);
  await click(s, button("Connect iCloud", wizard));
  await s.waitFor(async () => (await s.exec(`return document.querySelector(".wizard .wizard-step")?.textContent ?? ""`)).includes(EMAIL), 20000);
  await focusSettles({ tag: "H2", text: "Connect an email account", inDialog: true }, "after the account connected");

  await s.waitFor(() => s.exec(`return [...document.querySelectorAll(".wizard button")].some((b) => b.textContent.trim() === "Continue →" && !b.disabled)`));
  await pressWithKeyboard(button("Continue →", wizard));
  await s.waitFor(async () => (await stepHeading()) === "Import your contacts");
  await focusSettles({ tag: "H2", text: "Import your contacts" }, "after Continue on the account step");

  await click(s, button("Skip for Now →", wizard));
  await s.waitFor(async () => (await stepHeading()) === "Choose an AI model");
  await focusSettles({ tag: "H2", text: "Choose an AI model" }, "after Skip for Now on the contacts step");

  await typeInto(`${wizard}//label[.//span[normalize-space()="API Key"]]//input`, "sk-ant-api03-newcomer-key");
  await pressWithKeyboard(button("Continue →", wizard));
  await s.waitFor(async () => (await stepHeading()) === "Set up your filters", 20000);
  await focusSettles({ tag: "H2", text: "Set up your filters" }, "after the model step validated");

  await pressWithKeyboard(button("← Back", wizard));
  await s.waitFor(async () => (await stepHeading()) === "Choose an AI model");
  await focusSettles({ tag: "BUTTON", text: "← Back" }, "after Back, which stays where it was");
  await pressWithKeyboard(button("Continue →", wizard));
  await s.waitFor(async () => (await stepHeading()) === "Set up your filters", 20000);

  // The newsletter filter on, so the Inbox Cleaner has a list to plan for later.
  await click(s, `${wizard}//button[@role="switch"][@aria-label="Newsletter"][@aria-checked="false"]`);
  await s.waitFor(() => s.exec(`return document.querySelector('.wizard [role=switch][aria-label="Newsletter"]')?.getAttribute("aria-checked") === "true"`));
  await pressWithKeyboard(button("Continue →", wizard));
  await s.waitFor(() => s.exec(`return !!document.querySelector(".wizard-step--review")`));
  await focusSettles({ text: "See what I'd do with your mail", inDialog: true }, "after Continue on the filters step");
  const finish = await s.waitFor(
    () => s.exec(`return ["Finish setup", "Skip and finish setup"].find((l) => [...document.querySelectorAll(".wizard button")].some((b) => b.textContent.trim() === l && !b.disabled)) ?? null`),
    30000,
  );
  await s.screenshot("newcomer-wizard-review");
  await pressWithKeyboard(button(finish, wizard));
  await gone(wizard);

  // The prompt opened over a wizard that is gone: Escape leaves the focus
  // on the heading of the screen behind.
  await findElement(s, `${dialog}[.//*[normalize-space()="Tandrel is working for you"]]`, 20000);
  await focusSettles({ inDialog: true }, "in the go-live prompt");
  await pressKeys(s, "Escape");
  await gone(dialog);
  await focusSettles({ tag: "H1", text: "Email Accounts", inDialog: false }, "after Escape on the go-live prompt");
});

test("the Add Account dialog gives the focus back to its button, after Escape and after connecting", async () => {
  const add = button("+ Add Account", screenOf("Accounts"));
  await pressWithKeyboard(add);
  await findElement(s, dialog);
  await focusSettles({ inDialog: true }, "in the Add Account dialog");
  await pressKeys(s, "Escape");
  await gone(dialog);
  await focusSettles({ tag: "BUTTON", text: "+ Add Account" }, "after Escape on Add Account");

  await click(s, add);
  await click(s, button("iCloud", dialog));
  await typeInto(`${dialog}//input[@placeholder='you@icloud.com']`, EMAIL);
  await typeInto(`${dialog}//input[@placeholder='App-specific password (xxxx-xxxx-xxxx-xxxx)']`, PASSWORD);
  await click(s, button("Connect iCloud", dialog));
  await gone(dialog);
  await focusSettles({ tag: "BUTTON", text: "+ Add Account", inDialog: false }, "after the account connected");

  // Connecting is not waking: the account's catch-ups are filed with its connection.
  const catchups = await s.waitFor(async () => {
    const list = await s.exec(`return (window.__tandrel_diagnostics_store__?.entries ?? []).filter((e) => e.title.startsWith("Catch-up")).map((e) => [e.kind, e.title])`);
    return list.length > 0 ? list : null;
  }, 20000);
  assert.deepEqual([...new Set(catchups.map(([kind]) => kind))], ["connectivity"], JSON.stringify(catchups));
});

test("Create rule gives the focus back to + Add Rule after Escape and after Add Rule; a wildcard domain keeps its star in the title", async () => {
  await click(s, sidebarTab("Rules"));
  const add = button("+ Add Rule", "//section[contains(@class,'rules-screen')]");
  await pressWithKeyboard(add);
  await focusSettles({ tag: "TEXTAREA", inDialog: true }, "in Create rule");
  await pressKeys(s, "Escape");
  await gone(dialog);
  await focusSettles({ tag: "BUTTON", text: "+ Add Rule" }, "after Escape on Create rule");

  await click(s, add);
  await typeInto(`${dialog}//textarea[@aria-label="Rule description"]`, "Trash emails from *.mail.com");
  await click(s, button("Add Rule", dialog));
  await gone(dialog);
  await focusSettles({ tag: "BUTTON", text: "+ Add Rule" }, "after Add Rule");
  const title = await s.waitFor(
    () => s.exec(`return [...document.querySelectorAll(".rule-card__title")].map((e) => e.textContent).find((t) => t.includes("mail.com")) ?? null`),
    20000,
  );
  assert.equal(title, "Trash emails from *.mail.com");
});

test("the Subscriptions Explain dialog gives the focus back to its Explain button", async () => {
  await click(s, sidebarTab("Subscriptions"));
  await s.waitFor(() =>
    s.exec(`const b = [...document.querySelectorAll('[aria-label="Subscriptions"] [role="tablist"] button')].find((x) => x.textContent.trim() === "Scan");
            if (!b) return false; b.click(); return true;`),
  );
  assert.match(await s.waitFor(() => s.exec(`return document.querySelector('[aria-label="Subscriptions"]')?.textContent.match(/Finds mailing list senders from the past [^.]*\\./)?.[0] ?? null`)), /past 1 day\.$/);
  await click(s, button("Start Scanning", screenOf("Subscriptions")));
  await s.waitFor(async () => (await s.exec(`return document.querySelector('[aria-label="Subscriptions"]')?.textContent ?? ""`)).includes("1 subscription found."), 30000);
  const explain = button("Explain", "//*[@aria-label='Auto-unsubscribe']");
  await click(s, explain);
  await findElement(s, dialog);
  assert.equal(await s.exec(`return document.querySelector('[role="dialog"] dt')?.textContent`), "Emails in past 1 day");
  await pressKeys(s, "Escape");
  await gone(dialog);
  await focusSettles({ tag: "BUTTON", text: "Explain", inDialog: false }, "after Escape on Explain");
  await click(s, button("Scan Again", screenOf("Subscriptions")));
});

test("the Inbox Cleaner's list pill stays on one line at the default size", async () => {
  await click(s, sidebarTab("Inbox Cleaner"));
  await s.waitFor(() =>
    s.exec(`const b = [...document.querySelectorAll('[aria-label="Inbox Cleaner"] button')].find((x) => x.textContent.trim() === "Scan Inbox" && !x.disabled);
            if (!b) return false; b.click(); return true;`),
    20000,
  );
  const pill = await s.waitFor(
    () =>
      s.exec(`const p = [...document.querySelectorAll(".scan-card .badge")].find((e) => /emails from this list$/.test(e.textContent));
              if (!p) return null;
              return { text: p.textContent, height: p.getBoundingClientRect().height, fontSize: parseFloat(getComputedStyle(p).fontSize), width: innerWidth };`),
    30000,
  );
  await s.screenshot("newcomer-cleaner-pill");
  assert.equal(pill.text, "3 emails from this list");
  assert.equal(pill.width, 920);
  assert.ok(pill.height < 2 * pill.fontSize, `the pill is ${pill.height}px high: ${JSON.stringify(pill)}`);
  assert.deepEqual(await pageErrors(s), []);
});

// What a screen cuts at the window's size: a box that holds more than it
// shows without an ellipsis saying so (scrolling sideways included), and a
// control or header reaching past the window's right edge.
const cutAtThisSize = () =>
  s.exec(`const W = document.documentElement.clientWidth;
          const name = (e) => (typeof e.className === "string" && e.className ? "." + e.className.trim().split(/\\s+/)[0] : e.tagName) + ' "' + (e.textContent || "").replace(/\\s+/g, " ").trim().slice(0, 40) + '"';
          const found = [];
          for (const e of document.querySelectorAll(".app-main, .app-main *, .app-sidebar *")) {
            if (e.closest("[hidden]") || e.getClientRects().length === 0) continue;
            const r = e.getBoundingClientRect();
            if (r.width < 2 || r.height < 2) continue;
            const cs = getComputedStyle(e);
            if (cs.overflowX !== "visible" && e.scrollWidth > e.clientWidth + 1 && cs.textOverflow !== "ellipsis") found.push("holds more: " + name(e) + " +" + (e.scrollWidth - e.clientWidth) + "px");
            // A control or a cell whose words spill out of it reads as cut.
            else if (e.matches("button, th, td, [role=switch]") && e.scrollWidth > e.clientWidth && cs.textOverflow !== "ellipsis") found.push("spills: " + name(e) + " +" + (e.scrollWidth - e.clientWidth) + "px");
            if (e.matches("button, th, td, h1, h2, h3, [role=switch]") && r.right > W + 0.5) found.push("past the edge: " + name(e));
          }
          return found;`);

test("at 800 x 600 no screen cuts its text or its controls", async () => {
  // Analytics draws its tables only over recorded actions.
  const [account] = await s.invoke("get_accounts");
  for (const [i, action] of ["archive", "trash", "unsubscribe"].entries())
    await s.invoke("record_analytics_event", { id: `newcomer-${i}`, ts: Date.now() - 60_000, accountId: account.id, action, matchedRuleId: null, category: "newsletter", confidence: 90, activityItemId: null, previewed: false });
  await s.invoke("__test_resize", { width: 800, height: 600 });
  try {
    await s.waitFor(async () => (await s.exec("return innerWidth")) === 800);
    const labels = await s.exec(`return [...document.querySelectorAll(".app-sidebar .tab-button")].map((b) => b.querySelector(".tab-button__label")?.textContent ?? b.textContent.replace("?", "").trim())`);
    assert.ok(labels.includes("Analytics") && labels.includes("Help"), JSON.stringify(labels));
    const cut = {};
    for (const [i, label] of labels.entries()) {
      await s.exec(`document.querySelectorAll(".app-sidebar .tab-button")[arguments[0]].click()`, [i]);
      // A screen is drawn once it loaded; then its data settles.
      await s.waitFor(() => s.exec(`return document.querySelectorAll(".app-sidebar .tab-button")[arguments[0]].getAttribute("aria-current") === "page" && !document.querySelector(".app-content .screen-loading")`, [i]), 20000);
      await new Promise((r) => setTimeout(r, 700));
      const shot = `newcomer-800x600-${label.toLowerCase().replace(/[^a-z]+/g, "-")}`;
      await s.screenshot(shot);
      // A long screen is looked at again at its foot.
      if (await s.exec(`const c = [...document.querySelectorAll(".app-content .screen")].find((e) => !e.closest("[hidden]") && e.getClientRects().length > 0); if (!c || c.scrollHeight <= c.clientHeight + 1) return false; c.scrollTop = c.scrollHeight; return true;`)) {
        await new Promise((r) => setTimeout(r, 200));
        await s.screenshot(`${shot}-foot`);
      }
      const found = await cutAtThisSize();
      if (found.length > 0) cut[label] = found;
    }
    assert.deepEqual(cut, {}, "what each screen cuts at 800 x 600");
  } finally {
    await s.invoke("__test_resize", { width: 920, height: 760 });
    await s.waitFor(async () => (await s.exec("return innerWidth")) === 920);
  }
});

test("leaving an account's Details and a rerun wizard gives the focus back to the control that opened them", async () => {
  await click(s, sidebarTab("Accounts"));
  const details = button("Details", screenOf("Accounts"));
  await pressWithKeyboard(details);
  await findElement(s, button("← Back to accounts"));
  await focusSettles({ tag: "H2", text: EMAIL }, "on opening an account's Details");
  await pressKeys(s, "Escape");
  await focusSettles({ tag: "BUTTON", text: "Details", inDialog: false }, "after Escape on an account's Details");
  await click(s, details);
  await click(s, button("← Back to accounts"));
  await focusSettles({ tag: "BUTTON", text: "Details", inDialog: false }, "after Back to accounts");

  await click(s, "//nav[@aria-label='Main']//button[contains(@class,'help-button')]");
  // Help may put the focus on its search a moment after it opens; a key
  // pressed before then goes to the search instead of the button.
  await new Promise((r) => setTimeout(r, 300));
  await pressWithKeyboard(button("Rerun Setup Wizard"));
  await findElement(s, "//*[@role='alertdialog']");
  await pressWithKeyboard(button("Rerun wizard", "//*[@role='alertdialog']"));
  await findElement(s, wizard, 20000);
  await focusSettles({ inDialog: true }, "in the rerun wizard");
  await pressKeys(s, "Escape");
  await gone(wizard);
  await focusSettles({ tag: "BUTTON", text: "Rerun Setup Wizard", inDialog: false }, "after Escape on the rerun wizard");
});

test("a briefing of an account in Learning Mode says the account is not in it yet instead of calling the period quiet", async () => {
  await click(s, sidebarTab("Briefings"));
  await click(s, "//*[@aria-label='Create Morning briefing']");
  await click(s, "//*[@aria-label='Generate briefing now for Morning at 7:30 AM']");
  const note = await s.waitFor(() => s.exec(`return document.querySelector(".briefing__coverage")?.textContent ?? null`), 20000);
  assert.equal(note, `Not in this briefing yet: ${EMAIL} is in Learning Mode, so Tandrel only previews its mail and leaves it out of briefings until you switch it to Live.`);
  const briefing = await s.exec(`return document.querySelector(".briefing").textContent`);
  assert.doesNotMatch(briefing, /genuinely quiet|Nothing needs you or is still waiting|Nothing needed you in this window/);
  await s.screenshot("newcomer-briefing-learning-account");
});

test("while the model cannot be reached the sidebar says what is not happening, not Watching and Fully Private", async () => {
  // A local model, as a newcomer who keeps mail on the machine chooses.
  await s.reload({
    before: `localStorage.setItem("tandrel:modelConfig", JSON.stringify({ provider: "ollama", model: "llama3.2" }))`,
    until: "!!document.querySelector('.status-pill')",
  });
  const sidebar = () => s.exec(`return { pill: document.querySelector(".status-pill")?.textContent.trim() ?? null, privacy: document.querySelector(".private-badge")?.textContent.trim() ?? null }`);
  await s.waitFor(async () => (await sidebar()).pill === "Watching", 20000);
  assert.equal((await sidebar()).privacy, "🔒 Fully Private");

  // Nothing listens on this loopback port: every attempt is refused.
  await s.exec(`window.__tandrel_model_endpoints__ = { anthropic: "http://127.0.0.1:9", openai: "http://127.0.0.1:9", ollama: "http://127.0.0.1:9" }`);
  deliverMail(live.maildir, [`From: Garden Weekly <editor@garden-weekly.example>`, `To: ${EMAIL}`, "Subject: While the model is down", `Date: ${new Date().toUTCString()}`, "Message-ID: <newcomer-outage@example.com>", "", "Hello.", ""].join("\r\n"));
  await s.waitFor(async () => (await sidebar()).pill === "Not classifying: model unreachable", 60000);
  assert.deepEqual(await sidebar(), { pill: "Not classifying: model unreachable", privacy: null });
  await s.screenshot("newcomer-sidebar-model-unreachable");
  // Dismiss hides the notice, not the problem; the focus goes to the screen.
  await click(s, "//*[contains(@class,'banner--danger')]//button[normalize-space()='Dismiss']");
  await s.waitFor(() => s.exec(`return document.querySelector(".banner--danger") === null`));
  assert.deepEqual(await sidebar(), { pill: "Not classifying: model unreachable", privacy: null });
  assert.equal(await s.exec(`return !!document.querySelector("main")?.contains(document.activeElement)`), true);
  assert.deepEqual(await pageErrors(s), []);
});
