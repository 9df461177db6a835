// Deterministic facts about a message, sender list matching and the two
// outward look-ups (domain block list, Sent thread).
export * from "./addresses";
export * from "./heuristics";
export {
  matchesListEntry,
  matchesAnyEntry,
  listKey,
  sameListKey,
  isSubscriptionProtected,
  findAddressEntry,
  findDomainEntry,
  findSyncedContact,
  isUnattendedMailbox,
  decisionTrace,
  ruleTitle,
  runWithConcurrency,
  type ListPurpose,
  type SyncedContact,
  type TraceStep,
  type DecisionTrace,
} from "./lists";
export { dblLookup, BLOCKLIST_ZONE, type BlocklistAnswer } from "./blocklist";
export { sentThreadCheck, isSearchableMessageId, type SentThreadResult } from "./sentThread";
