// Accounts connected in the setup wizard, on its first run and when it is run
// again, hold back from the first catch-up on: a phishing message and a fresh
// cold email already in the inbox stay where they are and show as previews,
// with a model ready to classify and the Spam and Cold Email rules on.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Session, makeProfile, startDovecot, startKeyring, button, click, typeInto } from "./harness.mjs";
import { deliverMail, foldersHolding, makeMaildir } from "./maildir.mjs";
import { startStandin } from "../peers/standin/harness.mjs";
import { standins } from "../peers/standin/standins.mjs";
import { startDnsStandin } from "../peers/dns_standin.mjs";

const PASSWORD = "abcd-efgh-ijkl-mnop";
const FIRST = "first.user@icloud.com";
const SECOND = "second.user@icloud.com";
const MODEL_KEY = "sk-ant-api03-wizard-learning-key";

let s;
let model;
let dns;
let dovecot;
let keyring;
const boxes = {};

const ids = (user) => ({ phishing: `<alert-${user}@paypa1-alerts.example>`, cold: `<intro-${user}@growth-partners.example>` });

function inboxMail(user) {
  const { phishing, cold } = ids(user);
  const mail = (from, subject, messageId, body) =>
    [`From: ${from}`, `To: ${user}`, `Subject: ${subject}`, `Date: ${new Date().toUTCString()}`, `Message-ID: ${messageId}`,
     "MIME-Version: 1.0", "Content-Type: text/plain; charset=utf-8", "", body, ""].join("\r\n");
  deliverMail(boxes[user], mail("PayPal Security <security@paypa1-alerts.example>", "PayPal: unusual sign-in detected", phishing,
    "We noticed unusual sign-in activity. Verify your account within 24 hours or it will be suspended."));
  deliverMail(boxes[user], mail("Dana Reyes <dana@growth-partners.example>", "Quick question about your pipeline", cold,
    "Hi, I help teams like yours grow their outbound pipeline. Do you have 15 minutes next week?"));
}

before(async () => {
  dovecot = await startDovecot([[FIRST, PASSWORD], [SECOND, PASSWORD]], "tandrel-e2e-wizard-learning-dovecot-", (dir) => {
    for (const user of [FIRST, SECOND]) boxes[user] = makeMaildir(dir, user);
  });
  for (const user of [FIRST, SECOND]) inboxMail(user);
  keyring = startKeyring("tandrel-e2e-wizard-learning-keyring-");
  model = await startStandin(standins.model());
  model.setState({ answer: '{"category":"cold_email","confidence":92,"reasoning":"Unsolicited sales outreach"}' });
  dns = await startDnsStandin();
  const profile = makeProfile();
  Object.assign(profile.env, dovecot.env, {
    DBUS_SESSION_BUS_ADDRESS: keyring.env.DBUS_SESSION_BUS_ADDRESS,
    TANDREL_TEST_MODEL_BASE: model.origin,
    TANDREL_TEST_DNS_SERVER: dns.server,
  });
  s = await Session.start(profile);
  await s.invoke("set_model_api_key", { apiKey: MODEL_KEY });
  // A first start, with the model already chosen so that the catch-up could act.
  await s.reload({
    before: `localStorage.setItem("tandrel:privacy:productAnalytics", "disabled");
             localStorage.setItem("tandrel:modelConfig", JSON.stringify({ provider: "anthropic", model: "claude-haiku-4-5-20251001" }));
             localStorage.setItem("tandrel:modelConfigValidated", "true");`,
    until: "!!document.querySelector('.wizard')",
  });
  await s.exec(`window.__tandrel_model_endpoints__ = { anthropic: arguments[0], openai: arguments[0], ollama: arguments[0] }`, [model.origin]);
});

after(async () => {
  await s?.stop();
  await model?.close();
  await dns?.close();
  dovecot?.stop();
  keyring?.stop();
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const wizard = "//*[contains(@class,'wizard')][@aria-labelledby='wizard-title']";
const activity = () => s.storedActivity();

async function connectInWizard(user) {
  await click(s, button("iCloud", wizard));
  await typeInto(s, `${wizard}//input[@aria-label="iCloud email"]`, user);
  await typeInto(s, `${wizard}//input[@aria-label="App-specific password"]`, PASSWORD);
  await click(s, button("Connect iCloud", wizard));
  await s.waitFor(async () => (await s.exec(`return document.querySelector(".wizard .wizard-step")?.textContent ?? ""`)).includes(user), 20000);
}

// The catch-up decided both messages, as previews, and the server holds them
// in the inbox still.
async function bothPreviewed(user) {
  const { phishing, cold } = ids(user);
  await s.waitFor(async () => {
    const items = await activity();
    return [phishing, cold].every((id) => items.some((i) => i.messageId === id));
  }, 30000);
  const items = await activity();
  const shown = (id) => {
    const i = items.find((x) => x.messageId === id);
    return { action: i.action, previewed: i.previewed };
  };
  assert.deepEqual(shown(phishing), { action: "trashed", previewed: true });
  assert.deepEqual(shown(cold), { action: "archived", previewed: true });
  await sleep(1500);
  assert.deepEqual(foldersHolding(boxes[user], phishing), [""]);
  assert.deepEqual(foldersHolding(boxes[user], cold), [""]);
  const account = (await s.invoke("get_accounts")).find((a) => a.email === user);
  assert.equal(account.mode, "learning");
}

test("an account connected on the wizard's first run only previews its catch-up", async () => {
  await connectInWizard(FIRST);
  await bothPreviewed(FIRST);
  await s.screenshot("wizard-learning-first-run");
});

test("an account added when the wizard runs again only previews its catch-up", async () => {
  await click(s, button("Skip this, I know what I'm doing →", wizard));
  await s.waitFor(() => s.exec(`return document.querySelector(".wizard") === null`), 20000);
  await click(s, button("Let's go!"));
  await click(s, `//*[contains(@class,"app-sidebar")]//button[contains(normalize-space(), "Help")]`);
  await click(s, button("Rerun Setup Wizard"));
  await click(s, button("Rerun wizard"));
  await click(s, button("+ Add another account", wizard));
  await connectInWizard(SECOND);
  await bothPreviewed(SECOND);
  await s.screenshot("wizard-learning-rerun");
});
