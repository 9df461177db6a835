// The Briefings tab in the real window: a schedule created from a preset,
// a stored run shown with its items, the reader, the explanation's mail link,
// mark done kept by the core, the calendar of past runs, and Generate now.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Session, makeProfile, pageErrors, startKeyring } from "./harness.mjs";

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
const HOUR = 3_600_000;

let keyring;
let profile;
let s;

before(async () => {
  keyring = startKeyring("tandrel-e2e-briefings-keyring-");
  profile = makeProfile();
  mkdirSync(profile.dataDir, { recursive: true, mode: 0o700 });
  const accounts = [{ id: "acct-me", provider: "icloud", email: "me@icloud.example", status: "connected", enabled: false, mode: "learning" }];
  writeFileSync(join(profile.dataDir, "accounts.json"), JSON.stringify(accounts), { mode: 0o600 });
  writeFileSync(join(profile.dataDir, "account_aliases.json"), JSON.stringify({ "acct-me": "me@icloud.example" }), { mode: 0o600 });
  Object.assign(profile.env, { DBUS_SESSION_BUS_ADDRESS: keyring.env.DBUS_SESSION_BUS_ADDRESS });
  s = await Session.start(profile);
  await s.reload({ before: "localStorage.setItem('tandrel:onboardingComplete', 'true')" });
});

after(async () => {
  await s?.stop();
  keyring?.stop();
});

async function find(xpath, timeoutMs = 15000) {
  return s.waitFor(async () => {
    const r = await s.raw("POST", `/session/${s.id}/element`, { using: "xpath", value: xpath });
    return r[ELEMENT];
  }, timeoutMs);
}

// A re-render between the look-up and the click leaves a stale element:
// look it up again.
async function clickOn(xpath) {
  for (let attempt = 0; ; attempt++) {
    const el = await find(xpath);
    try {
      await s.raw("POST", `/session/${s.id}/element/${el}/click`, {});
      return;
    } catch (e) {
      if (attempt >= 4 || !String(e.message ?? e).includes("stale element reference")) throw e;
    }
  }
}

// XPath has no escapes: a label with double quotes goes in single ones.
const quoted = (text) => (text.includes('"') ? `'${text}'` : `"${text}"`);
const byLabel = (label) => `//*[@aria-label=${quoted(label)}]`;
const buttonText = (text) => `//button[normalize-space()=${quoted(text)}]`;
const pad = (n) => String(n).padStart(2, "0");
const dayKey = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;

function record(id, fields) {
  return {
    id,
    ts: Date.now() - 2 * HOUR,
    accountId: "acct-me",
    messageId: `<${id}@mail.example>`,
    from: `Sender ${id} <${id}@example.com>`,
    subject: `Subject ${id}`,
    disposition: "allowed",
    unsubscribed: false,
    analysisSource: "rules",
    schemaVersion: 2,
    ...fields,
  };
}

test("a schedule made on the screen shows its stored run, reader, calendar and a new generation", async () => {
  await clickOn("//button[contains(@class,'tab-button')][.//*[normalize-space()='Briefings']]");
  await find("//h2[normalize-space()=\"You don't have any briefings yet\"]");
  await s.screenshot("briefings-setup");
  await clickOn(byLabel("Create Morning briefing"));
  await find(byLabel("Morning at 7:30 AM"));
  const [schedule] = await s.invoke("list_briefing_schedules");
  assert.equal(schedule.label, "Morning");
  assert.deepEqual([schedule.hour, schedule.minute, schedule.enabled], [7, 30, true]);

  // A stored run of today's slot over records the core keeps.
  const now = Date.now();
  const records = [
    record("invoice", {
      from: "Juniper Studio <billing@juniper.example>",
      subject: "Invoice #2231",
      needsAction: true,
      actionStatus: "open",
      actionSummary: "Pay the brochure invoice",
      actionType: "pay",
      importance: "high",
      evidence: "Matched the rule for invoices",
      actionEvidence: "Asks for payment by a date",
      category: "transactional",
      confidence: 91,
      uid: 17,
      uidValidity: 3,
    }),
    record("lease", { subject: "Lease renewal", needsAction: true, actionStatus: "open", actionSummary: "Decide on the lease", ts: now - 30 * HOUR }),
    record("dentist", { subject: "Appointment confirmed", importance: "high" }),
    record("promo", { disposition: "filtered", category: "marketing" }),
    record("phish", { disposition: "blocked", category: "spam" }),
  ];
  for (const r of records) await s.invoke("record_briefing_record", { record: r });
  await s.invoke("record_briefing_body", { id: "invoice", ts: records[0].ts, text: "Hello,\n\nInvoice #2231 is attached, due Friday: https://juniper.example/pay.\n\nMara" });
  const periodStart = now - 24 * HOUR;
  const today = new Date(now);
  await s.invoke("record_briefing_checkpoint", {
    checkpoint: {
      id: "cp-e2e",
      scheduleId: schedule.id,
      generatedAt: now - 60_000,
      periodStart,
      periodEnd: now - 60_000,
      counts: { newActions: 1, outstandingActions: 1, fyi: 1, filtered: 1, blocked: 1 },
      newRecordIds: ["invoice", "dentist", "promo", "phish"],
      carriedOverActionIds: ["lease"],
      schemaVersion: 1,
      occurrenceKey: `${dayKey(today)}T07:30`,
    },
  });

  // With a schedule the window opens on Briefings by itself.
  await s.reload();
  await find("//section[@aria-label='Needs you']//*[normalize-space()='Pay the brochure invoice']");
  await find("//section[@aria-label='Still waiting']//*[normalize-space()='Decide on the lease']");
  await find("//section[@aria-label='Worth knowing']//*[normalize-space()='Appointment confirmed']");
  await find("//*[normalize-space()='2 messages never reached you. 1 filtered by your rules, 1 blocked outright.']");
  await find("//*[starts-with(normalize-space(),'One thing needs you, and one has been waiting. Tandrel handled 2 messages without asking.')]");
  const pictureWidth = await s.waitFor(() => s.exec("const i = document.querySelector('.briefing__summary img'); return i && i.complete && i.naturalWidth"));
  assert.ok(pictureWidth > 0);
  await s.screenshot("briefings-briefing");

  await clickOn("//section[@aria-label='Needs you']" + buttonText("Read the message"));
  await find("//*[@role='dialog']//*[contains(normalize-space(),'Invoice #2231 is attached, due Friday:')]");
  // The stored text is linked, the sentence's full stop left out of the link.
  await find("//*[@role='dialog']//a[@href='https://juniper.example/pay'][@rel='noreferrer noopener']");
  await s.screenshot("briefings-reader");
  await clickOn("//*[@role='dialog']//button[@aria-label='Close']");

  await clickOn("//section[@aria-label='Needs you']" + buttonText("Why is this here?"));
  await find("//*[@role='dialog']//*[normalize-space()='IMAP UID 17 (validity 3)']");
  await find("//*[@role='dialog']//*[normalize-space()='Account: me@icloud.example']");
  await find("//*[@role='dialog']//a[normalize-space()='Open in iCloud Mail']");
  await s.screenshot("briefings-icloud-link");
  await clickOn("//*[@role='dialog']//a[normalize-space()='Open in iCloud Mail']");
  await s.waitFor(() => readFileSync(profile.openLog, "utf8").includes("https://www.icloud.com/mail/"));
  await clickOn("//*[@role='dialog']//button[@aria-label='Close']");

  await clickOn(byLabel('Mark "Pay the brochure invoice" from Juniper Studio as done'));
  await find("//section[@aria-label='Needs you']//*[normalize-space()='Marked done']");
  const [stored] = await s.invoke("get_briefing_records_by_ids", { ids: ["invoice"] });
  assert.equal(stored.actionStatus, "completed");

  // The calendar: today carries the run; choosing it jumps to it.
  await clickOn("//button[starts-with(@aria-label,'Choose a briefing run. Currently showing ')]");
  await clickOn(byLabel(`Briefing on ${dayKey(today)}`));
  await find("//*[@role='dialog'][@aria-label='Browse past briefings']//button[starts-with(normalize-space(),'Morning · ')]");
  await s.screenshot("briefings-calendar");
  await clickOn("//*[@role='dialog'][@aria-label='Browse past briefings']//button[starts-with(normalize-space(),'Morning · ')]");
  await clickOn(buttonText("Back to today"));

  // Generate now composes from the stored records and keeps a checkpoint.
  await clickOn(byLabel("Generate briefing now for Morning at 7:30 AM"));
  await s.waitFor(async () => (await s.invoke("latest_briefing_checkpoint", { scheduleId: schedule.id }))?.id !== "cp-e2e", 15000);
  const latest = await s.invoke("latest_briefing_checkpoint", { scheduleId: schedule.id });
  const at = new Date();
  const slot = new Date(at.getFullYear(), at.getMonth(), at.getDate(), 7, 30);
  if (at < slot) slot.setDate(slot.getDate() - 1);
  assert.equal(latest.occurrenceKey, `${dayKey(slot)}T07:30`);
  assert.equal(latest.periodStart, now - 60_000);
  await find("//section[@aria-label='Still waiting']//*[normalize-space()='Decide on the lease']");

  assert.deepEqual(await pageErrors(s), []);
});
