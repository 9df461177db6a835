// Diagnostics, dialogs and links with a live iCloud account on a local
// Dovecot: the Add Account dialog holds the keyboard and gives the focus
// back; a processed newsletter's Activity detail links to the iCloud Mail web
// client; six Shift-clicks on the status line show the Diagnostics tab with
// the records of the connection and the mail, which the keyboard searches.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { button, click, findElement, pageErrors, pressKeys, typeInto } from "./harness.mjs";
import { deliverMail } from "./maildir.mjs";
import { gardenNewsletter, startLiveMail, stopLiveMail } from "./live_mail.mjs";

const EMAIL = "diagnostics.user@icloud.com";
const PASSWORD = "qrst-uvwx-yzab-cdef";
const MODEL_KEY = "sk-ant-api03-diagnostics-e2e-key";
const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

let live;
let s;

before(async () => {
  live = await startLiveMail({ email: EMAIL, password: PASSWORD, modelKey: MODEL_KEY, name: "diagnostics" });
  s = live.session;
});

after(() => stopLiveMail(live));

const find = (xpath, timeoutMs) => findElement(s, xpath, timeoutMs);
const sidebarTab = (label) => `//button[contains(@class,"tab-button")][.//span[normalize-space()=${JSON.stringify(label)}]]`;
const dialog = "//*[@role='dialog']";
const accountRow = `//tr[.//button[normalize-space()=${JSON.stringify(EMAIL)}]]`;
const rowText = () => s.exec(`return document.evaluate(arguments[0], document, null, 9, null).singleNodeValue?.textContent ?? null`, [accountRow]);
const activity = () => s.storedActivity();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Where the focus is: "dialog", "page" (outside any dialog) or "none".
const focusIn = () =>
  s.exec(`const a = document.activeElement;
          if (!a || a === document.body) return "none";
          return a.closest('[role="dialog"]') ? "dialog" : "page";`);

test("the Add Account dialog holds the keyboard and gives the focus back on Escape", async (t) => {
  const probe = await s.invokeRaw("connect_icloud_account", {});
  if (!probe.ok && probe.error === "command connect_icloud_account not found") {
    t.skip("this build of the core has no account commands yet");
    return;
  }
  const opener = await find(button("+ Add Account"));
  await s.exec(`arguments[0].focus()`, [{ [ELEMENT]: opener }]);
  await pressKeys(s, "Enter");
  await find(dialog);
  assert.equal(await focusIn(), "dialog");
  for (let i = 0; i < 12; i++) {
    await pressKeys(s, i % 5 === 4 ? "Shift+Tab" : "Tab");
    assert.equal(await focusIn(), "dialog", `after ${i + 1} presses`);
  }
  assert.equal(await s.exec(`return !!document.querySelector(".app-sidebar").closest("[inert]")`), true);
  await s.screenshot("dialog-keyboard-focus");
  await pressKeys(s, "Escape");
  await s.waitFor(async () => !(await s.exec(`return !!document.querySelector('[role="dialog"]')`)));
  assert.equal(await s.exec(`return document.activeElement?.textContent.trim()`), "+ Add Account");
  assert.equal(await s.exec(`return document.querySelectorAll("[inert]").length`), 0);
});

test("a processed newsletter's detail opens the iCloud Mail web client", async () => {
  await click(s, button("+ Add Account"));
  await click(s, button("iCloud", dialog));
  await typeInto(s, `${dialog}//input[@placeholder='you@icloud.com']`, EMAIL);
  await typeInto(s, `${dialog}//input[@placeholder='App-specific password (xxxx-xxxx-xxxx-xxxx)']`, PASSWORD);
  await click(s, button("Connect iCloud", dialog));
  await s.waitFor(async () => (await rowText())?.includes("Connected"), 20000);
  await sleep(1500); // the watcher idles on the inbox
  const messageId = "<garden-diag@garden-weekly.example>";
  deliverMail(live.maildir, gardenNewsletter({ to: EMAIL, subject: "Bulbs to plant before the frost", messageId }));
  await s.waitFor(async () => (await activity()).some((i) => i.messageId === messageId && i.action === "archived"), 30000);

  await click(s, sidebarTab("Activity"));
  await click(s, `//li[contains(@class,"activity-row")][.//text()[contains(., "Bulbs to plant before the frost")]]//button`);
  const link = `${dialog}//button[normalize-space()='Open in iCloud Mail']`;
  await find(link);
  assert.equal(await s.exec(`return document.body.textContent.includes("Apple Mail")`), false);
  await s.screenshot("activity-icloud-link");
  await click(s, link);
  await s.waitFor(() => readFileSync(live.profile.openLog, "utf8").includes("https://www.icloud.com/mail/"));
  await pressKeys(s, "Escape");
  await s.waitFor(async () => !(await s.exec(`return !!document.querySelector('[role="dialog"]')`)));
});

test("six Shift-clicks show Diagnostics with the live account's records, searched from the keyboard", async () => {
  const pill = await find("//*[contains(@class,'status-pill')]");
  const clicks = [];
  for (let i = 0; i < 6; i++) clicks.push({ type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 });
  await s.raw("POST", `/session/${s.id}/actions`, {
    actions: [
      { type: "key", id: "keyboard", actions: [{ type: "keyDown", value: "\uE008" }, ...clicks.map(() => ({ type: "pause" })), { type: "keyUp", value: "\uE008" }] },
      {
        type: "pointer",
        id: "mouse",
        parameters: { pointerType: "mouse" },
        actions: [{ type: "pointerMove", origin: { [ELEMENT]: pill }, x: 0, y: 0 }, ...clicks, { type: "pause" }],
      },
    ],
  });
  await s.raw("DELETE", `/session/${s.id}/actions`);
  await find("//section[@aria-label='Diagnostics']//h1[normalize-space()='Diagnostics']");
  await find(sidebarTab("Diagnostics"));

  const titles = () => s.exec(`return [...document.querySelectorAll(".diagnostics__title")].map((e) => e.textContent)`);
  await s.waitFor(async () => (await titles()).includes("Account added (icloud)"), 10000);
  const all = await titles();
  assert.ok(all.includes("App launched"), all.join(" | "));
  assert.ok(all.some((t) => t.startsWith("Action ") || t.startsWith("Connection ")), all.join(" | "));
  // The account's chip carries its provider icon and its count.
  const chip = await s.exec(`const b = [...document.querySelectorAll('[aria-label="By Account"] button')].find((x) => x.textContent.startsWith(arguments[0]));
                             return b ? { text: b.textContent, icon: !!b.querySelector("img.provider-icon") } : null;`, [EMAIL]);
  assert.match(chip.text, /^diagnostics\.user@icloud\.com \(\d+\)$/);
  assert.equal(chip.icon, true);
  await s.screenshot("diagnostics-live-account");

  // Typing outside a field goes to the search; Escape clears it.
  await s.exec(`document.activeElement?.blur()`);
  await pressKeys(s, ..."added".split(""));
  const search = `//input[@placeholder='Search title, detail, account, kind, or status']`;
  assert.equal(await s.exec(`return document.evaluate(arguments[0], document, null, 9, null).singleNodeValue.value`, [search]), "added");
  const rows = () => s.exec(`return [...document.querySelectorAll(".diagnostics__row")].map((e) => e.textContent.toLowerCase())`);
  await s.waitFor(async () => {
    const r = await rows();
    return r.length > 0 && r.length < all.length && r.every((t) => t.includes("added"));
  });
  const shown = await s.exec(`return document.querySelector(".diagnostics__filters [role=status]").textContent`);
  assert.match(shown, /^\d+ of \d+ records shown$/);
  await s.screenshot("diagnostics-search");
  await pressKeys(s, "Escape");
  assert.equal(await s.exec(`return document.evaluate(arguments[0], document, null, 9, null).singleNodeValue.value`, [search]), "");

  await click(s, button("Hide Diagnostics"));
  await s.waitFor(async () => !(await s.exec(`return [...document.querySelectorAll(".tab-button")].some((b) => b.textContent.includes("Diagnostics"))`)));
  assert.equal(await s.exec(`return localStorage.getItem("tandrel:diagnosticsEnabled")`), "false");
  assert.deepEqual(await pageErrors(s), []);
});
