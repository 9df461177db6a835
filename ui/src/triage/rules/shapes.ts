// The shapes of the rule records as they are stored and imported: a record
// that passes can be used by every screen and decision without further checks.
import {
  anyObject,
  finite,
  flag,
  isPlainObject,
  listOf,
  mapOf,
  nullable,
  optional,
  record,
  ShapeError,
  text,
  type Guard,
} from "../../shared/storage/shape";
import type { CatalogRule, CustomRule, ListEntry, ProtectionEntry, RuleOverride, RuleStackState } from "./types";

const maybe = <T>(g: Guard<T>) => optional(nullable(g));

const address = record({ email: maybe(text), domain: maybe(text) });
const contains = record({ contains: maybe(text) });
const present = record({ present: maybe(flag) });

// Every constraint a custom rule may carry; absent and null mean none.
export const ruleConstraintFields = {
  senderConstraint: maybe(record({ email: maybe(text), domain: maybe(text), displayName: maybe(text) })),
  subjectConstraint: maybe(contains),
  recipientConstraint: maybe(address),
  ccConstraint: maybe(address),
  listIdConstraint: maybe(contains),
  bodyContainsConstraint: maybe(contains),
  hasUnsubscribeLinkConstraint: maybe(present),
  hasAttachmentConstraint: maybe(present),
  attachmentNameConstraint: maybe(contains),
  inReplyToConstraint: maybe(present),
  isDirectRecipientConstraint: maybe(record({ value: maybe(flag) })),
  numRecipientsConstraint: maybe(record({ greaterThan: maybe(finite), lessThan: maybe(finite) })),
};

export const customRuleShape: Guard<CustomRule> = record(
  {
    id: text,
    title: optional(text),
    description: text,
    action: text,
    folder: optional(text),
    enabled: flag,
    threshold: optional(finite),
    markAsRead: optional(flag),
    sourcePackId: optional(text),
    sourcePackName: optional(text),
    sourcePackOrder: optional(finite),
    sourceSignature: optional(text),
    constraintSourceDescription: optional(text),
    ...ruleConstraintFields,
  },
  { keepOthers: true },
) as Guard<CustomRule>;

export const catalogRuleShape: Guard<CatalogRule> = record(
  {
    id: text,
    category: text,
    label: text,
    enabled: flag,
    threshold: finite,
    action: text,
    folder: optional(text),
    markAsRead: optional(flag),
    packState: optional(anyObject),
  },
  { keepOthers: true },
) as Guard<CatalogRule>;

export const listEntryShape: Guard<ListEntry> = record({ id: text, domain: text, label: optional(text) });

const currentProtection = record({ id: text, key: text, name: text, deliveryKind: text });
const legacyProtection = record({ id: optional(text), domain: text, label: optional(text) });

// Older protection entries were {id, domain, label}; they pass in that form
// and are migrated by the reader.
export const protectionEntryShape: Guard<ProtectionEntry> = (v, path) => {
  if (isPlainObject(v) && v.key === undefined && v.domain !== undefined) {
    legacyProtection(v, path);
    return v as unknown as ProtectionEntry;
  }
  return currentProtection(v, path);
};

export const ruleOverrideShape: Guard<RuleOverride> = record({
  enabled: maybe(flag),
  threshold: maybe(finite),
  action: maybe(text),
  folder: maybe(text),
  markAsRead: maybe(flag),
}) as Guard<RuleOverride>;

export const ruleOverridesShape = mapOf(ruleOverrideShape);

export const ruleStackStateShape: Guard<RuleStackState> = record({
  appliedPackIds: listOf(text),
  ruleProvenance: listOf(record({ category: text, packIds: listOf(text), winningPackId: text })),
  customRuleProvenance: listOf(record({ signature: text, packIds: listOf(text), winningPackId: text })),
});

export const textList = listOf(text);

export { ShapeError };
