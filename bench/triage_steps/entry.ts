// What the per-message step benchmark loads of the interface, in one module graph.
export { decideMessage } from "../../ui/src/triage/decision/decideMessage";
export { ruleCatalog, applyRuleOverrides } from "../../ui/src/triage/rules/rules";
export { defaultModelSettings } from "../../ui/src/triage/settings/settings";
export { classifierBodyText, readableBodyText, htmlBodyForStructure } from "../../ui/src/triage/parsing/bodyText";
export { classifierBody, BODY_CUT, truncateWithMarker } from "../../ui/src/triage/guard/promptGuard";
export { htmlToBriefingBlocks, serializeBriefingBlocks, deriveBriefingBlocks } from "../../ui/src/briefings/bodies/blocks";
export { normalizeBodyText } from "../../ui/src/shared/text/normalize";
export { buildExtractionPrompt } from "../../ui/src/briefings/records/extraction";
export { textFingerprint } from "../../ui/src/triage/classifier/classifyEmail";
export { phishingPreFilter, spamSignals, coldSignals } from "../../ui/src/triage/signals/heuristics";
