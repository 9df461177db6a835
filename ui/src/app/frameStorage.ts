// The frame's local-storage keys and its start-up read of them. Every read
// falls back to the default on a missing key or invalid JSON, and every
// stored record is checked against its shape: one that fails is dropped and
// reported, so no screen meets it.
import { UNSUBSCRIBED_SENDERS_KEY, unsubscribedRecord } from "../unsubscribe/unsubscribedRecord";
import { UNSUBSCRIBED_HISTORY_KEY, unsubscribeHistory } from "../unsubscribe/subscriptions/unsubscribeHistory";
import { readStoredChecked, readStoredList, readStoredParsed, readStoredText } from "../shared/storage/localJson";
import { catalogRuleShape, customRuleShape, listEntryShape, protectionEntryShape, ruleOverridesShape } from "../triage/rules/shapes";
import { flag, text } from "../shared/storage/shape";
import { mergeInterfaceSettings, normalizeModelSettings, storedModelSettings, type InterfaceSettings, type ModelSettings } from "../triage/settings/settings";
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
import type { ActivityItem } from "../triage/pipeline/activity";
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
  unsubscribedSenders: UNSUBSCRIBED_SENDERS_KEY,
  unsubscribedHistory: UNSUBSCRIBED_HISTORY_KEY,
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

export function loadInitialFrameState(now = Date.now()): InitialFrameState {
  const storedModel = readStoredParsed(keys.modelConfig, storedModelSettings, null);
  const storedRules = readStoredList(keys.rules, catalogRuleShape);
  const storedPacks = readStoredList(keys.appliedPackIds, text);
  return {
    modelSettings: { ...normalizeModelSettings(storedModel ? withoutKey(storedModel) : null), apiKey: "" },
    modelConfigValidated: readStoredChecked(keys.modelConfigValidated, flag, false),
    settings: readStoredParsed(keys.settings, mergeInterfaceSettings, mergeInterfaceSettings({})),
    rules: loadBaseRules(storedRules),
    appliedPackIds:
      storedPacks.length > 0 ? storedPacks : collectActivePackIds(storedRules),
    ruleOverrides: cleanOverrides(readStoredChecked(keys.ruleOverrides, ruleOverridesShape, {})),
    customRules: readStoredList(keys.customRules, customRuleShape),
    allowlist: readStoredList(keys.allowlist, listEntryShape),
    blockedSenders: readStoredList(keys.blockedDomains, listEntryShape),
    unsubscribeProtection: migrateProtectionEntries(readStoredList(keys.unsubscribeProtection, protectionEntryShape), now),
    unsubscribedSenders: new Set(unsubscribedRecord()),
    unsubscribedHistory: unsubscribeHistory(),
    onboardingComplete: readStoredText(keys.onboardingComplete) === "true",
  };
}
