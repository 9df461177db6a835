// Hostile values in the real window: local storage holding nulls and records
// without their fields (from an older version or a hand edit) never crash a
// screen, and a hostile settings backup is refused by its field's name with
// the old settings left whole.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Session, chooseFile, makeProfile, findElement, pageErrors } from "./harness.mjs";

let s;

const hostile = {
  "tandrel:allowlist": [null, { id: "a-no-domain" }, { id: "allowlist_1", domain: "friends.example" }],
  "tandrel:blockedDomains": [{}, { id: "blocked_1", domain: 7 }],
  "tandrel:customRules": [null, { id: "c1" }, { id: "c2", description: "d", action: "trash", enabled: true, senderConstraint: 5 }],
  "tandrel:unsubscribeProtection": [null, { id: "p1" }],
  "tandrel:unsubscribedSenders": [null, 4, "news@shop.example"],
  "tandrel:settings": { spamhausEnabled: "yes", postUnsubscribeAction: 3, markAsReadByDefault: null },
  "tandrel:ruleOverrides": { spam: null, newsletter: { threshold: "high" } },
  // The last one as a rules file once let through: no threshold, no action.
  "tandrel:rules": [null, { category: 5 }, { id: "spam", category: "spam", label: "Spam", enabled: true }],
};

let profile;

before(async () => {
  profile = makeProfile();
  // Store files of the core damaged before the start: each is set aside and
  // told on the screen that shows that store.
  mkdirSync(profile.dataDir, { recursive: true });
  writeFileSync(join(profile.dataDir, "contacts.json"), '{"prefs":{"defaultContactState":"rules"},"contacts":[');
  writeFileSync(join(profile.dataDir, "account_aliases.json"), '{"a1":"a@b.example","a2":5}');
  s = await Session.start(profile);
  await s.reload({
    before: `localStorage.setItem("tandrel:onboardingComplete", "true");
             for (const [k, v] of Object.entries(arguments[0])) localStorage.setItem(k, JSON.stringify(v));`,
    args: [hostile],
  });
});

after(async () => {
  await s?.stop();
});

const sidebarTab = (label) => `//button[contains(@class,"tab-button")][.//span[normalize-space()=${JSON.stringify(label)}]]`;
async function click(xpath) {
  const id = await findElement(s, xpath);
  await s.raw("POST", `/session/${s.id}/element/${id}/click`, {});
}
const shownText = () => s.exec(`return [...document.querySelectorAll(".app-screen:not([hidden])")].map((e) => e.textContent).join(" ")`);

test("screens open over stored values of the wrong shape without an error", async () => {
  for (const [tab, expected] of [
    ["Contacts", /Allowed/],
    ["Rules", /friends\.example|Rules/],
    ["Inbox Cleaner", /Inbox Cleaner/],
    ["Subscriptions", /Subscriptions|subscription/i],
  ]) {
    await click(sidebarTab(tab));
    await s.waitFor(async () => expected.test(await shownText()), 10000);
    if (tab === "Contacts") {
      // The hand-kept lists: the one good allow-list entry is shown.
      await click(`//div[contains(@class,"contacts-screen__tabs")]//button[normalize-space()="Manual"]`);
      await s.waitFor(async () => /friends\.example/.test(await shownText()), 10000);
    }
    await s.screenshot(`stored-values-${tab.toLowerCase().replace(/ /g, "-")}`);
  }
  assert.deepEqual(await pageErrors(s), []);
  const diagnostics = await s.exec(`return document.body.textContent`);
  assert.ok(!/Cannot read properties/.test(diagnostics));
  const dropped = await s.exec(
    `return (globalThis.__tandrel_diagnostics_store__?.entries ?? []).filter((e) => e.title === "Stored setting dropped").map((e) => e.detail)`,
  );
  assert.ok(dropped.includes("tandrel:rules: tandrel:rules[2].threshold must be a number."), JSON.stringify(dropped));
});

const notices = () => s.exec(`return [...document.querySelectorAll(".app-screen:not([hidden]) .stored-file-notice")].map((e) => e.textContent)`);

test("damaged store files are set aside and told on the screen that shows them", async () => {
  const aside = (name) => readdirSync(profile.dataDir).filter((f) => f.startsWith(`${name}.bad-`));
  await click(sidebarTab("Contacts"));
  await s.waitFor(async () => (await notices()).some((t) => t.includes("contacts.json")), 10000);
  const [contactsCopy] = aside("contacts.json");
  assert.ok(contactsCopy, "contacts.json was set aside");
  const [contactsNotice] = (await notices()).filter((t) => t.includes("contacts.json"));
  assert.ok(contactsNotice.includes(`moved to ${contactsCopy}`), contactsNotice);
  // The screen itself is still shown under the notice.
  assert.match(await shownText(), /Allowed/);
  await s.screenshot("stored-values-contacts-set-aside");

  await click(sidebarTab("Analytics"));
  await s.waitFor(async () => (await notices()).some((t) => t.includes("account_aliases.json")), 15000);
  const [aliasesCopy] = aside("account_aliases.json");
  assert.ok(aliasesCopy, "the original aliases were kept aside");
  assert.equal(readFileSync(join(profile.dataDir, aliasesCopy), "utf8"), '{"a1":"a@b.example","a2":5}');
  assert.deepEqual(JSON.parse(readFileSync(join(profile.dataDir, "account_aliases.json"), "utf8")), { a1: "a@b.example" });

  // Both are in Diagnostics too.
  const recorded = await s.exec(`return (globalThis.__tandrel_diagnostics_store__?.entries ?? []).map((e) => e.title)`);
  assert.ok(recorded.includes("Stored file set aside: contacts.json"), JSON.stringify(recorded));
  assert.ok(recorded.includes("Damaged record set aside: account_aliases.json"), JSON.stringify(recorded));
  assert.deepEqual(await pageErrors(s), []);
});

const chooseBackup = (text) => chooseFile(s, 'input[aria-label="Settings backup file"]', "tandrel-settings.json", text);
const storage = () => s.exec(`return Object.fromEntries(Object.keys(localStorage).sort().map((k) => [k, localStorage.getItem(k)]))`);
const footerError = () => s.exec(`return document.querySelector(".settings-backup-footer .footer-error")?.textContent ?? ""`);

test("hostile backups are refused by their field's name and change nothing", async () => {
  const backup = { kind: "tandrel-settings-backup", version: 1 };
  const cases = [
    [{ allowlist: [{ id: "a" }] }, "Invalid backup: allowlist[0].domain must be text."],
    [{ customRules: [null] }, "Invalid backup: customRules[0] must be an object."],
    [{ settings: { spamhausEnabled: "no" } }, "Invalid backup: settings.spamhausEnabled must be true or false."],
    [{ customRules: [{ id: "c1" }] }, "Invalid backup: customRules[0].description must be text."],
    [{ unsubscribeProtection: [null] }, "Invalid backup: unsubscribeProtection[0] must be an object."],
    [{ ruleOverrides: { spam: { threshold: "high" } } }, "Invalid backup: ruleOverrides.spam.threshold must be a number."],
    [{ modelConfig: { provider: 5 } }, "Invalid backup: modelConfig.provider must be text."],
    [{ blockedDomains: [{ id: "b", domain: "x".repeat(5 << 20) }] }, "Invalid backup: the file is larger than 4 MB."],
  ];
  const before = await storage();
  for (const [fields, message] of cases) {
    await chooseBackup(JSON.stringify({ ...backup, ...fields }));
    await s.waitFor(async () => (await footerError()) === message, 10000);
    assert.deepEqual(await storage(), before, message);
  }
  assert.deepEqual(await pageErrors(s), []);
});

const chooseRulesFile = (text) => chooseFile(s, 'input[aria-label="Rules file"]', "tandrel-rules.json", text);
const rulesError = () => s.exec(`return document.querySelector(".rules-screen__error")?.textContent ?? ""`);

test("hostile rules files are refused by their field's name and change nothing", async () => {
  await click(sidebarTab("Rules"));
  await s.waitFor(() => s.exec(`return !!document.querySelector('input[aria-label="Rules file"]')`), 10000);
  const file = { version: 5, rules: [], customRules: [] };
  const cases = [
    [{ customRules: [null] }, "Invalid rule file: custom rule 0 is not an object."],
    [{ customRules: [{ id: "c1" }] }, "Invalid rule file: customRules[0].description must be text."],
    [
      { customRules: [{ id: "c1", description: "d", action: "trash", enabled: true, senderConstraint: 5 }] },
      "Invalid rule file: customRules[0].senderConstraint must be an object.",
    ],
    [{ rules: [{ id: "spam", threshold: "high" }] }, "Invalid rule file: rule 0 threshold must be a number between 0 and 100."],
    [{ rules: [{ id: "spam", label: "Spam", enabled: true, threshold: 50, action: "trash" }] }, "Invalid rule file: rules[0].category must be text."],
    [{ rules: [{ id: "spam", category: "spam", label: "Spam", enabled: true }] }, "Invalid rule file: rules[0].threshold must be a number."],
    [{ allowlist: [null] }, "Invalid rule file: allowlist entry 0 is not an object."],
    [{ allowlist: [{ id: "a", domain: "x".repeat(300) }] }, "Invalid rule file: allowlist entry 0 domain is longer than 255 characters."],
    [{ settings: { spamhausEnabled: "yes" } }, "Invalid rule file: settings spamhausEnabled must be true or false."],
  ];
  const before = await storage();
  // The pipeline's "mail:new" listener among them: a page that fell over
  // would have dropped it.
  const listening = await s.invoke("__test_listeners");
  for (const [fields, message] of cases) {
    await chooseRulesFile(JSON.stringify({ ...file, ...fields }));
    await s.waitFor(async () => (await rulesError()) === message, 10000);
    assert.deepEqual(await storage(), before, message);
  }
  // The screen is still there to use, and triage still listens.
  assert.match(await shownText(), /Rules/);
  assert.ok(!/failed to load/.test(await s.exec(`return document.body.textContent`)));
  assert.equal(await s.invoke("__test_listeners"), listening);
  await s.screenshot("stored-values-rules-file-refused");
  assert.deepEqual(await pageErrors(s), []);
});

test("a backup with its key in clear text is imported without the key and says so", async () => {
  await chooseBackup(
    JSON.stringify({
      kind: "tandrel-settings-backup",
      version: 1,
      includesApiKey: true,
      modelConfig: { provider: "anthropic", apiKey: "sk-ant-clear-text-key" },
      allowlist: [{ id: "allowlist_9", domain: "restored.example" }],
    }),
  );
  await s.waitFor(() => s.exec(`return !!document.querySelector(".backup-key-left-out")`), 10000);
  assert.match(await s.exec(`return document.querySelector(".backup-key-left-out").textContent`), /plain text.*left out/);
  await s.screenshot("stored-values-clear-key");
  // The restore reloads the page itself when it is done.
  await s.exec(`window.__beforeReload = true;
                [...document.querySelectorAll("button")].find((b) => b.textContent === "Restore settings").click();`);
  await s.waitFor(
    () =>
      s.exec(`return !window.__beforeReload && document.readyState === "complete" && !!window.__TANDREL_IPC__ &&
                     JSON.parse(localStorage.getItem("tandrel:allowlist") || "[]").some((e) => e.domain === "restored.example")`),
    20000,
  );
  const stored = await storage();
  assert.ok(!JSON.stringify(stored).includes("sk-ant-clear-text-key"));
  assert.deepEqual(await pageErrors(s), []);
});
