// The settings backup file: what one installation hands to another. Accounts,
// their secrets, logs and caches never go in; the model key only sealed with
// the user's passphrase.
import { callCore } from "../shared/core";
import { readStoredJson, readStoredText, writeStoredJson, writeStoredText } from "../shared/storage/localJson";
import type { Account } from "../shared/types";
import { setAccountContactSyncEnabled, setDefaultContactState } from "../contacts/commands";
import { cleanOverrides, collectActivePackIds, computeStack, restoreBaselines } from "../triage/rules/rules";
import type { CatalogRule, CustomRule, ListEntry, ProtectionEntry, RuleOverrides, RuleStackState } from "../triage/rules/rules";
import { mergeInterfaceSettings, normalizeModelSettings, type InterfaceSettings, type ModelSettings } from "../triage/settings/settings";
import { keys } from "../app/frameStorage";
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
const array = <T>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);
const object = (v: unknown): Record<string, unknown> => (isObject(v) ? v : {});
const contactState = (v: unknown): ContactDefaultState => (v === "allowed" || v === "blocked" ? v : "rules");

function withoutDemoMode(settings: InterfaceSettings): InterfaceSettings {
  const { demoMode: _drop, ...rest } = settings;
  return rest as InterfaceSettings;
}

function rulesAndPacks(storedRules: unknown, storedPackIds: unknown) {
  const rules = restoreBaselines(array<CatalogRule>(storedRules));
  const ids = array<unknown>(storedPackIds).filter((id): id is string => typeof id === "string");
  const stack = computeStack(rules, ids.length > 0 ? ids : collectActivePackIds(array<CatalogRule>(storedRules)));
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
  const packs = rulesAndPacks(readStoredJson(keys.rules, []), readStoredJson(keys.appliedPackIds, []));
  return {
    kind: SETTINGS_BACKUP_KIND,
    version: SETTINGS_BACKUP_VERSION,
    exportedAt: options.now.toISOString(),
    includesApiKey,
    settings: withoutDemoMode(mergeInterfaceSettings(readStoredJson(keys.settings, {}))),
    modelConfig: { ...normalizeModelSettings(object(readStoredJson(keys.modelConfig, {}))), apiKey: "" },
    ...(encryptedApiKey ? { encryptedApiKey } : {}),
    modelConfigValidated: includesApiKey && readStoredJson<unknown>(keys.modelConfigValidated, false) === true,
    rules: packs.rules,
    customRules: array(readStoredJson(keys.customRules, [])),
    appliedPackIds: packs.appliedPackIds,
    ruleOverrides: cleanOverrides(readStoredJson(keys.ruleOverrides, {})),
    rulePackState: packs.rulePackState,
    allowlist: array(readStoredJson(keys.allowlist, [])),
    blockedDomains: array(readStoredJson(keys.blockedDomains, [])),
    unsubscribeProtection: array(readStoredJson(keys.unsubscribeProtection, [])),
    unsubscribedSenders: array(readStoredJson(keys.unsubscribedSenders, [])),
    contactsDefaultState: contactState(contactsDefault),
    contactsUiPrefs: uiPrefs,
    accountPrefs: accounts.map(accountPrefsOf),
    diagnosticsEnabled: readStoredText(DIAGNOSTICS_KEY) === "true",
  };
}

export const settingsBackupText = (backup: SettingsBackup) => JSON.stringify(backup, null, 2);

const UNRECOGNIZED = "Unrecognized Tandrel settings backup.";

export function parseSettingsBackup(text: string): SettingsBackup {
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
  // A key is taken only sealed; one that claims to be there but is not is refused, not dropped.
  const wantsKey = raw.includesApiKey === true;
  if (wantsKey && !isKeyEnvelope(raw.encryptedApiKey)) throw new SettingsBackupError("The backup's encrypted API key is damaged.");

  const settings = withoutDemoMode(mergeInterfaceSettings(raw.settings));
  const fileSettings = object(raw.settings);
  settings.gmailApplyActionsToThread = fileSettings.gmailApplyActionsToThread === true;
  settings.unsubscribeFailureAction = fileSettings.unsubscribeFailureAction === "trash" ? "trash" : "leave";
  const packs = rulesAndPacks(raw.rules, raw.appliedPackIds);
  const accountPrefs = array<unknown>(raw.accountPrefs)
    .filter((p): p is Record<string, unknown> => isObject(p) && typeof p.email === "string")
    .map((p) => {
      const { mode, ...rest } = p;
      return (mode === "learning" || mode === "live" ? { ...rest, mode } : rest) as unknown as AccountPrefs;
    });
  return {
    kind: SETTINGS_BACKUP_KIND,
    version: raw.version,
    exportedAt: typeof raw.exportedAt === "string" ? raw.exportedAt : "",
    includesApiKey: wantsKey,
    settings,
    // A clear-text key in a file is never taken over: it is asked for again.
    modelConfig: { ...normalizeModelSettings(object(raw.modelConfig)), apiKey: "" },
    ...(wantsKey ? { encryptedApiKey: raw.encryptedApiKey as KeyEnvelope } : {}),
    modelConfigValidated: raw.modelConfigValidated === true,
    rules: packs.rules,
    customRules: array(raw.customRules),
    appliedPackIds: packs.appliedPackIds,
    ruleOverrides: cleanOverrides(raw.ruleOverrides),
    rulePackState: packs.rulePackState,
    allowlist: array(raw.allowlist),
    blockedDomains: array(raw.blockedDomains),
    unsubscribeProtection: array(raw.unsubscribeProtection),
    unsubscribedSenders: array<unknown>(raw.unsubscribedSenders)
      .filter((s): s is string => typeof s === "string")
      .map((s) => s.toLowerCase()),
    contactsDefaultState: contactState(raw.contactsDefaultState),
    contactsUiPrefs: object(raw.contactsUiPrefs) as ContactsUiPrefs,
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

// The key is opened before anything is written, so a wrong passphrase changes nothing.
export async function applySettingsBackup(b: SettingsBackup, passphrase?: string): Promise<void> {
  const apiKey = b.includesApiKey && b.encryptedApiKey ? await openApiKey(b.encryptedApiKey, passphrase ?? "") : null;
  const current = mergeInterfaceSettings(readStoredJson(keys.settings, {}));
  writeStoredJson(keys.settings, { ...b.settings, ...(current.demoMode !== undefined ? { demoMode: current.demoMode } : {}) });
  if (apiKey !== null) {
    await callCore("set_model_api_key", { apiKey });
    writeStoredJson(keys.modelConfigValidated, b.modelConfigValidated);
  }
  writeStoredJson(keys.modelConfig, withoutKey(normalizeModelSettings(b.modelConfig)));
  writeStoredJson(keys.rules, b.rules);
  writeStoredJson(keys.customRules, b.customRules);
  writeStoredJson(keys.appliedPackIds, b.appliedPackIds);
  writeStoredJson(keys.ruleOverrides, b.ruleOverrides);
  writeStoredJson(keys.rulePackState, b.rulePackState);
  writeStoredJson(keys.allowlist, b.allowlist);
  writeStoredJson(keys.blockedDomains, b.blockedDomains);
  writeStoredJson(keys.unsubscribeProtection, b.unsubscribeProtection);
  writeStoredJson(keys.unsubscribedSenders, b.unsubscribedSenders);
  writeStoredText(keys.onboardingComplete, "true");
  writeStoredText(DIAGNOSTICS_KEY, b.diagnosticsEnabled ? "true" : "false");
  for (const name of ["stateFilter", "sortKey", "sortDir"] as const) {
    const v = b.contactsUiPrefs[name];
    if (typeof v === "string") writeStoredText(CONTACT_PREF_KEYS[name], v);
  }
  if (typeof b.contactsUiPrefs.sourcesExpanded === "boolean")
    writeStoredText(CONTACT_PREF_KEYS.sourcesExpanded, b.contactsUiPrefs.sourcesExpanded ? "true" : "false");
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
