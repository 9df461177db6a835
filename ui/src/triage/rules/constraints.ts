// The deterministic side of custom rules: the sender a rule is bound to and
// the check of its stored constraints against a message, with a failure
// code that names the first constraint the message does not meet.
import { domainMatchesEntry, isAmbiguousFrom, senderFromText, senderIdentity } from "../signals/addresses";
import type { CustomRule, SenderConstraint } from "./types";
import { allMatches } from "../../shared/matches";

export interface RuleMessageFacts {
  from: string;
  subject?: string;
  to?: string;
  cc?: string;
  body?: string;
  listId?: string;
  unsubscribeLinks?: readonly string[];
  inReplyTo?: string;
  isAccountRecipient?: boolean;
  numRecipients?: number;
  attachments?: readonly string[];
}

export type ConstraintCheck = { ok: true } | { ok: false; failed: string };

const text = (v: unknown): string | null => (typeof v === "string" && v.trim() !== "" ? v : null);
const bool = (v: unknown): boolean | null => (typeof v === "boolean" ? v : null);
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

function explicitSender(rule: CustomRule): SenderConstraint | null {
  const c = rule.senderConstraint;
  if (!c || typeof c !== "object") return null;
  const email = text(c.email);
  const domain = text(c.domain);
  const displayName = text(c.displayName);
  if (!email && !domain && !displayName) return null;
  return { email, domain, displayName };
}

export function effectiveSenderConstraint(rule: CustomRule): SenderConstraint | null {
  if (rule.senderConstraint === null) return null;
  const explicit = explicitSender(rule);
  if (explicit) return explicit;
  const derived = senderFromText(rule.description);
  return derived.domain ? { email: null, domain: derived.domain, displayName: null } : null;
}

export const hasSenderConstraint = (rule: CustomRule) => effectiveSenderConstraint(rule) !== null;

// The display part: what precedes the first "<", without one pair of quotes.
export function displayPart(from: string): string {
  const open = from.indexOf("<");
  let d = (open >= 0 ? from.slice(0, open) : from).toLowerCase().trim();
  if (d.startsWith('"') || d.startsWith("'")) d = d.slice(1);
  if (d.endsWith('"') || d.endsWith("'")) d = d.slice(0, -1);
  return d;
}

type SenderTest = "email" | "domain" | "displayName";

function senderFails(from: string, c: SenderConstraint): SenderTest | null {
  const id = senderIdentity(from);
  const email = text(c.email)?.trim().toLowerCase();
  if (email && id.email !== email) return "email";
  const domain = text(c.domain)?.trim().toLowerCase();
  if (domain && !(id.domain && domainMatchesEntry(id.domain, domain))) return "domain";
  const name = text(c.displayName)?.trim().toLowerCase();
  if (name && !displayPart(from).includes(name)) return "displayName";
  return null;
}

export function ruleMatchesSender(from: string, rule: CustomRule): boolean {
  const c = effectiveSenderConstraint(rule);
  if (!c) return true;
  if (isAmbiguousFrom(from)) return false;
  return senderFails(from ?? "", c) === null;
}

function addressDomains(header: string): string[] {
  return allMatches(header, /[^\s@,<>]+@([^\s@,<>]+)/g).map((m) => m[1].toLowerCase());
}

function recipientFails(header: string, c: { email?: string | null; domain?: string | null } | null | undefined, field: string): string | null {
  if (!c || typeof c !== "object") return null;
  const email = text(c.email)?.toLowerCase();
  if (email && !header.toLowerCase().includes(email)) return `${field}.email!=${email}`;
  const domain = text(c.domain)?.toLowerCase();
  if (domain && !addressDomains(header).some((d) => d === domain || d.endsWith(`.${domain}`))) return `${field}.domain!=${domain}`;
  return null;
}

function containsFails(value: string | undefined, c: { contains?: string | null } | null | undefined, code: string): string | null {
  const want = c && typeof c === "object" ? text(c.contains) : null;
  if (want === null) return null;
  return (value ?? "").toLowerCase().includes(want.toLowerCase()) ? null : `${code}!~${want}`;
}

function presentFails(actual: boolean, c: { present?: boolean | null } | null | undefined, code: string): string | null {
  const want = c && typeof c === "object" ? bool(c.present) : null;
  if (want === null || want === actual) return null;
  return `${code}.present!=${want}`;
}

export function checkRuleConstraints(rule: CustomRule, facts: RuleMessageFacts): ConstraintCheck {
  const fail = (failed: string): ConstraintCheck => ({ ok: false, failed });
  const from = facts.from ?? "";
  const sender = explicitSender(rule);
  if (sender) {
    if (isAmbiguousFrom(from)) return fail("sender.ambiguous_from");
    const failed = senderFails(from, sender);
    if (failed === "email") return fail(`sender.email!=${text(sender.email)!.trim().toLowerCase()}`);
    if (failed === "domain") return fail(`sender.domain!=${text(sender.domain)!.trim().toLowerCase()}`);
    if (failed === "displayName") return fail(`sender.displayName!=${text(sender.displayName)!.trim().toLowerCase()}`);
  }
  const attachments = facts.attachments ?? [];
  const checks: (() => string | null)[] = [
    () => containsFails(facts.subject, rule.subjectConstraint, "subject"),
    () => recipientFails(facts.to ?? "", rule.recipientConstraint, "to"),
    () => recipientFails(facts.cc ?? "", rule.ccConstraint, "cc"),
    () => containsFails(facts.listId, rule.listIdConstraint, "listId"),
    () => containsFails(facts.body, rule.bodyContainsConstraint, "body"),
    () => presentFails((facts.unsubscribeLinks ?? []).length > 0, rule.hasUnsubscribeLinkConstraint, "unsubscribeLink"),
    () => presentFails(attachments.length > 0, rule.hasAttachmentConstraint, "attachment"),
    () => {
      const want = rule.attachmentNameConstraint ? text(rule.attachmentNameConstraint.contains) : null;
      if (want === null) return null;
      return attachments.some((a) => a.toLowerCase().includes(want.toLowerCase())) ? null : `attachmentName!~${want}`;
    },
    () => presentFails((facts.inReplyTo ?? "").trim() !== "", rule.inReplyToConstraint, "inReplyTo"),
    () => {
      const want = rule.isDirectRecipientConstraint ? bool(rule.isDirectRecipientConstraint.value) : null;
      if (want === null || want === !!facts.isAccountRecipient) return null;
      return `isDirectRecipient!=${want}`;
    },
    () => {
      const n = facts.numRecipients ?? 0;
      const c = rule.numRecipientsConstraint;
      const more = c ? num(c.greaterThan) : null;
      if (more !== null && !(n > more)) return `numRecipients<=${more}`;
      const fewer = c ? num(c.lessThan) : null;
      if (fewer !== null && !(n < fewer)) return `numRecipients>=${fewer}`;
      return null;
    },
  ];
  for (const check of checks) {
    const failed = check();
    if (failed) return fail(failed);
  }
  return { ok: true };
}

export function ruleConstraintCheck(rule: CustomRule, facts: RuleMessageFacts): ConstraintCheck {
  if (hasSenderConstraint(rule) && !ruleMatchesSender(facts.from ?? "", rule)) return { ok: false, failed: "sender (description-derived)" };
  return checkRuleConstraints(rule, facts);
}

// A custom rule bound to this sender that trashes or quarantines: it decides
// before any model is asked.
export function senderTrashRule(input: { from: string; customRules: readonly CustomRule[] }): CustomRule | null {
  return (
    input.customRules.find(
      (r) => r.enabled && (r.action === "trash" || r.action === "quarantine") && hasSenderConstraint(r) && ruleMatchesSender(input.from, r),
    ) ?? null
  );
}
