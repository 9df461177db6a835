// The settings backup file: what one installation hands to another. Accounts,
// their secrets, logs and caches never go in; the model key only sealed with
// the user's passphrase.
import { callCore } from "../shared/core";
import { readStoredChecked, readStoredList, readStoredParsed, readStoredText, writeStoredBatch } from "../shared/storage/localJson";
import type { Account } from "../shared/types";
import { setAccountContactSyncEnabled, setDefaultContactState } from "../contacts/commands";
import { cleanOverrides, collectActivePackIds, computeStack, restoreBaselines } from "../triage/rules/rules";
import type { CatalogRule, CustomRule, ListEntry, ProtectionEntry, RuleOverrides, RuleStackState } from "../triage/rules/rules";
import {
  interfaceSettingFields,
  mergeInterfaceSettings,
  modelSettingsShape,
  normalizeModelSettings,
  storedModelSettings,
  type InterfaceSettings,
  type ModelSettings,
} from "../triage/settings/settings";
import { keys } from "../app/frameStorage";
import { anyObject, flag, listOf, optional, record, ShapeError, text, type Guard } from "../shared/storage/shape";
import { catalogRuleShape, customRuleShape, listEntryShape, protectionEntryShape, ruleOverridesShape, textList } from "../triage/rules/shapes";
import { withoutKey } from "../triage/modelScreen/modelKey";
import { isKeyEnvelope, openApiKey, sealApiKey, type KeyEnvelope } from "./keyEnvelope";

export const SETTINGS_BACKUP_FILE_NAME = "tandrel-settings.json";
export const SETTINGS_BACKUP_KIND = "tandrel-settings-backup";
export const SETTINGS_BACKUP_VERSION = 1;

const CONTACT_PREF_KEYS = {
  stateFilter: "tandrel:contacts:stateFilter",
  sortKey: "tandrel:contacts:sortKey",
  sortDir: "tandrel:contacts:sortDir",
  sourcesExpanded: "tandrel:contacts:sourcesExpanded",
} as const;
const DIAGNOSTICS_KEY = "tandrel:diagnosticsEnabled";

export type ContactDefaultState = "rules" | "allowed" | "blocked";

export interface ContactsUiPrefs {
  stateFilter?: string;
  sortKey?: string;
  sortDir?: string;
  sourcesExpanded?: boolean;
}

export interface AccountPrefs {
  email: string;
  enabled?: boolean;
  mode?: string;
  autoUnsubscribeEnabled?: boolean;
  autoReplyEnabled?: boolean;
  autoReplyCategories?: string[];
  autoReplyTemplate?: string;
  contactsSyncEnabled?: boolean;
}

export interface SettingsBackup {
  kind: typeof SETTINGS_BACKUP_KIND;
  version: number;
  exportedAt: string;
  includesApiKey: boolean;
  settings: InterfaceSettings;
  // `apiKey` is always "": a key travels only in `encryptedApiKey`.
  modelConfig: ModelSettings;
  encryptedApiKey?: KeyEnvelope;
  // Why a key that the file holds was not taken over (only on import).
  apiKeyLeftOut?: string;
  modelConfigValidated: boolean;
  rules: CatalogRule[];
  customRules: CustomRule[];
  appliedPackIds: string[];
  ruleOverrides: RuleOverrides;
  rulePackState: RuleStackState;
  allowlist: ListEntry[];
  blockedDomains: ListEntry[];
  unsubscribeProtection: ProtectionEntry[];
  unsubscribedSenders: string[];
  contactsDefaultState: ContactDefaultState;
  contactsUiPrefs: ContactsUiPrefs;
  accountPrefs: AccountPrefs[];
  diagnosticsEnabled: boolean;
}

export class SettingsBackupError extends Error {}

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);
const contactState = (v: unknown): ContactDefaultState => (v === "allowed" || v === "blocked" ? v : "rules");

function withoutDemoMode(settings: InterfaceSettings): InterfaceSettings {
  const { demoMode: _drop, ...rest } = settings;
  return rest as InterfaceSettings;
}

function rulesAndPacks(storedRules: CatalogRule[], storedPackIds: string[]) {
  const rules = restoreBaselines(storedRules);
  const stack = computeStack(rules, storedPackIds.length > 0 ? storedPackIds : collectActivePackIds(storedRules));
  return { rules, appliedPackIds: stack.stackState.appliedPackIds, rulePackState: stack.stackState };
}

function accountPrefsOf(a: Account): AccountPrefs {
  return {
    email: a.email,
    enabled: a.enabled,
    mode: a.mode,
    autoUnsubscribeEnabled: a.autoUnsubscribeEnabled,
    autoReplyEnabled: a.autoReplyEnabled,
    autoReplyCategories: a.autoReplyCategories,
    autoReplyTemplate: a.autoReplyTemplate,
    contactsSyncEnabled: a.contactsSyncEnabled,
  };
}

export interface BuildOptions {
  now: Date;
  // Given only when the user asked for the key and gave a passphrase.
  apiKey?: string;
  passphrase?: string;
}

export async function buildSettingsBackup(accounts: Account[], contactsDefault: string, options: BuildOptions): Promise<SettingsBackup> {
  const apiKey = (options.apiKey ?? "").trim();
  const encryptedApiKey = apiKey && options.passphrase ? await sealApiKey(apiKey, options.passphrase) : undefined;
  const includesApiKey = !!encryptedApiKey;
  const uiPrefs: ContactsUiPrefs = {};
  for (const name of ["stateFilter", "sortKey", "sortDir"] as const) {
    const v = readStoredText(CONTACT_PREF_KEYS[name]);
    if (v !== null) uiPrefs[name] = v;
  }
  const expanded = readStoredText(CONTACT_PREF_KEYS.sourcesExpanded);
  if (expanded !== null) uiPrefs.sourcesExpanded = expanded === "true";
  const packs = rulesAndPacks(readStoredList(keys.rules, catalogRuleShape), readStoredList(keys.appliedPackIds, text));
  return {
    kind: SETTINGS_BACKUP_KIND,
    version: SETTINGS_BACKUP_VERSION,
    exportedAt: options.now.toISOString(),
    includesApiKey,
    settings: withoutDemoMode(readStoredParsed(keys.settings, mergeInterfaceSettings, mergeInterfaceSettings({}))),
    modelConfig: { ...normalizeModelSettings(readStoredParsed(keys.modelConfig, storedModelSettings, null)), apiKey: "" },
    ...(encryptedApiKey ? { encryptedApiKey } : {}),
    modelConfigValidated: includesApiKey && readStoredChecked(keys.modelConfigValidated, flag, false),
    rules: packs.rules,
    customRules: readStoredList(keys.customRules, customRuleShape),
    appliedPackIds: packs.appliedPackIds,
    ruleOverrides: cleanOverrides(readStoredChecked(keys.ruleOverrides, ruleOverridesShape, {})),
    rulePackState: packs.rulePackState,
    allowlist: readStoredList(keys.allowlist, listEntryShape),
    blockedDomains: readStoredList(keys.blockedDomains, listEntryShape),
    unsubscribeProtection: readStoredList(keys.unsubscribeProtection, protectionEntryShape),
    unsubscribedSenders: readStoredList(keys.unsubscribedSenders, text),
    contactsDefaultState: contactState(contactsDefault),
    contactsUiPrefs: uiPrefs,
    accountPrefs: accounts.map(accountPrefsOf),
    diagnosticsEnabled: readStoredText(DIAGNOSTICS_KEY) === "true",
  };
}

export const settingsBackupText = (backup: SettingsBackup) => JSON.stringify(backup, null, 2);

const UNRECOGNIZED = "Unrecognized Tandrel settings backup.";

// Larger than any real backup, and than local storage could hold.
export const SETTINGS_BACKUP_MAX_CHARS = 4 * 1024 * 1024;

export const CLEAR_KEY_LEFT_OUT =
  "The API key in this backup was saved in plain text, so it was left out: a key is only taken over sealed with a passphrase. Enter it again on the Model tab.";

const contactsUiPrefsShape = record({
  stateFilter: optional(text),
  sortKey: optional(text),
  sortDir: optional(text),
  sourcesExpanded: optional(flag),
});

const accountPrefsShape = record({
  email: text,
  enabled: optional(flag),
  mode: optional(text),
  autoUnsubscribeEnabled: optional(flag),
  autoReplyEnabled: optional(flag),
  autoReplyCategories: optional(listOf(text)),
  autoReplyTemplate: optional(text),
  contactsSyncEnabled: optional(flag),
});
const anyValue: Guard<unknown> = (v) => v;

function checkedAt<T>(value: unknown, path: string, guard: Guard<T>): T {
  try {
    return guard(value, path);
  } catch (e) {
    if (e instanceof ShapeError) throw new SettingsBackupError(`Invalid backup: ${e.message}`);
    throw e;
  }
}

// The file's value at `name` through the guard; absent gives the fallback.
const field = <T>(raw: Record<string, unknown>, name: string, guard: Guard<T>, fallback: T): T =>
  raw[name] === undefined ? fallback : checkedAt(raw[name], name, guard);

function backupSettings(raw: Record<string, unknown>): InterfaceSettings {
  const fileSettings = field(raw, "settings", anyObject, {});
  const checks: Record<string, Guard<unknown>> = { ...interfaceSettingFields };
  // These two are read leniently below, as the file format has always allowed.
  delete checks.gmailApplyActionsToThread;
  delete checks.unsubscribeFailureAction;
  delete checks.demoMode;
  field(raw, "settings", record(Object.fromEntries(Object.entries(checks).map(([k, g]) => [k, optional(g)]))), {});
  const settings = withoutDemoMode(mergeInterfaceSettings(fileSettings));
  settings.gmailApplyActionsToThread = fileSettings.gmailApplyActionsToThread === true;
  settings.unsubscribeFailureAction = fileSettings.unsubscribeFailureAction === "trash" ? "trash" : "leave";
  return settings;
}

// Every list and record is checked before anything is taken over; the first
// element that fails refuses the file with its field's name.
export function parseSettingsBackup(text: string): SettingsBackup {
  if (text.length > SETTINGS_BACKUP_MAX_CHARS) throw new SettingsBackupError("Invalid backup: the file is larger than 4 MB.");
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    throw new SettingsBackupError("Invalid JSON format.");
  }
  if (!isObject(raw)) throw new SettingsBackupError(UNRECOGNIZED);
  if (raw.kind !== SETTINGS_BACKUP_KIND) {
    if (Array.isArray(raw.rules) && Array.isArray(raw.customRules))
      throw new SettingsBackupError("That looks like a Tandrel rules file, not a settings backup. Import it from the Rules tab instead.");
    throw new SettingsBackupError(UNRECOGNIZED);
  }
  if (typeof raw.version !== "number" || !(raw.version >= 1)) throw new SettingsBackupError(UNRECOGNIZED);
  if (raw.version > SETTINGS_BACKUP_VERSION) throw new SettingsBackupError("This backup was written by a newer version of Tandrel. Update Tandrel and try again.");
  const modelConfig = field(raw, "modelConfig", modelSettingsShape, {}) as Record<string, unknown>;
  // A key is taken only sealed. One that claims to be sealed but is not
  // refuses the file; one in clear text is left out and the rest imported,
  // as is everything of a file whose key is blank.
  const clearKey = typeof modelConfig.apiKey === "string" && modelConfig.apiKey.trim() !== "";
  const wantsKey = raw.includesApiKey === true && raw.encryptedApiKey !== undefined && raw.encryptedApiKey !== null;
  if (wantsKey && !isKeyEnvelope(raw.encryptedApiKey)) throw new SettingsBackupError("The backup's encrypted API key is damaged.");

  const settings = backupSettings(raw);
  const rules = field(raw, "rules", listOf(catalogRuleShape), []);
  const packs = rulesAndPacks(rules, field(raw, "appliedPackIds", textList, []));
  // Entries without an address match no account and are skipped; the others
  // are sent to the core, so each of their fields is checked.
  const accountPrefs = field(raw, "accountPrefs", listOf(anyValue), []).flatMap((p, i): AccountPrefs[] => {
    if (!isObject(p) || typeof p.email !== "string") return [];
    const { mode, ...rest } = checkedAt(p, `accountPrefs[${i}]`, accountPrefsShape);
    return [mode === "learning" || mode === "live" ? { ...rest, mode } : rest];
  });
  return {
    kind: SETTINGS_BACKUP_KIND,
    version: raw.version,
    exportedAt: typeof raw.exportedAt === "string" ? raw.exportedAt : "",
    includesApiKey: wantsKey,
    ...(clearKey && !wantsKey ? { apiKeyLeftOut: CLEAR_KEY_LEFT_OUT } : {}),
    settings,
    // A clear-text key in a file is never taken over: it is asked for again.
    modelConfig: { ...normalizeModelSettings(modelConfig), apiKey: "" },
    ...(wantsKey ? { encryptedApiKey: raw.encryptedApiKey as KeyEnvelope } : {}),
    modelConfigValidated: raw.modelConfigValidated === true,
    rules: packs.rules,
    customRules: field(raw, "customRules", listOf(customRuleShape), []),
    appliedPackIds: packs.appliedPackIds,
    ruleOverrides: cleanOverrides(field(raw, "ruleOverrides", ruleOverridesShape, {})),
    rulePackState: packs.rulePackState,
    allowlist: field(raw, "allowlist", listOf(listEntryShape), []),
    blockedDomains: field(raw, "blockedDomains", listOf(listEntryShape), []),
    unsubscribeProtection: field(raw, "unsubscribeProtection", listOf(protectionEntryShape), []),
    unsubscribedSenders: field(raw, "unsubscribedSenders", textList, []).map((s) => s.toLowerCase()),
    contactsDefaultState: contactState(raw.contactsDefaultState),
    contactsUiPrefs: field(raw, "contactsUiPrefs", contactsUiPrefsShape, {}),
    accountPrefs,
    diagnosticsEnabled: raw.diagnosticsEnabled === true,
  };
}

export function summarizeSettingsBackup(b: SettingsBackup) {
  return {
    exportedAt: b.exportedAt,
    builtInRules: b.rules.length,
    customRules: b.customRules.length,
    rulePacks: b.appliedPackIds.length,
    allowedSenders: b.allowlist.length,
    blockedSenders: b.blockedDomains.length,
    unsubscribeProtection: b.unsubscribeProtection.length,
    accountPrefs: b.accountPrefs.length,
    includesApiKey: b.includesApiKey,
  };
}

// For a user without the passphrase: everything but the sealed key, which
// leaves the installation's own key as it is.
export function withoutSealedKey(b: SettingsBackup): SettingsBackup {
  const { encryptedApiKey: _sealed, ...rest } = b;
  return { ...rest, includesApiKey: false, modelConfigValidated: false };
}

// Everything is staged and checked before anything is written: a wrong
// passphrase or settings that do not fit change nothing (StoredBatchError).
export async function applySettingsBackup(b: SettingsBackup, passphrase?: string): Promise<void> {
  const apiKey = b.includesApiKey && b.encryptedApiKey ? await openApiKey(b.encryptedApiKey, passphrase ?? "") : null;
  const current = readStoredParsed(keys.settings, mergeInterfaceSettings, mergeInterfaceSettings({}));
  const json = (key: string, value: unknown) => [key, JSON.stringify(value)] as const;
  const entries: (readonly [string, string])[] = [
    json(keys.settings, { ...b.settings, ...(current.demoMode !== undefined ? { demoMode: current.demoMode } : {}) }),
    ...(apiKey !== null ? [json(keys.modelConfigValidated, b.modelConfigValidated)] : []),
    json(keys.modelConfig, withoutKey(normalizeModelSettings(b.modelConfig))),
    json(keys.rules, b.rules),
    json(keys.customRules, b.customRules),
    json(keys.appliedPackIds, b.appliedPackIds),
    json(keys.ruleOverrides, b.ruleOverrides),
    json(keys.rulePackState, b.rulePackState),
    json(keys.allowlist, b.allowlist),
    json(keys.blockedDomains, b.blockedDomains),
    json(keys.unsubscribeProtection, b.unsubscribeProtection),
    json(keys.unsubscribedSenders, b.unsubscribedSenders),
    [keys.onboardingComplete, "true"],
    [DIAGNOSTICS_KEY, b.diagnosticsEnabled ? "true" : "false"],
  ];
  for (const name of ["stateFilter", "sortKey", "sortDir"] as const) {
    const v = b.contactsUiPrefs[name];
    if (typeof v === "string") entries.push([CONTACT_PREF_KEYS[name], v]);
  }
  if (typeof b.contactsUiPrefs.sourcesExpanded === "boolean")
    entries.push([CONTACT_PREF_KEYS.sourcesExpanded, b.contactsUiPrefs.sourcesExpanded ? "true" : "false"]);
  const undo = writeStoredBatch(entries);
  if (apiKey === null) return;
  try {
    await callCore("set_model_api_key", { apiKey });
  } catch (e) {
    undo();
    throw e;
  }
}

export async function restoreAccountPreferences(b: SettingsBackup): Promise<number> {
  let accounts: Account[];
  try {
    accounts = await callCore<Account[]>("get_accounts");
  } catch (e) {
    console.error("get_accounts during restore failed:", e);
    return 0;
  }
  let applied = 0;
  for (const prefs of b.accountPrefs) {
    const account = accounts.find((a) => a.email.toLowerCase() === prefs.email.toLowerCase());
    if (!account) continue;
    try {
      await callCore("update_account_preferences", {
        id: account.id,
        enabled: prefs.enabled ?? null,
        autoUnsubscribeEnabled: prefs.autoUnsubscribeEnabled ?? null,
        mode: prefs.mode ?? null,
        autoReplyEnabled: prefs.autoReplyEnabled ?? null,
        autoReplyCategories: prefs.autoReplyCategories ?? null,
        autoReplyTemplate: prefs.autoReplyTemplate ?? null,
      });
      applied++;
    } catch (e) {
      console.error("update_account_preferences failed:", prefs.email, e);
    }
    if (typeof prefs.contactsSyncEnabled === "boolean" && prefs.contactsSyncEnabled !== account.contactsSyncEnabled) {
      try {
        await setAccountContactSyncEnabled(account.email, prefs.contactsSyncEnabled);
      } catch (e) {
        console.error("contacts_set_account_sync_enabled failed:", e);
      }
    }
  }
  try {
    await setDefaultContactState(b.contactsDefaultState);
  } catch (e) {
    console.error("contacts_set_default_state during restore failed:", e);
  }
  return applied;
}
