import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeChannel, type FakeChannel } from "../testing/fakeChannel";
import type { Account } from "../shared/types";
import {
  applySettingsBackup,
  buildSettingsBackup,
  parseSettingsBackup,
  restoreAccountPreferences,
  settingsBackupText,
  summarizeSettingsBackup,
  withoutSealedKey,
} from "./settingsBackup";

const KEY = "sk-test-7f3a9c2e1b";
const account = (id: string, email: string, extra: Partial<Account> = {}): Account =>
  ({ id, provider: "icloud", email, status: "connected", mode: "learning", contactsSyncEnabled: false, ...extra }) as Account;

function seedStorage() {
  localStorage.setItem("tandrel:settings", JSON.stringify({ demoMode: true, markAsReadByDefault: true }));
  localStorage.setItem("tandrel:modelConfig", JSON.stringify({ provider: "openai", model: "m1" }));
  localStorage.setItem("tandrel:modelConfigValidated", "true");
  localStorage.setItem("tandrel:allowlist", JSON.stringify([{ id: "a1", domain: "friends.example" }]));
  localStorage.setItem("tandrel:blockedDomains", JSON.stringify([{ id: "b1", domain: "spam.example" }]));
  localStorage.setItem("tandrel:unsubscribedSenders", JSON.stringify(["news@shop.example"]));
  localStorage.setItem("tandrel:contacts:sortKey", "name");
  localStorage.setItem("tandrel:contacts:sourcesExpanded", "true");
  localStorage.setItem("tandrel:diagnosticsEnabled", "true");
}

let fake: FakeChannel;
beforeEach(() => {
  localStorage.clear();
  fake = installFakeChannel({ set_model_api_key: null, get_accounts: [], contacts_set_default_state: { prefs: {}, contacts: [] } });
});
afterEach(() => vi.restoreAllMocks());

describe("settings backup round trip", () => {
  it("seals the key with the passphrase, never writes it in clear, and restores everything", async () => {
    seedStorage();
    const backup = await buildSettingsBackup([account("1", "me@icloud.example")], "blocked", {
      now: new Date("2026-03-01T10:00:00Z"),
      apiKey: KEY,
      passphrase: "correct horse",
    });
    const text = settingsBackupText(backup);
    expect(text).not.toContain(KEY);
    expect(text).not.toContain("demoMode");
    expect(Object.keys(JSON.parse(text)).slice(0, 5)).toEqual(["kind", "version", "exportedAt", "includesApiKey", "settings"]);
    expect(backup).toMatchObject({ includesApiKey: true, modelConfigValidated: true, modelConfig: { provider: "openai", apiKey: "" } });

    localStorage.clear();
    localStorage.setItem("tandrel:settings", JSON.stringify({ demoMode: false }));
    const parsed = parseSettingsBackup(text);
    expect(summarizeSettingsBackup(parsed)).toMatchObject({ allowedSenders: 1, blockedSenders: 1, accountPrefs: 1, includesApiKey: true });
    await applySettingsBackup(parsed, "correct horse");

    expect(fake.callsOf("set_model_api_key")).toEqual([{ apiKey: KEY }]);
    expect(JSON.parse(localStorage.getItem("tandrel:settings")!)).toMatchObject({ demoMode: false, markAsReadByDefault: true });
    expect(localStorage.getItem("tandrel:modelConfig")).not.toContain("apiKey");
    expect(JSON.parse(localStorage.getItem("tandrel:allowlist")!)).toEqual([{ id: "a1", domain: "friends.example" }]);
    expect(localStorage.getItem("tandrel:modelConfigValidated")).toBe("true");
    expect(localStorage.getItem("tandrel:contacts:sortKey")).toBe("name");
    expect(localStorage.getItem("tandrel:contacts:sourcesExpanded")).toBe("true");
    expect(localStorage.getItem("tandrel:diagnosticsEnabled")).toBe("true");
    expect(localStorage.getItem("tandrel:onboardingComplete")).toBe("true");
  });

  it("refuses a wrong passphrase before anything is written", async () => {
    seedStorage();
    const text = settingsBackupText(await buildSettingsBackup([], "rules", { now: new Date(), apiKey: KEY, passphrase: "right" }));
    localStorage.clear();
    await expect(applySettingsBackup(parseSettingsBackup(text), "wrong")).rejects.toThrow("Wrong passphrase for the API key in this backup.");
    expect(localStorage.length).toBe(0);
    expect(fake.callsOf("set_model_api_key")).toEqual([]);
  });

  it.each([
    ["no key asked for", undefined, "pass"],
    ["key asked for but none stored", "  ", "pass"],
    ["key without a passphrase", KEY, undefined],
  ])("leaves the key out: %s, and the current key and flag stay", async (_name, apiKey, passphrase) => {
    seedStorage();
    const backup = await buildSettingsBackup([], "rules", { now: new Date(), apiKey, passphrase });
    expect(backup).toMatchObject({ includesApiKey: false, modelConfigValidated: false, modelConfig: { apiKey: "" } });
    expect(backup.encryptedApiKey).toBeUndefined();
    localStorage.setItem("tandrel:modelConfigValidated", "true");
    await applySettingsBackup(parseSettingsBackup(settingsBackupText(backup)));
    expect(fake.callsOf("set_model_api_key")).toEqual([]);
    expect(localStorage.getItem("tandrel:modelConfigValidated")).toBe("true");
  });
});

describe("malformed backups", () => {
  const good = { kind: "tandrel-settings-backup", version: 1 };
  it.each([
    ["not JSON", "{oops", "Invalid JSON format."],
    ["an array", "[]", "Unrecognized Tandrel settings backup."],
    ["a rules file", JSON.stringify({ version: 5, rules: [], customRules: [] }), "That looks like a Tandrel rules file, not a settings backup. Import it from the Rules tab instead."],
    ["another kind", JSON.stringify({ kind: "other", version: 1 }), "Unrecognized Tandrel settings backup."],
    ["version as text", JSON.stringify({ ...good, version: "1" }), "Unrecognized Tandrel settings backup."],
    ["version 0", JSON.stringify({ ...good, version: 0 }), "Unrecognized Tandrel settings backup."],
    ["a newer version", JSON.stringify({ ...good, version: 2 }), "This backup was written by a newer version of Tandrel. Update Tandrel and try again."],
    [
      "a key sealed too weakly",
      JSON.stringify({ ...good, includesApiKey: true, encryptedApiKey: { alg: "PBKDF2-SHA256+AES-256-GCM", iterations: 10, salt: "", iv: "", ciphertext: "x" } }),
      "The backup's encrypted API key is damaged.",
    ],
  ])("%s", (_name, text, message) => {
    expect(() => parseSettingsBackup(text)).toThrow(message);
  });

  it("normalises the values the format reads leniently", () => {
    const b = parseSettingsBackup(
      JSON.stringify({
        ...good,
        settings: { unsubscribeFailureAction: "TRASH", gmailApplyActionsToThread: "yes", demoMode: true },
        unsubscribedSenders: ["A@B.example"],
        contactsDefaultState: "maybe",
        accountPrefs: [{ email: "x@y.example", mode: "paused" }, { mode: "live" }, "z"],
        diagnosticsEnabled: "true",
      }),
    );
    expect(b.settings).toMatchObject({ unsubscribeFailureAction: "leave", gmailApplyActionsToThread: false });
    expect(b.settings.demoMode).toBeUndefined();
    expect(b).toMatchObject({ allowlist: [], unsubscribedSenders: ["a@b.example"], contactsDefaultState: "rules", diagnosticsEnabled: false, exportedAt: "" });
    expect(b.accountPrefs).toEqual([{ email: "x@y.example" }]);
  });

  it("imports a file with its key in clear text minus the key, and says why", async () => {
    seedStorage();
    const b = parseSettingsBackup(
      JSON.stringify({
        ...good,
        includesApiKey: true,
        modelConfig: { provider: "openai", apiKey: "sk-clear-text", model: "m2" },
        modelConfigValidated: true,
        allowlist: [{ id: "n1", domain: "new.example" }],
      }),
    );
    expect(b).toMatchObject({ includesApiKey: false, modelConfig: { provider: "openai", model: "m2", apiKey: "" } });
    expect(b.apiKeyLeftOut).toMatch(/plain text.*left out/);
    await applySettingsBackup(b);
    expect(fake.callsOf("set_model_api_key")).toEqual([]);
    expect(JSON.stringify({ ...localStorage })).not.toContain("sk-clear-text");
    expect(JSON.parse(localStorage.getItem("tandrel:allowlist")!)).toEqual([{ id: "n1", domain: "new.example" }]);
  });
});

describe("backups that import what they can", () => {
  const good = { kind: "tandrel-settings-backup", version: 1, allowlist: [{ id: "n1", domain: "new.example" }] };
  it.each([
    ["a key claimed but missing", { includesApiKey: true }],
    ["a blank key the file says it includes", { includesApiKey: true, modelConfig: { provider: "openai", apiKey: "" } }],
    ["a key of blanks the file says it includes", { includesApiKey: true, modelConfig: { provider: "openai", apiKey: "   " } }],
    ["a null sealed key", { includesApiKey: true, encryptedApiKey: null }],
  ])("takes %s as no key and imports the rest", async (_name, fields) => {
    seedStorage();
    const b = parseSettingsBackup(JSON.stringify({ ...good, ...fields }));
    expect(b).toMatchObject({ includesApiKey: false, modelConfig: { apiKey: "" } });
    expect(b.apiKeyLeftOut).toBeUndefined();
    await applySettingsBackup(b);
    expect(fake.callsOf("set_model_api_key")).toEqual([]);
    expect(localStorage.getItem("tandrel:modelConfigValidated")).toBe("true");
    expect(JSON.parse(localStorage.getItem("tandrel:allowlist")!)).toEqual(good.allowlist);
  });

  it("restores all but a sealed key without its passphrase", async () => {
    seedStorage();
    const sealed = await buildSettingsBackup([], "rules", { now: new Date(), apiKey: KEY, passphrase: "p" });
    localStorage.clear();
    await applySettingsBackup(withoutSealedKey(parseSettingsBackup(settingsBackupText(sealed))));
    expect(fake.callsOf("set_model_api_key")).toEqual([]);
    expect(JSON.parse(localStorage.getItem("tandrel:allowlist")!)).toEqual([{ id: "a1", domain: "friends.example" }]);
    expect(localStorage.getItem("tandrel:modelConfigValidated")).toBeNull();
  });
});

describe("hostile backups", () => {
  const good = { kind: "tandrel-settings-backup", version: 1 };
  const rule = { id: "r1", description: "d", action: "trash", enabled: true };
  it.each([
    ["a null in the allow list", { allowlist: [null] }, "Invalid backup: allowlist[0] must be an object."],
    ["an entry without its domain", { allowlist: [{ id: "a" }] }, "Invalid backup: allowlist[0].domain must be text."],
    ["a list that is not a list", { blockedDomains: "nope" }, "Invalid backup: blockedDomains must be a list."],
    ["a number among the senders", { unsubscribedSenders: ["a@b.example", 3] }, "Invalid backup: unsubscribedSenders[1] must be text."],
    ["a custom rule without enabled", { customRules: [{ id: "r", description: "d", action: "trash" }] }, "Invalid backup: customRules[0].enabled must be true or false."],
    [
      "a constraint field of the wrong type",
      { customRules: [{ ...rule, senderConstraint: { domain: 7 } }] },
      "Invalid backup: customRules[0].senderConstraint.domain must be text.",
    ],
    ["a catalogue rule that is null", { rules: [null] }, "Invalid backup: rules[0] must be an object."],
    ["a protection entry without a key", { unsubscribeProtection: [{ id: "p", name: "n", deliveryKind: "manual" }] }, "Invalid backup: unsubscribeProtection[0].key must be text."],
    ["an override of the wrong type", { ruleOverrides: { spam: { threshold: "high" } } }, "Invalid backup: ruleOverrides.spam.threshold must be a number."],
    ["a setting of the wrong type", { settings: { spamhausEnabled: "yes" } }, "Invalid backup: settings.spamhausEnabled must be true or false."],
    ["a model setting of the wrong type", { modelConfig: { provider: 5 } }, "Invalid backup: modelConfig.provider must be text."],
    ["a model record that is null", { modelConfig: null }, "Invalid backup: modelConfig must be an object."],
    ["settings that are null", { settings: null }, "Invalid backup: settings must be an object."],
    ["account preferences of the wrong type", { accountPrefs: [{ email: "a@b.example", enabled: "yes" }] }, "Invalid backup: accountPrefs[0].enabled must be true or false."],
    ["contact preferences of the wrong type", { contactsUiPrefs: { sourcesExpanded: "true" } }, "Invalid backup: contactsUiPrefs.sourcesExpanded must be true or false."],
    ["an oversize file", { allowlist: [{ id: "a", domain: "x".repeat(4 * 1024 * 1024) }] }, "Invalid backup: the file is larger than 4 MB."],
  ])("refuses %s with the field's name and writes nothing", (_name, fields, message) => {
    seedStorage();
    const before = { ...localStorage };
    expect(() => parseSettingsBackup(JSON.stringify({ ...good, ...fields }))).toThrow(message);
    expect({ ...localStorage }).toEqual(before);
  });

  it("a restore that does not fit leaves the old settings whole", async () => {
    seedStorage();
    const before = { ...localStorage };
    const b = parseSettingsBackup(
      JSON.stringify({ ...good, allowlist: [{ id: "n1", domain: "new.example" }], customRules: [rule], settings: { markAsReadByDefault: false } }),
    );
    const real = Storage.prototype.setItem;
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(function (this: Storage, key: string, value: string) {
      if (key === "tandrel:unsubscribedSenders") throw new DOMException("quota", "QuotaExceededError");
      real.call(this, key, value);
    });
    await expect(applySettingsBackup(b)).rejects.toThrow("do not fit");
    vi.restoreAllMocks();
    expect({ ...localStorage }).toEqual(before);
  });

  it("refuses a damaged sealed key with a clear message", async () => {
    const text = settingsBackupText(await buildSettingsBackup([], "rules", { now: new Date(), apiKey: KEY, passphrase: "p" }));
    const raw = JSON.parse(text);
    raw.encryptedApiKey.iv = "not base64!";
    await expect(applySettingsBackup(parseSettingsBackup(JSON.stringify(raw)), "p")).rejects.toThrow("The backup's encrypted API key is damaged.");
  });
});

describe("account preferences on restore", () => {
  it("updates connected accounts matched by address, skips the others, and sets the contact default", async () => {
    fake.answers.set("get_accounts", [account("7", "Me@iCloud.example", { contactsSyncEnabled: false })]);
    fake.answers.set("update_account_preferences", null);
    fake.answers.set("contacts_set_account_sync_enabled", null);
    const b = parseSettingsBackup(
      JSON.stringify({
        kind: "tandrel-settings-backup",
        version: 1,
        contactsDefaultState: "allowed",
        accountPrefs: [
          { email: "me@icloud.example", mode: "live", enabled: true, contactsSyncEnabled: true },
          { email: "gone@elsewhere.example", mode: "live" },
        ],
      }),
    );
    expect(await restoreAccountPreferences(b)).toBe(1);
    expect(fake.callsOf("update_account_preferences")).toEqual([
      { id: "7", enabled: true, autoUnsubscribeEnabled: null, mode: "live", autoReplyEnabled: null, autoReplyCategories: null, autoReplyTemplate: null },
    ]);
    expect(fake.callsOf("contacts_set_account_sync_enabled")).toEqual([{ accountEmail: "Me@iCloud.example", enabled: true }]);
    expect(fake.callsOf("contacts_set_default_state")).toEqual([{ state: "allowed" }]);
  });

  it("counts nothing and skips the default state when the accounts cannot be listed", async () => {
    fake.answers.delete("get_accounts");
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(await restoreAccountPreferences(parseSettingsBackup(JSON.stringify({ kind: "tandrel-settings-backup", version: 1 })))).toBe(0);
    expect(fake.callsOf("contacts_set_default_state")).toEqual([]);
  });
});
