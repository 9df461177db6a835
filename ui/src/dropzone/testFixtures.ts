// Small builders for the Dropzone's tests: decisions, results and the
// screen's inputs.
import type { Account } from "../shared/types";
import type { Classification, Decision } from "../triage/decision/decideMessage";
import { ruleCatalog, type CatalogRule, type CustomRule } from "../triage/rules/rules";
import { defaultInterfaceSettings, defaultModelSettings } from "../triage/settings/settings";
import type { DropzoneResult } from "./analysis";
import type { DropzoneScreenProps } from "./DropzoneScreen";

export const classified = (category: string, confidence: number, reasoning = ""): Classification => ({
  category,
  confidence,
  reasoning,
  status: "ok",
});

export function decision(fields: Partial<Decision> = {}): Decision {
  return {
    route: "evaluated",
    classification: null,
    resolution: null,
    shouldUnsubscribe: false,
    plannedActions: [],
    trace: { from: "", subject: "", finalAction: "allowed", steps: [{ label: "Classification", result: "pass", detail: "ok" }] },
    ...fields,
  };
}

export const catalogRule = (id: string, fields: Partial<CatalogRule> = {}): CatalogRule => ({
  ...ruleCatalog.find((r) => r.id === id)!,
  ...fields,
});

export const customRule = (id: string, fields: Partial<CustomRule> = {}): CustomRule => ({
  id,
  title: `Rule ${id}`,
  description: `Archive mail matching ${id}`,
  action: "archive",
  enabled: true,
  ...fields,
});

// A decision whose active rule files the message.
export function filteredBy(rule: CatalogRule | CustomRule, classification: Classification | null = null): Decision {
  return decision({
    classification,
    resolution: {
      activeRule: rule,
      matchedRuleId: rule.id,
      activityAction: "archived",
      ruleAction: String(rule.action),
      ...(rule.folder ? { folder: rule.folder } : {}),
    },
  });
}

export const accounts: Account[] = [
  { id: "acc-1", provider: "gmail", email: "first@gmail.test", status: "connected" },
  { id: "acc-2", provider: "icloud", email: "Second@icloud.test", status: "connected", autoUnsubscribeEnabled: true },
];

export function eml({
  from = "Shop News <news@shop.test>",
  to = "first@gmail.test",
  subject = "Big sale",
  extra = [] as string[],
  body = "Everything must go.",
} = {}): string {
  return [
    ...(from ? [`From: ${from}`] : []),
    ...(to ? [`To: ${to}`] : []),
    ...(subject ? [`Subject: ${subject}`] : []),
    "Message-ID: <m1@shop.test>",
    ...extra,
    "",
    body,
    "",
  ].join("\r\n");
}

export function screenProps(fields: Partial<DropzoneScreenProps> = {}): DropzoneScreenProps {
  return {
    modelConfig: { ...defaultModelSettings, apiKey: "k" },
    rules: ruleCatalog.map((r) => ({ ...r })),
    customRules: [],
    allowlist: [],
    blockedSenders: [],
    syncedContacts: [],
    unsubscribeProtection: [],
    accounts,
    settings: { ...defaultInterfaceSettings },
    unsubscribedSenders: new Set(),
    autoUnsubscribeByDefault: false,
    markAsReadDefault: false,
    markAsReadNoMatterWhat: false,
    ruleOverrides: {},
    onSaveRuleOverrides: () => undefined,
    onSaveCustomRules: () => undefined,
    addToAllowlist: () => undefined,
    removeFromAllowlist: () => undefined,
    addToBlocklist: () => undefined,
    removeFromBlocklist: () => undefined,
    addToProtection: () => undefined,
    removeFromProtection: () => undefined,
    beginSidebarActivity: () => () => undefined,
    ...fields,
  };
}

export type ResultFacts = Pick<
  DropzoneResult,
  "outcome" | "ruleAction" | "shouldUnsubscribe" | "selfThread" | "classification" | "matchedRuleId" | "from"
>;

export const facts = (fields: Partial<ResultFacts> = {}): ResultFacts => ({
  outcome: "inbox",
  ruleAction: null,
  shouldUnsubscribe: false,
  selfThread: false,
  classification: null,
  matchedRuleId: null,
  from: "Shop News <news@shop.test>",
  ...fields,
});
