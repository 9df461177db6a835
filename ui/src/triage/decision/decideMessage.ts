// The one decision of the interface for a message: route, classification,
// the rule that applies and what would be done. The block list, the user's
// lists and the synchronised contacts decide first; the classifier and the
// rules resolution are not wired in yet, so every other message is reported
// as not classified and left where it is.
import type { CatalogRule, CustomRule, ListEntry, PlannedAction, ProtectionEntry, RuleResolution } from "../rules/rules";
import type { Classification } from "../classifier/classification";
import type { ModelSettings } from "../settings/settings";
import {
  dblListed,
  decisionTrace,
  findAddressEntry,
  findDomainEntry,
  findSyncedContact,
  senderDomain,
  type SyncedContact,
  type TraceStep,
} from "../signals";
import type { MessageFields } from "../messageFields";

export type { Classification, ClassificationStatus } from "../classifier/classification";
export type { PlannedAction, RuleResolution } from "../rules/rules";

export interface MatchedEntry {
  id: string;
  domain: string;
  label: string;
}

export interface Decision {
  route: "blocked" | "allowlisted" | "evaluated";
  allowlistMatched?: MatchedEntry;
  blockedMatched?: MatchedEntry;
  spamhausBlocked?: boolean;
  classification: Classification | null;
  resolution: RuleResolution | null;
  shouldUnsubscribe: boolean;
  plannedActions: PlannedAction[];
  trace: { from: string; subject: string; finalAction: string; steps: TraceStep[]; folder?: string };
}

export interface DecisionInput extends MessageFields {
  accountId: string;
  body: string;
  listId?: string;
  inReplyTo?: string;
  references?: string;
  unsubscribeLinks: string[];
  accountAutoUnsubscribeEnabled: boolean;
  allowlist: ListEntry[];
  blockedSenders: ListEntry[];
  syncedContacts: unknown[];
  unsubscribeProtection: ProtectionEntry[];
  rules: CatalogRule[];
  customRules: CustomRule[];
  modelConfig: ModelSettings;
  markAsReadDefault: boolean;
  markAsReadNoMatterWhat: boolean;
  spamhausEnabled?: boolean;
  blocklistResolverUrl?: string;
  postUnsubscribeAction?: string | null;
  postUnsubscribeFolder?: string;
}

const entryName = (e: ListEntry) => e.label || e.domain;
const matched = (e: ListEntry): MatchedEntry => ({ id: e.id, domain: e.domain, label: e.label ?? "" });

function contactEntry(c: SyncedContact): MatchedEntry {
  const first = c.emails?.[0];
  return { id: `synced:${c.id}`, domain: first || c.id, label: c.name || first || c.id };
}

export async function decideMessage(input: DecisionInput): Promise<Decision> {
  const steps: TraceStep[] = [];
  const step = (label: string, result: TraceStep["result"], detail: string) => steps.push({ label, result, detail });
  const blocked = (entry: MatchedEntry, spamhaus = false): Decision => ({
    route: "blocked",
    blockedMatched: entry,
    ...(spamhaus ? { spamhausBlocked: true } : {}),
    classification: null,
    resolution: null,
    shouldUnsubscribe: false,
    plannedActions: [{ type: "trash" }, { type: "mark_as_read" }],
    trace: decisionTrace(input.from, input.subject, "trash", steps),
  });
  const allowlisted = (entry: MatchedEntry): Decision => ({
    route: "allowlisted",
    allowlistMatched: entry,
    classification: null,
    resolution: null,
    shouldUnsubscribe: false,
    plannedActions: input.markAsReadNoMatterWhat ? [{ type: "mark_as_read" }] : [],
    trace: decisionTrace(input.from, input.subject, "allowed", steps),
  });

  const domain = senderDomain(input.from);
  if (input.spamhausEnabled !== false && domain) {
    if (await dblListed(domain, input.blocklistResolverUrl)) {
      step("Spamhaus DBL check", "pass", `Sender domain "${domain}" is listed in Spamhaus DBL → trashing`);
      return blocked({ id: "spamhaus", domain, label: "Spamhaus DBL" }, true);
    }
    step("Spamhaus DBL check", "fail", `Sender domain "${domain}" is not listed in Spamhaus DBL → continuing`);
  }

  const allowAddress = findAddressEntry(input.from, input.allowlist, "allow");
  if (allowAddress) {
    step("Allowlist check", "pass", `Sender email matched allowlist entry "${entryName(allowAddress)}" → delivering to inbox; no rules applied`);
    return allowlisted(matched(allowAddress));
  }
  const blockAddress = findAddressEntry(input.from, input.blockedSenders, "block");
  if (blockAddress) {
    step("Blocked sender check", "pass", `Sender email matched blocked entry "${entryName(blockAddress)}" → trashing`);
    return blocked(matched(blockAddress));
  }
  const allowDomain = findDomainEntry(input.from, input.allowlist, "allow");
  if (allowDomain) {
    step("Allowlist check", "pass", `Sender domain matched allowlist entry "${entryName(allowDomain)}" → delivering to inbox; no rules applied`);
    return allowlisted(matched(allowDomain));
  }
  const blockDomain = findDomainEntry(input.from, input.blockedSenders, "block");
  if (blockDomain) {
    step("Blocked sender check", "pass", `Sender domain matched blocked entry "${entryName(blockDomain)}" → trashing`);
    return blocked(matched(blockDomain));
  }
  const contact = findSyncedContact(input.from, (input.syncedContacts ?? []) as SyncedContact[]);
  if (contact) {
    const entry = contactEntry(contact);
    if (contact.state === "allowed") {
      step("Synchronized contact check", "pass", `Sender is a synchronized contact (${entry.label}) marked as Allowed → delivering to inbox; no rules applied`);
      return allowlisted(entry);
    }
    if (contact.state === "blocked") {
      step("Synchronized contact check", "pass", `Sender is a synchronized contact (${entry.label}) marked as Blocked → trashing`);
      return blocked(entry);
    }
    step(
      "Synchronized contact check",
      "pass",
      `Sender is a synchronized contact (${entry.label}) in Rules Apply → rules will run, but cold/spam-style rules will be suppressed because the sender is a known contact`,
    );
  }

  return {
    route: "evaluated",
    classification: { category: "unknown", confidence: 0, reasoning: "", status: "failed" },
    resolution: null,
    shouldUnsubscribe: false,
    plannedActions: [],
    trace: decisionTrace(input.from, input.subject, "allowed", steps),
  };
}
