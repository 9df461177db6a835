// What the cleaner benchmark loads of the interface, in one module graph.
export { decideMessage } from "../../ui/src/triage/decision/decideMessage";
export { ruleCatalog, applyRuleOverrides } from "../../ui/src/triage/rules/rules";
export { defaultModelSettings, defaultInterfaceSettings } from "../../ui/src/triage/settings/settings";
export { decisionInputFor } from "../../ui/src/unsubscribe/inboxScan/useInboxScan";
export { planMessage, replaceInPlan } from "../../ui/src/unsubscribe/inboxCleaner/engine";
export { decodeSavedScan, saveRequestOf } from "../../ui/src/unsubscribe/inboxCleaner/savedScan";
