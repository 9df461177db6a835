// The Analytics screen in the real window over an action log recorded
// through the page's own channel: previews stay out of the figures, and a
// removed account's events join the row of the account now holding its
// address.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Session, makeProfile, pageErrors, startKeyring } from "./harness.mjs";

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
const ACTIONS = ["archived", "trashed", "moved", "labeled", "unsubscribed", "allowed", "blocked", "label"];

let keyring;
let profile;
let s;

before(async () => {
  keyring = startKeyring("tandrel-e2e-analytics-keyring-");
  profile = makeProfile();
  mkdirSync(profile.dataDir, { recursive: true, mode: 0o700 });
  const accounts = [
    { id: "acct-now", provider: "icloud", email: "me@icloud.example", status: "connected", enabled: true, mode: "live" },
    { id: "acct-work", provider: "gmail", email: "work@gmail.example", status: "connected", enabled: true, mode: "learning" },
  ];
  writeFileSync(join(profile.dataDir, "accounts.json"), JSON.stringify(accounts), { mode: 0o600 });
  // The same address under an id of an account that was removed.
  writeFileSync(join(profile.dataDir, "account_aliases.json"), JSON.stringify({ "acct-old": "me@icloud.example" }), {
    mode: 0o600,
  });
  Object.assign(profile.env, { DBUS_SESSION_BUS_ADDRESS: keyring.env.DBUS_SESSION_BUS_ADDRESS });
  s = await Session.start(profile);
  await s.exec("window.__beforeReload = true; localStorage.setItem('tandrel:onboardingComplete', 'true'); location.reload();");
  await s.waitFor(() => s.exec("return !window.__beforeReload && document.readyState === 'complete' && !!window.__TANDREL_IPC__"), 20000);
});

after(async () => {
  await s?.stop();
  keyring?.stop();
});

async function find(xpath) {
  return s.waitFor(async () => {
    const r = await s.raw("POST", `/session/${s.id}/element`, { using: "xpath", value: xpath });
    return r[ELEMENT];
  }, 15000);
}

test("the Analytics tab shows the recorded actions, never the previews", async () => {
  const now = Date.now();
  let actions = 0;
  for (let i = 0; i < 120; i++) {
    const action = ACTIONS[(i * 7) % ACTIONS.length];
    const accountId = ["acct-now", "acct-old", "acct-work"][i % 3];
    const previewed = accountId === "acct-work" && i % 2 === 0;
    if (!previewed) actions++;
    await s.invoke("record_analytics_event", {
      id: `item-${i}:${action}`,
      ts: now - (i % 20) * 86_400_000 - (i % 9) * 3_600_000,
      accountId,
      action,
      matchedRuleId: null,
      category: i % 5 === 0 ? "newsletter" : null,
      confidence: 80 + (i % 20),
      activityItemId: `item-${i}`,
      previewed,
    });
  }
  const lines = readFileSync(join(profile.dataDir, "analytics.jsonl"), "utf8").trim().split("\n");
  assert.equal(lines.length, 120);
  assert.equal(lines.filter((l) => l.endsWith(',"previewed":true}')).length, 120 - actions);

  const tab = await find("//button[contains(@class,'tab-button')][normalize-space()='Analytics']");
  await s.raw("POST", `/session/${s.id}/element/${tab}/click`, {});
  await find("//*[contains(normalize-space(),'Bucketed by day')]");
  await find("//*[@data-testid='chart-column']");
  const handled = await s.exec("return document.querySelector('[data-testid=card-handled] .analytics-cards__value').textContent");
  assert.equal(handled, actions.toLocaleString("en-US"));
  const accountRows = await s.exec(
    "return [...document.querySelectorAll('table[aria-label=\"By account\"] tbody tr td:first-child')].map((td) => td.textContent)",
  );
  assert.deepEqual(accountRows.sort(), ["me@icloud.example", "work@gmail.example"]);
  const columns = await s.exec("return document.querySelectorAll('[data-testid=chart-column]').length");
  assert.equal(columns, 30);
  // Hovering a column shows its figures in the corner.
  const target = await find("(//*[@data-testid='chart-target'])[30]");
  await s.raw("POST", `/session/${s.id}/actions`, {
    actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [
      { type: "pointerMove", origin: { [ELEMENT]: target }, x: 0, y: 0 },
    ] }],
  });
  await find("//*[@role='tooltip']");
  await s.screenshot("analytics-screen");
  assert.deepEqual(await pageErrors(s), []);
});
