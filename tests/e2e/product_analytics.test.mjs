// Product analytics in the real window, against a local HTTPS stand-in of the
// ingestion endpoint that counts every request. An iCloud account on a local
// Dovecot and a model key in the real Secret Service give the events
// something to leak. Before the opt-in, tab changes, a connected account and
// a processed newsletter send nothing at all; after the footer's switch is
// turned on the events arrive, with no address, subject or key in them; after
// it is turned off again nothing more leaves and the anonymous id is gone.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { button, click, findElement, typeInto } from "./harness.mjs";
import { startStandin, testCa } from "../peers/standin/harness.mjs";
import { standins } from "../peers/standin/standins.mjs";
import { deliverMail } from "./maildir.mjs";
import { gardenNewsletter, startLiveMail } from "./live_mail.mjs";

const EMAIL = "analytics.user@icloud.com";
const PASSWORD = "wxyz-abcd-efgh-ijkl";
const MODEL_KEY = "sk-ant-api03-" + "AnalyticsLeakProbe0123456789".repeat(3) + "-endToEnd";
const PROJECT_KEY = "phx_" + "e2eProjectKey0".repeat(3) + "xy";
const SENDER = "editor@garden-weekly.example";
const SUBJECTS = ["Roses and winter bulbs this week", "Greenhouse tips for December"];

let s;
let ingest;
let model;
let dns;
let dovecot;
let keyring;
let maildir;

const newsletter = (n) => gardenNewsletter({ to: EMAIL, subject: SUBJECTS[n], messageId: `<garden-${n}@garden-weekly.example>`, from: `Garden Weekly <${SENDER}>` });

// The page-wide object is gone after every reload; the build has no key.
const pointAnalytics = () =>
  s.exec(
    `window.__tandrel_product_analytics__ = { projectKey: arguments[0], host: arguments[1] };
     window.__tandrel_model_endpoints__ = { anthropic: arguments[2], openai: arguments[2], ollama: arguments[2] };`,
    [PROJECT_KEY, ingest.origin, model.origin],
  );

before(async () => {
  ingest = await startStandin({ ...standins["product-analytics"](), tls: true });
  ({ session: s, model, dns, dovecot, keyring, maildir } = await startLiveMail({
    email: EMAIL,
    password: PASSWORD,
    modelKey: MODEL_KEY,
    name: "analytics",
    env: { TANDREL_TEST_ANALYTICS_BASE: ingest.origin, TANDREL_TEST_PAGE_CERT: testCa().certFile },
  }));
  await pointAnalytics();
});

after(async () => {
  await s?.stop();
  await ingest?.close();
  await model?.close();
  await dns?.close();
  dovecot?.stop();
  keyring?.stop();
});

const find = (xpath, timeoutMs) => findElement(s, xpath, timeoutMs);
const type = (xpath, text) => typeInto(s, xpath, text);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const sidebarTab = (label) => `//button[contains(@class,"tab-button")][.//span[normalize-space()=${JSON.stringify(label)}]]`;
const usageSwitch = (name) => `//footer//button[@role="switch"][@aria-label=${JSON.stringify(name)}]`;
const accountRow = `//tr[.//button[normalize-space()=${JSON.stringify(EMAIL)}]]`;
const rowText = () => s.exec(`return document.evaluate(arguments[0], document, null, 9, null).singleNodeValue?.textContent ?? null`, [accountRow]);
const activity = () => s.storedActivity();
const events = () => ingest.state.events;
const eventNames = () => events().map((e) => e.event);

async function walkTabs() {
  for (const label of ["Rules", "AI Model", "Contacts", "Accounts"]) {
    await click(s, sidebarTab(label));
    await sleep(150);
  }
}

async function processNewsletter(n) {
  deliverMail(maildir, newsletter(n));
  const messageId = `<garden-${n}@garden-weekly.example>`;
  await s.waitFor(async () => (await activity()).some((i) => i.messageId === messageId && i.action === "archived"), 30000);
}

test("nothing leaves before the opt-in; after it the events carry no address, subject or key; after the opt-out nothing more", async (t) => {
  const probe = await s.invokeRaw("connect_icloud_account", {});
  if (!probe.ok && probe.error === "command connect_icloud_account not found") {
    t.skip("this build of the core has no account commands yet");
    return;
  }
  // No choice yet: the switch is off.
  await find(usageSwitch("Enable anonymous product analytics"));
  await walkTabs();
  await click(s, button("+ Add Account"));
  const dialog = "//*[@role='dialog']";
  await click(s, button("iCloud", dialog));
  await type(`${dialog}//input[@placeholder='you@icloud.com']`, EMAIL);
  await type(`${dialog}//input[@placeholder='App-specific password (xxxx-xxxx-xxxx-xxxx)']`, PASSWORD);
  await click(s, button("Connect iCloud", dialog));
  await s.waitFor(async () => (await rowText())?.includes("Connected"), 20000);
  // A new account starts in learning mode: it goes live, as a user filtering mail would.
  await click(s, button("Live", accountRow));
  await click(s, button("Enable Live Mode", "//*[@role='alertdialog']") + "[not(@disabled)]");
  await s.waitFor(async () => (await s.invoke("get_accounts"))[0].mode === "live", 10000);
  await sleep(1500); // the watcher idles on the inbox
  await processNewsletter(0);
  await walkTabs();
  await sleep(1500);
  assert.deepEqual(ingest.requests, [], "no request of any kind reached the analytics origin");
  assert.equal(await s.exec(`return localStorage.getItem("tandrel:analytics:anonymousDistinctId")`), null);

  // Opt in from the footer: the anonymous id shows beside the switch.
  await click(s, usageSwitch("Enable anonymous product analytics"));
  await find(usageSwitch("Disable anonymous product analytics"));
  const id = await s.exec(`return localStorage.getItem("tandrel:analytics:anonymousDistinctId")`);
  assert.match(id, /^[0-9a-f-]{36}$/);
  assert.equal(await s.exec(`return document.querySelector(".analytics-switch__id")?.textContent`), id);
  await s.waitFor(() => eventNames().includes("app_opened") && eventNames().includes("filtering_enabled"), 15000);
  await walkTabs();
  await processNewsletter(1);
  await s.waitFor(() => ["tab_changed", "message_processed", "first_message_processed", "first_value_reached"].every((n) => eventNames().includes(n)), 15000);
  await s.screenshot("product-analytics-opted-in");

  const batches = ingest.requests.filter((r) => r.method === "POST" && r.path === "/batch/");
  assert.ok(batches.length > 0);
  for (const r of batches) {
    assert.equal(r.json.api_key, PROJECT_KEY);
    for (const leak of [EMAIL, "icloud.com", PASSWORD, MODEL_KEY, "sk-ant", SENDER, "garden-weekly", ...SUBJECTS, "@"]) {
      assert.ok(!r.body.includes(leak), `a batch carries ${leak}: ${r.body}`);
    }
  }
  for (const e of events()) {
    assert.equal(e.properties.distinct_id, id);
    assert.equal(e.properties.app_version, "1.0.7");
  }
  const tabs = events().filter((e) => e.event === "tab_changed").map((e) => [e.properties.previous_tab, e.properties.tab]);
  assert.deepEqual(tabs.slice(0, 4), [["accounts", "rules"], ["rules", "model"], ["model", "contacts"], ["contacts", "accounts"]]);
  assert.deepEqual(events().find((e) => e.event === "filtering_enabled").properties.account_count, 1);
  assert.equal(events().find((e) => e.event === "first_value_reached").properties.action, "archived");
  assert.equal(events().filter((e) => e.event === "first_message_processed").length, 1);

  // Opt out: the id goes, and nothing more leaves.
  await click(s, usageSwitch("Disable anonymous product analytics"));
  await find(usageSwitch("Enable anonymous product analytics"));
  assert.equal(await s.exec(`return localStorage.getItem("tandrel:analytics:anonymousDistinctId")`), null);
  assert.equal(await s.exec(`return document.querySelector(".analytics-switch__id")`), null);
  await sleep(1000);
  const count = ingest.requests.length;
  await walkTabs();
  await sleep(1500);
  assert.equal(ingest.requests.length, count, "no request after the opt-out");
});
