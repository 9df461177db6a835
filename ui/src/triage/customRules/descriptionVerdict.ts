// What a custom rule's own wording settles without a model: a stored
// constraint the message fails, or one plain phrase (a sender domain, a
// recipient, a subject word, a list id, an attachment, a reply, the number
// of recipients) checked against the message.
import { displayPart, ruleConstraintCheck, type RuleMessageFacts } from "../rules/constraints";
import { addressDomain, domainMatchesEntry, headerAddresses, strictSenderAddress } from "../signals/addresses";
import type { CustomRule } from "../rules/types";

export type DescriptionVerdict =
  | { verdict: "match"; confidence: number; reasoning: string }
  | { verdict: "no_match"; reason: string }
  | { verdict: "unknown" };

const ADDRESS = "([a-z0-9._%+'-]+@[a-z0-9-]+(?:\\.[a-z0-9-]+)+)";
const LIST_ID = "list[\\s-]?id";

// A quoted text, else the next word, with one bracket or quote pair removed.
function quotedOrWord(rest: string): string {
  const quoted = /^\s*(?:"([^"]*)"|'([^']*)')/.exec(rest);
  let v = quoted ? (quoted[1] ?? quoted[2]) : (/^\s*(\S+)/.exec(rest)?.[1] ?? "");
  if (/^["'[]/.test(v)) v = v.slice(1);
  if (/["'\]]$/.test(v)) v = v.slice(0, -1);
  return v.trim().toLowerCase();
}

type Row = (d: string, f: RuleMessageFacts) => DescriptionVerdict | null;

const lower = (v: string | undefined) => (v ?? "").toLowerCase();
const match = (confidence: number, reasoning: string): DescriptionVerdict => ({ verdict: "match", confidence, reasoning });
const noMatch = (reason: string): DescriptionVerdict => ({ verdict: "no_match", reason: `description:${reason}` });
const decide = (ok: boolean, confidence: number, reasoning: string, reason: string) =>
  ok ? match(confidence, reasoning) : noMatch(reason);

function containsRow(pattern: RegExp, field: (f: RuleMessageFacts) => string, reasoning: (f: RuleMessageFacts, v: string) => string, code: string): Row {
  return (d, f) => {
    const m = pattern.exec(d);
    if (!m) return null;
    const v = quotedOrWord(d.slice(m.index + m[0].length));
    if (!v) return null;
    return decide(lower(field(f)).includes(v), 95, reasoning(f, v), `${code}!~${v}`);
  };
}

function presenceRow(pattern: RegExp, present: (f: RuleMessageFacts) => boolean, want: boolean, reasoning: (f: RuleMessageFacts) => string, code: string): Row {
  return (d, f) => (pattern.test(d) ? decide(present(f) === want, 90, reasoning(f), `${code}.present!=${want}`) : null);
}

const BODY_CONTAINS = /\bbody\s+contains?\b/i;
// Every row on attachments names them.
const ATTACHMENTS = /\battachments?\b/i;

const hasListId = (f: RuleMessageFacts) => (f.listId ?? "").trim() !== "";
const hasLinks = (f: RuleMessageFacts) => (f.unsubscribeLinks ?? []).length > 0;
const isReply = (f: RuleMessageFacts) => (f.inReplyTo ?? "").trim() !== "";
const hasAttachments = (f: RuleMessageFacts) => (f.attachments ?? []).length > 0;
const count = (f: RuleMessageFacts) => f.numRecipients ?? 0;

const rows: Row[] = [
  (d, f) => {
    const m = /\bfrom\s+(?:\*\.)?([a-z0-9][a-z0-9.-]*\.[a-z]{2,})/i.exec(d);
    if (!m) return null;
    const v = m[1].toLowerCase();
    // The sender's own domain, equal or a sub-domain; a From whose address
    // cannot be read is left to the model.
    const domain = addressDomain(strictSenderAddress(f.from));
    if (!domain) return { verdict: "unknown" };
    return decide(domainMatchesEntry(domain, v), 95, `From: ${f.from}`, `from!~${v}`);
  },
  (d, f) => {
    const m = new RegExp(`\\bsent\\s+to\\s+${ADDRESS}`, "i").exec(d);
    if (!m) return null;
    const v = m[1].toLowerCase();
    return decide(headerAddresses(f.to).includes(v), 95, `To: ${f.to ?? ""}`, `to!~${v}`);
  },
  (d, f) => {
    const m = new RegExp(`\\bcc(?:'d)?\\s+(?:to\\s+)?${ADDRESS}`, "i").exec(d);
    if (!m) return null;
    const v = m[1].toLowerCase();
    return decide(headerAddresses(f.cc).includes(v), 95, `CC: ${f.cc ?? ""}`, `cc!~${v}`);
  },
  containsRow(/\bsubject\s+contains?\b/i, (f) => f.subject ?? "", (f) => `Subject: ${f.subject ?? ""}`, "subject"),
  containsRow(BODY_CONTAINS, (f) => f.body ?? "", (_f, v) => `Body contains: ${v}`, "body"),
  (d, f) => {
    // "has a list id" and "no list id" are the presence rows below, never a value.
    const m = new RegExp(`(?<!\\b(?:has|has\\s+an?|no)\\s+)\\b${LIST_ID}\\s+(?:contains?\\s+)?["']?([^\\s"']+)["']?`, "i").exec(d);
    if (!m) return null;
    const v = m[1].toLowerCase();
    return decide(lower(f.listId).includes(v), 95, `List-ID: ${f.listId ?? ""}`, `listId!~${v}`);
  },
  presenceRow(new RegExp(`\\bhas\\s+(?:an?\\s+)?${LIST_ID}\\b|\\bis\\s+a\\s+mailing\\s+list\\b`, "i"), hasListId, true, (f) => `List-ID: ${f.listId ?? ""}`, "listId"),
  presenceRow(new RegExp(`\\bno\\s+${LIST_ID}\\b|\\bnot\\s+(?:a\\s+)?(?:mailing\\s+)?list\\b`, "i"), hasListId, false, () => "No List-ID", "listId"),
  presenceRow(/\bhas\s+(?:an?\s+)?unsubscribe\s+link\b|\bunsubscribe\s+link\s+(?:is\s+)?present\b/i, hasLinks, true, () => "Has unsubscribe link", "unsubscribeLink"),
  presenceRow(/\b(?:no|without)\s+(?:an?\s+)?unsubscribe\s+link\b/i, hasLinks, false, () => "No unsubscribe link", "unsubscribeLink"),
  // The negated reply phrases first, so "no in reply to" never reads as a reply.
  presenceRow(/\bnot\s+a\s+reply\b|\bno\s+in[\s-]+reply[\s-]+to\b|\boriginal\s+(?:email|message)\b/i, isReply, false, () => "Not a reply", "inReplyTo"),
  presenceRow(/\bis\s+a\s+reply\b|\bin[\s-]+reply[\s-]+to\b|\bis\s+a\s+thread\s+reply\b/i, isReply, true, (f) => `In-Reply-To: ${f.inReplyTo ?? ""}`, "inReplyTo"),
  presenceRow(/\b(?:has|with)\s+(?:an?\s+)?attachments?\b/i, hasAttachments, true, (f) => `Attachments: ${(f.attachments ?? []).join(", ")}`, "attachment"),
  presenceRow(/\b(?:no|without)\s+(?:an?\s+)?attachments?\b/i, hasAttachments, false, () => "No attachments", "attachment"),
  (d, f) => {
    const m = /\battachments?(?:\s+name)?\s+(?:(?:name|named|contains?)\s+)?["']?([^\s"']+)["']?/i.exec(d);
    if (!m || f.attachments === undefined) return null;
    const v = m[1].toLowerCase();
    const found = f.attachments.find((a) => a.toLowerCase().includes(v));
    return found !== undefined ? match(95, `Attachment: ${found}`) : noMatch(`attachmentName!~${v}`);
  },
  (d, f) => {
    const m =
      /\bsender\s+(?:display\s+)?name\s+(?:(?:is|contains?)\s+)?(?:"([^"]+)"|'([^']+)')/i.exec(d) ?? /\bfrom\s+(?:"([^"]+)"|'([^']+)')/i.exec(d);
    if (!m) return null;
    const v = (m[1] ?? m[2]).toLowerCase();
    return decide(displayPart(f.from ?? "").includes(v), 90, `From display name: ${f.from}`, `displayName!~${v}`);
  },
  (d, f) =>
    /\bnot\s+(?:sent\s+)?directly\s+to\s+me\b|\bnot\s+a\s+direct\s+recipient\b/i.test(d)
      ? decide(!f.isAccountRecipient, 90, "Not a direct To: recipient", "isDirectRecipient!=false")
      : null,
  (d, f) =>
    /\bsent\s+directly\s+to\s+me\b|\bdirect\s+recipient\b|\bin\s+(?:the\s+)?to\s+(?:field|header)\b/i.test(d)
      ? decide(!!f.isAccountRecipient, 90, "Direct To: recipient", "isDirectRecipient!=true")
      : null,
  (d, f) => {
    const m = /\bmore\s+than\s+(\d+)\s+recipients?\b/i.exec(d);
    if (!m) return null;
    const n = Number(m[1]);
    return decide(count(f) > n, 90, `${count(f)} recipients`, `numRecipients<=${n}`);
  },
  (d, f) => {
    const fewer = /\bfewer\s+than\s+(\d+)\s+recipients?\b/i.exec(d);
    if (fewer) {
      const n = Number(fewer[1]);
      return decide(count(f) < n, 90, `${count(f)} recipients`, `numRecipients>=${n}`);
    }
    // "only 3 recipients" is exactly three.
    const only = /\bonly\s+(\d+)\s+recipients?\b/i.exec(d);
    if (!only) return null;
    const n = Number(only[1]);
    return decide(count(f) === n, 90, `${count(f)} recipients`, `numRecipients!=${n}`);
  },
];

export function descriptionVerdict(rule: CustomRule, facts: RuleMessageFacts): DescriptionVerdict {
  const check = ruleConstraintCheck(rule, facts);
  if (!check.ok) return { verdict: "no_match", reason: `constraint:${check.failed}` };
  const d = rule.description ?? "";
  if (/\bor\b/i.test(d)) return { verdict: "unknown" };
  for (const row of rows) {
    const verdict = row(d, facts);
    if (verdict) return verdict;
  }
  return { verdict: "unknown" };
}

// Whether the rule's constraints or wording look at what only the body
// holds: its text or its attachments.
export function ruleReadsBody(rule: CustomRule): boolean {
  const set = (v: string | null | undefined) => typeof v === "string" && v.trim() !== "";
  if (set(rule.bodyContainsConstraint?.contains) || set(rule.attachmentNameConstraint?.contains)) return true;
  if (typeof rule.hasAttachmentConstraint?.present === "boolean") return true;
  const d = rule.description ?? "";
  return BODY_CONTAINS.test(d) || ATTACHMENTS.test(d);
}
