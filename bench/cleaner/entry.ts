// What the cleaner benchmark loads of the interface, in one module graph.
export { decideMessage } from "../../ui/src/triage/decision/decideMessage";
export { setModelEndpoints } from "../../ui/src/triage/modelClient/endpoints";
export { ruleCatalog, applyRuleOverrides } from "../../ui/src/triage/rules/rules";
export { defaultModelSettings, defaultInterfaceSettings } from "../../ui/src/triage/settings/settings";
export { runWithConcurrency } from "../../ui/src/triage/signals";
export { decisionInputFor } from "../../ui/src/unsubscribe/inboxScan/useInboxScan";
export { planScan, splitForApply } from "../../ui/src/unsubscribe/inboxCleaner/engine";
export { encodeSavedScan, subscriptionsViewOf } from "../../ui/src/unsubscribe/inboxCleaner/savedScan";
