// The Accounts screen with many accounts at the window's default size: long
// and non-ASCII addresses, automatic replies on, every control inside the
// window; and a Reconnect that fails says so in its row.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Session, makeProfile, startKeyring } from "./harness.mjs";

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
const REAUTH = "needs.sign.in.again@gmail.test";
const LONG = "a.remarkably.long.local.part.for.layout.checks@subdomain.example-company.co.uk";
const NON_ASCII = "josé.müller-größe@bücher.example";

let keyring;
let profile;
let s;

function accountsFile() {
  const providers = ["icloud", "gmail", "outlook"];
  const list = [];
  for (let i = 0; i < 24; i++) {
    const provider = providers[i % 3];
    let email = `person${i}@${provider}.example`;
    if (i === 0) email = LONG;
    if (i === 1) email = NON_ASCII;
    if (i === 2) email = "ünïcödé.ădrëss.with.many.letters@exämple-domäin.test";
    if (i === 4) email = REAUTH;
    list.push({
      id: `acct-${i}`,
      provider: i === 4 ? "gmail" : provider,
      email,
      status: i === 4 ? "needs_reauth" : "connected",
      // The account waiting for a new sign-in starts no watcher, whose
      // failure (it has no secret here) would replace its status.
      enabled: i !== 4,
      mode: i % 2 ? "live" : "learning",
      autoReplyEnabled: i % 4 !== 3,
      sendScopeGranted: true,
    });
  }
  return list;
}

before(async () => {
  keyring = startKeyring("tandrel-e2e-layout-keyring-");
  profile = makeProfile();
  mkdirSync(profile.dataDir, { recursive: true, mode: 0o700 });
  writeFileSync(join(profile.dataDir, "accounts.json"), JSON.stringify(accountsFile()), { mode: 0o600 });
  Object.assign(profile.env, { DBUS_SESSION_BUS_ADDRESS: keyring.env.DBUS_SESSION_BUS_ADDRESS });
  s = await Session.start(profile);
  await s.reload({
    before: "localStorage.setItem('tandrel:onboardingComplete', 'true')",
    until: "document.querySelectorAll('.accounts-table tbody tr').length === 24",
  });
});

after(async () => {
  await s?.stop();
  keyring?.stop();
});

async function click(xpath) {
  const id = await s.waitFor(async () => {
    const r = await s.raw("POST", `/session/${s.id}/element`, { using: "xpath", value: xpath });
    return r[ELEMENT];
  });
  await s.raw("POST", `/session/${s.id}/element/${id}/click`, {});
}

test("24 accounts fit the default window: no sideways scroll, every button inside", async () => {
  const size = await s.exec("return [window.outerWidth, window.outerHeight, window.innerWidth]");
  assert.equal(size[0], 920, `window is ${size}`);
  const layout = await s.exec(`
    const inner = document.documentElement.clientWidth;
    const scrollers = [document.documentElement, ...document.querySelectorAll('*')]
      .filter((e) => {
        const style = getComputedStyle(e);
        // Clipped on purpose: hidden overflow, or text cut with an ellipsis.
        return e.clientWidth > 0 && e.scrollWidth > e.clientWidth + 1 && style.overflowX !== 'hidden' &&
               style.overflowX !== 'clip' && style.textOverflow !== 'ellipsis';
      })
      .map((e) => (e.className || e.tagName) + (e.cellIndex >= 0 ? '#' + e.cellIndex : '') + ' +' + (e.scrollWidth - e.clientWidth) + 'px');
    const outside = [...document.querySelectorAll('.accounts-table button, .accounts-table [role=switch]')]
      .map((b) => [b.textContent.trim(), b.getBoundingClientRect()])
      .filter(([, r]) => r.left < 0 || r.right > inner + 0.5)
      .map(([t, r]) => t + '@' + Math.round(r.left) + '..' + Math.round(r.right));
    const email = [...document.querySelectorAll('.accounts-table .account-cell__address')]
      .find((e) => e.textContent === arguments[0]);
    // Headers and ordinary addresses are whole at this size; only a long one is shortened.
    const clipped = [...document.querySelectorAll('.accounts-table th, .accounts-table .account-cell__address')]
      .filter((e) => (e.tagName === 'TH' || /^person[0-9]+@/.test(e.textContent)) && e.scrollWidth > e.clientWidth)
      .map((e) => e.textContent);
    return { inner, scrollers, outside, clipped, 
             emailTitle: email?.getAttribute('title') ?? null,
             emailClipped: email ? email.scrollWidth > email.clientWidth : null,
             emailOneLine: email ? email.getBoundingClientRect().height < 2 * parseFloat(getComputedStyle(email).fontSize) : null };
  `, [LONG]);
  await s.screenshot("accounts-24-default-size");
  assert.deepEqual(layout.scrollers, [], "elements that scroll sideways");
  assert.deepEqual(layout.outside, [], "buttons outside the window");
  assert.deepEqual(layout.clipped, [], "headers and ordinary addresses cut short");
  assert.equal(layout.emailTitle, LONG, "the whole address on hover");
  assert.equal(layout.emailClipped, true, "a long address is shortened");
  assert.equal(layout.emailOneLine, true, "a long address stays on one line");
});

test("at 800 x 600 ordinary addresses are whole, on at most two lines, and nothing scrolls sideways", async () => {
  await s.invoke("__test_resize", { width: 800, height: 600 });
  try {
    await s.waitFor(async () => (await s.exec("return innerWidth")) === 800);
    const layout = await s.exec(`
      const inner = document.documentElement.clientWidth;
      const sideways = [document.documentElement, ...document.querySelectorAll('.accounts-screen *')]
        .filter((e) => e.clientWidth > 0 && e.scrollWidth > e.clientWidth + 1 && !['hidden', 'clip'].includes(getComputedStyle(e).overflowX) &&
                       getComputedStyle(e).textOverflow !== 'ellipsis' && !e.classList.contains('account-cell__address-text'))
        .map((e) => (e.className || e.tagName) + ' +' + (e.scrollWidth - e.clientWidth) + 'px');
      const outside = [...document.querySelectorAll('.accounts-table button, .accounts-table [role=switch]')]
        .filter((b) => { const r = b.getBoundingClientRect(); return r.left < 0 || r.right > inner + 0.5; })
        .map((b) => b.textContent.trim());
      // An address is cut when its button or the lines inside it hold more than they show.
      const addresses = [...document.querySelectorAll('.accounts-table .account-cell__address')];
      const isCut = (b) => [b, ...b.querySelectorAll('*')].some((e) => e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1);
      const lineHeight = (e) => parseFloat(getComputedStyle(e).lineHeight) || 1.2 * parseFloat(getComputedStyle(e).fontSize);
      const cut = addresses.filter((b) => /^person[0-9]+@/.test(b.textContent) && isCut(b)).map((b) => b.textContent);
      const tall = addresses.filter((b) => b.getBoundingClientRect().height > 2.5 * lineHeight(b)).map((b) => b.textContent);
      const long = addresses.find((b) => b.textContent === arguments[0]);
      return { inner, sideways, outside, cut, tall, longCut: isCut(long) };
    `, [LONG]);
    await s.screenshot("accounts-24-800x600");
    assert.equal(layout.inner, 800);
    assert.deepEqual(layout.sideways, [], "elements that scroll sideways");
    assert.deepEqual(layout.outside, [], "buttons outside the window");
    assert.deepEqual(layout.cut, [], "ordinary addresses cut short");
    assert.deepEqual(layout.tall, [], "addresses over two lines");
    assert.equal(layout.longCut, true, "a long address is shortened");
  } finally {
    await s.invoke("__test_resize", { width: 920, height: 760 });
    await s.waitFor(async () => (await s.exec("return innerWidth")) === 920);
  }
});

test("a Reconnect that fails shows its error in the row, and a new dialog opens clean", async () => {
  const row = `//tr[.//*[normalize-space()=${JSON.stringify(REAUTH)}]]`;
  await click(`${row}//button[contains(normalize-space(), 'Reconnect')]`);
  // The user declines in the browser: the sign-in's own listener hears it.
  const url = await s.waitFor(() => readFileSync(profile.openLog, "utf8").trim().split("\n").filter(Boolean).pop(), 10000);
  const auth = new URL(url);
  const back = new URL(auth.searchParams.get("redirect_uri"));
  back.searchParams.set("error", "access_denied");
  back.searchParams.set("state", auth.searchParams.get("state"));
  await fetch(back).then((r) => r.text());

  const text = await s.waitFor(
    () => s.exec("return document.evaluate(arguments[0], document, null, 9, null).singleNodeValue?.querySelector('[role=alert]')?.textContent ?? null", [row]),
    15000,
  );
  assert.match(text, /denied/i);
  await s.screenshot("accounts-reconnect-failed");

  await click("//button[normalize-space()='+ Add Account']");
  await s.waitFor(() => s.exec("return !!document.querySelector('[role=dialog]')"));
  assert.equal(await s.exec("return document.querySelector('[role=dialog] [role=alert]')?.textContent ?? null"), null);
});
