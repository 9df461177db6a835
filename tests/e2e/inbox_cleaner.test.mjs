// The Subscriptions and Inbox Cleaner screens in the real window against a
// local Dovecot (as iCloud), the real Secret Service and the model stand-in:
// the Subscriptions scan finds the newsletter list; the Inbox Cleaner scans
// the inbox, plans one unsubscribe for the list and archives the list's
// other messages, keeps the allow-listed friend's message, and the apply
// moves the messages on the server.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chownSync, existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { gunzipSync } from "node:zlib";
import { Session, makeProfile, openTabNamed, startDovecot, startKeyring } from "./harness.mjs";
import { deliverMail } from "./maildir.mjs";
import { startStandin } from "../peers/standin/harness.mjs";
import { standins } from "../peers/standin/standins.mjs";
import { startDnsStandin } from "../peers/dns_standin.mjs";

const EMAIL = "cleaner.user@icloud.com";
const PASSWORD = "abcd-efgh-ijkl-mnop";
const MODEL_KEY = "sk-ant-api03-cleaner-key";

let s;
let profile;
let model;
let dns;
let dovecot;
let keyring;

// Three issues of one newsletter list (its unsubscribe link is a loopback
// address the unsubscribe policy refuses, so nothing leaves this machine),
// and one message from a friend on the allow list.
function addInboxMail(dir) {
  const user = join(dir, "mail", EMAIL);
  const box = join(user, "Maildir");
  const nobody = Number(execFileSync("id", ["-u", "nobody"]).toString().trim());
  const nogroup = Number(execFileSync("getent", ["group", "nogroup"]).toString().split(":")[2]);
  for (const sub of ["", "/cur", "/new", "/tmp"]) mkdirSync(box + sub, { recursive: true });
  const mails = [
    ...[1, 2, 3].map((i) => ({
      from: "Weekly Paper <digest@paper.example>",
      subject: `Weekly digest ${i}`,
      extra: ["List-Id: Weekly Paper <weekly.paper.example>", "List-Unsubscribe: <https://127.0.0.1:9/unsubscribe?u=1>"],
      body: `This week in the paper, issue ${i}.`,
    })),
    { from: "Ann <ann@friends.example>", subject: "Lunch on Friday?", extra: [], body: "Are you free?" },
  ];
  const files = [];
  mails.forEach((m, i) => {
    const raw = [`From: ${m.from}`, `To: ${EMAIL}`, `Subject: ${m.subject}`, `Date: ${new Date().toUTCString()}`, `Message-ID: <cleaner-${i}@example.com>`, ...m.extra, "", m.body, ""].join("\r\n");
    const name = `${1700000000 + i}.M${i}P1.tandrel:2,S`;
    writeFileSync(join(box, "cur", name), raw);
    files.push(join(box, "cur", name));
  });
  for (const p of [user, box, ...["cur", "new", "tmp"].map((d) => join(box, d)), ...files]) chownSync(p, nobody, nogroup);
}

// Message files in one mailbox of the Maildir ("" is the inbox).
function mailboxFiles(name) {
  const base = join(dovecot.dir, "mail", EMAIL, "Maildir", name ? `.${name}` : "");
  return ["cur", "new"].flatMap((d) => (existsSync(join(base, d)) ? readdirSync(join(base, d)) : []));
}

before(async () => {
  dovecot = await startDovecot([[EMAIL, PASSWORD]], "tandrel-e2e-cleaner-dovecot-", addInboxMail);
  keyring = startKeyring("tandrel-e2e-cleaner-keyring-");
  model = await startStandin(standins.model());
  dns = await startDnsStandin();
  model.setState({ answer: '{"category":"newsletter","confidence":95,"reasoning":"A weekly digest"}' });
  profile = makeProfile();
  Object.assign(profile.env, dovecot.env, {
    DBUS_SESSION_BUS_ADDRESS: keyring.env.DBUS_SESSION_BUS_ADDRESS,
    TANDREL_TEST_MODEL_BASE: model.origin,
    TANDREL_TEST_DNS_SERVER: dns.server,
  });
  s = await Session.start(profile);
  await s.invoke("connect_icloud_account", { email: EMAIL, password: PASSWORD });
  await s.invoke("set_model_api_key", { apiKey: MODEL_KEY });
  await s.reload({
    before: `localStorage.setItem("tandrel:onboardingComplete", "true");
             localStorage.setItem("tandrel:settings", JSON.stringify({ autoUnsubscribeByDefault: true,
               postUnsubscribeAction: null, unsubscribeFailureAction: "trash" }));
             localStorage.setItem("tandrel:ruleOverrides", JSON.stringify({ newsletter: { enabled: true } }));
             localStorage.setItem("tandrel:allowlist", JSON.stringify([{ id: "allowlist_1", domain: "friends.example" }]));`,
  });
  await s.exec(`window.__tandrel_model_endpoints__ = { anthropic: arguments[0], openai: arguments[0], ollama: arguments[0] };
                window.__errors = []; window.addEventListener("error", (e) => window.__errors.push(String(e.message)));`, [model.origin]);
});

after(async () => {
  await s?.stop();
  await model?.close();
  await dns?.close();
  dovecot?.stop();
  keyring?.stop();
});

const text = (selector) => s.exec(`return document.querySelector(arguments[0])?.textContent ?? ""`, [selector]);
const clickButton = (label, within = "") =>
  s.exec(
    `const b = [...document.querySelectorAll(arguments[1] + " button")].find((x) => x.textContent.trim() === arguments[0] && !x.disabled);
     if (!b) return false; b.click(); return true;`,
    [label, within],
  );
// The window's picture lags the page on a loaded machine: let it paint first.
async function screenshot(name) {
  await s.execAsync(`const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 500)));`);
  await s.screenshot(name);
}
const openTab = (label) => openTabNamed(s, label);

test("the Subscriptions scan finds the newsletter list and offers it for unsubscribing", async () => {
  await openTab("Subscriptions");
  await s.waitFor(() => clickButton("Scan", '[aria-label="Subscriptions"] [role="tablist"]'));
  await s.waitFor(() => clickButton("Start Scanning", '[aria-label="Subscriptions"]'), 20000);
  await s.waitFor(async () => (await text('[aria-label="Subscriptions"]')).includes("1 subscription found."), 30000);
  const column = await text('[aria-label="Auto-unsubscribe"]');
  assert.match(column, /Weekly Paper <digest@paper\.example>/);
  assert.match(column, /3 emails/);
  await screenshot("subscriptions-review");
  // Leave the review without unsubscribing.
  assert.equal(await clickButton("Scan Again", '[aria-label="Subscriptions"]'), true);
});

test("the Inbox Cleaner scans, plans and cleans, and the server holds the result", async () => {
  await openTab("Inbox Cleaner");
  // The scan's bodies are walked by a worker of the app's own: the content
  // policy lets it start.
  await s.exec(`window.__violations = []; document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(e.violatedDirective));`);
  await s.waitFor(() => clickButton("Scan Inbox", '[aria-label="Inbox Cleaner"]'), 20000);
  await s.waitFor(async () => (await text('[aria-label="Matched messages"]')).includes("Matched messages"), 30000);
  assert.deepEqual(await s.exec("return window.__violations"), []);
  // The friend is allow-listed: no model request for it.
  assert.ok(!model.requests.some((r) => JSON.stringify(r.json ?? "").includes("ann@friends.example")));
  const matched = await text('[aria-label="Matched messages"]');
  assert.match(matched, /1 of 1 shown/);
  assert.match(matched, /Unsubscribe/);
  assert.match(matched, /weekly\.paper\.example/);
  assert.match(await text('[aria-label="Non-matching messages"]'), /Lunch on Friday\?/);
  // The one card stands for the list's three issues, and the button counts
  // every message the run will move.
  assert.match(matched, /3 emails from this list/);
  await screenshot("inbox-cleaner-preview");
  // The cards sit in blocks that are laid out apart; the gap above a list's
  // first card is still one card margin, as where the cards' margins join.
  const gapsAbove = await s.exec(
    `return [...document.querySelectorAll('[aria-label="Inbox Cleaner"] .growing-rows__block')].map((b) =>
       b.previousElementSibling ? Math.round(b.firstElementChild.getBoundingClientRect().top - b.previousElementSibling.getBoundingClientRect().bottom) : null);`,
  );
  assert.deepEqual(gapsAbove, [8, 8]);
  // The scan is kept in the data folder, where a large one fits.
  const savedScan = join(profile.dataDir, "inbox_cleaner_scan.json");
  await s.waitFor(() => existsSync(savedScan), 10000);
  const envelope = JSON.parse(readFileSync(savedScan, "utf8"));
  assert.equal(envelope.encoding, "gzip");
  assert.equal(await s.exec(`return localStorage.getItem("inboxCleaner:lastScan")`), null);
  // The core wrote the bodies it fetched back into the record: each is the
  // message on the server after its headers.
  const record = JSON.parse(gunzipSync(Buffer.from(envelope.payload, "base64")).toString("utf8"));
  const inbox = join(dovecot.dir, "mail", EMAIL, "Maildir");
  const onServer = ["cur", "new"].flatMap((d) => mailboxFiles("").filter((f) => existsSync(join(inbox, d, f))).map((f) => readFileSync(join(inbox, d, f), "utf8").replace(/\r?\n/g, "\r\n")));
  assert.equal(record.scannedMessages.length, onServer.length);
  const textOf = (raw) => raw.slice(raw.indexOf("\r\n\r\n") + 4).trimEnd();
  for (const m of record.scannedMessages) assert.ok(m.body && onServer.some((raw) => textOf(raw) === m.body.trimEnd()), JSON.stringify(m.body));

  // The page started again reviews the saved scan and cleans from it.
  await s.reload({ until: "!!document.querySelector('button.tab-button')" });
  await s.exec(`window.__tandrel_model_endpoints__ = { anthropic: arguments[0], openai: arguments[0], ollama: arguments[0] };
                window.__errors = []; window.addEventListener("error", (e) => window.__errors.push(String(e.message)));`, [model.origin]);
  await openTab("Inbox Cleaner");
  await s.waitFor(() => clickButton("Review Last Scan", '[aria-label="Inbox Cleaner"]'), 20000);
  await s.waitFor(async () => (await text('[aria-label="Matched messages"]')).includes("3 emails from this list"), 20000);

  // In learning mode new mail is only previewed, and the done view says so.
  const [{ id }] = await s.invoke("get_accounts");
  await s.invoke("update_account_preferences", { id, mode: "learning", autoUnsubscribeEnabled: null });
  await s.waitFor(() => s.exec(`return document.body.textContent.includes("1 of 1 account in Learning Mode")`), 10000);
  assert.equal(await clickButton("Clean 3 emails + 1 unsub", '[aria-label="Inbox Cleaner"]'), true);
  await s.waitFor(async () => (await text('[aria-label="Inbox Cleaner"]')).includes("Inbox cleaned"), 60000);
  await screenshot("inbox-cleaner-done");
  const done = await text('[aria-label="Inbox Cleaner"]');
  assert.match(done, /2 emails filtered by rules/);
  // The unsubscribe could not go through; it is not shown as done.
  assert.match(done, /1 unsubscribe did not go through/);
  assert.doesNotMatch(done, /sender unsubscribed/);
  assert.doesNotMatch(done, /Some messages were not changed/);
  assert.match(done, /New emails are previewed in Learning Mode; Tandrel handles them automatically once you switch to Live Mode\./);
  assert.doesNotMatch(done, /From now on/);

  // Two issues archived; the unsubscribe failed (the link is refused) and
  // its issue went to the trash as the setting asks; the friend stays.
  await s.waitFor(() => mailboxFiles("Archive").length === 2 && mailboxFiles("Deleted Messages").length === 1, 20000);
  assert.equal(mailboxFiles("").length, 1);
  const activity = (await s.storedActivity()).filter((i) => i.id.startsWith("inbox-cleaner-")).map((i) => i.action).sort();
  assert.deepEqual(activity, ["archived", "archived", "trashed"]);
  // Each of the three moves is one action taken: the two archives, and the
  // trash the page asked for once the visit had failed (the core left the
  // message, so that one kept meanwhile would stay).
  const actionsTaken = async () => Object.values(await s.storedMetrics()).map((m) => m.actionsTaken);
  await s.waitFor(async () => (await actionsTaken())[0] >= 3, 10000);
  assert.deepEqual(await actionsTaken(), [3]);
  await s.waitFor(() => !existsSync(savedScan), 10000);
  assert.deepEqual(await s.exec("return window.__errors"), []);
});

test("a Subscriptions run whose every unsubscribe failed is not shown as done", async () => {
  const box = join(dovecot.dir, "mail", EMAIL, "Maildir");
  deliverMail(
    box,
    [
      "From: Monthly Letter <news@monthly.example>",
      `To: ${EMAIL}`,
      "Subject: The monthly letter",
      `Date: ${new Date().toUTCString()}`,
      "Message-ID: <monthly-1@monthly.example>",
      "List-Id: Monthly Letter <letter.monthly.example>",
      "List-Unsubscribe: <https://127.0.0.1:9/unsubscribe?u=2>",
      "",
      "This month in the letter.",
      "",
    ].join("\r\n"),
  );
  await openTab("Subscriptions");
  await s.waitFor(() => clickButton("Scan", '[aria-label="Subscriptions"] [role="tablist"]'));
  // The review the first test left open came back with the page: leave it.
  await s.waitFor(
    async () => (await clickButton("Start Scanning", '[aria-label="Subscriptions"]')) || ((await clickButton("Scan Again", '[aria-label="Subscriptions"]')) && false),
    20000,
  );
  await s.waitFor(async () => (await text('[aria-label="Auto-unsubscribe"]')).includes("news@monthly.example"), 30000);
  await s.waitFor(() =>
    s.exec(`const b = [...document.querySelectorAll('[aria-label="Subscriptions"] button')].find((x) => /^Unsubscribe From \\d+ Lists?$/.test(x.textContent.trim()));
            if (!b) return false; b.click(); return true;`),
  );
  await s.waitFor(async () => /No sender unsubscribed|✓ Done/.test(await text('[aria-label="Subscriptions"]')), 60000);
  const done = await text('[aria-label="Subscriptions"]');
  await screenshot("subscriptions-none-unsubscribed");
  assert.match(done, /No sender unsubscribed/);
  assert.doesNotMatch(done, /✓ Done/);
  assert.match(done, /failed:/);
  assert.equal(await s.exec(`return document.querySelector('[aria-label="Subscriptions"] .done-stamp') === null`), true);
});
