// The frame's local-storage keys and its start-up read of them. Every read
// falls back to the default on a missing key or invalid JSON.
import { readStoredJson, readStoredText } from "../shared/storage/localJson";
import { mergeInterfaceSettings, normalizeModelSettings, type InterfaceSettings, type ModelSettings } from "../triage/settings/settings";
import {
  cleanOverrides,
  collectActivePackIds,
  loadBaseRules,
  migrateProtectionEntries,
  type CatalogRule,
  type CustomRule,
  type ListEntry,
  type ProtectionEntry,
  type RuleOverrides,
} from "../triage/rules/rules";
import { parseActivity, type ActivityItem } from "../triage/pipeline/activity";
import { MODEL_CONFIG_KEY, withoutKey } from "../triage/modelScreen/modelKey";

export const keys = {
  modelConfig: MODEL_CONFIG_KEY,
  modelConfigValidated: "tandrel:modelConfigValidated",
  settings: "tandrel:settings",
  rules: "tandrel:rules",
  appliedPackIds: "tandrel:appliedPackIds",
  rulePackState: "tandrel:rulePackState",
  ruleOverrides: "tandrel:ruleOverrides",
  customRules: "tandrel:customRules",
  allowlist: "tandrel:allowlist",
  blockedDomains: "tandrel:blockedDomains",
  unsubscribeProtection: "tandrel:unsubscribeProtection",
  unsubscribedSenders: "tandrel:unsubscribedSenders",
  unsubscribedHistory: "tandrel:unsubscribedHistory",
  onboardingComplete: "tandrel:onboardingComplete",
} as const;

export interface InitialFrameState {
  // Without the key: it is read from the keyring after start.
  modelSettings: ModelSettings;
  modelConfigValidated: boolean;
  settings: InterfaceSettings;
  rules: CatalogRule[];
  appliedPackIds: string[];
  ruleOverrides: RuleOverrides;
  customRules: CustomRule[];
  allowlist: ListEntry[];
  blockedSenders: ListEntry[];
  unsubscribeProtection: ProtectionEntry[];
  unsubscribedSenders: Set<string>;
  unsubscribedHistory: ActivityItem[];
  onboardingComplete: boolean;
}

const list = <T,>(key: string): T[] => {
  const v = readStoredJson<unknown>(key, []);
  return Array.isArray(v) ? (v as T[]) : [];
};

export function loadInitialFrameState(now = Date.now()): InitialFrameState {
  const storedModel = readStoredJson<Partial<ModelSettings> | null>(keys.modelConfig, null);
  const storedRules = readStoredJson<unknown>(keys.rules, []);
  const storedPacks = list<string>(keys.appliedPackIds).filter((x) => typeof x === "string");
  return {
    modelSettings: { ...normalizeModelSettings(storedModel ? withoutKey(storedModel) : null), apiKey: "" },
    modelConfigValidated: readStoredJson<unknown>(keys.modelConfigValidated, false) === true,
    settings: mergeInterfaceSettings(readStoredJson<unknown>(keys.settings, {})),
    rules: loadBaseRules(storedRules),
    appliedPackIds:
      storedPacks.length > 0 ? storedPacks : collectActivePackIds(Array.isArray(storedRules) ? storedRules : []),
    ruleOverrides: cleanOverrides(readStoredJson<unknown>(keys.ruleOverrides, {})),
    customRules: list<CustomRule>(keys.customRules),
    allowlist: list<ListEntry>(keys.allowlist),
    blockedSenders: list<ListEntry>(keys.blockedDomains),
    unsubscribeProtection: migrateProtectionEntries(readStoredJson<unknown>(keys.unsubscribeProtection, []), now),
    unsubscribedSenders: new Set(
      list<unknown>(keys.unsubscribedSenders)
        .filter((x): x is string => typeof x === "string")
        .map((x) => x.toLowerCase()),
    ),
    unsubscribedHistory: parseActivity(readStoredJson<unknown>(keys.unsubscribedHistory, [])),
    onboardingComplete: readStoredText(keys.onboardingComplete) === "true",
  };
}
