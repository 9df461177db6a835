// The bulk unsubscribe of the Subscriptions screen: one
// `unsubscribe_subscription` per sender of each candidate (a group may carry
// several, each with links of its own; a list is left once), at most four
// candidates at a time. A subscription joins the unsubscribed list only when every one of
// its senders' unsubscribes worked; every other outcome is recorded as a
// failure, and `succeeded` counts the unsubscribes that worked.
import { errorText } from "../../shared/commandErrors";
import type { ActivityItem } from "../../triage/pipeline/activity";
import type { ModelSettings } from "../../triage/settings/settings";
import { runWithConcurrency } from "../../triage/signals";
import { type CandidateSender, senderAddressOf, sendersOf, type SubscriptionCandidate } from "../subscriptionIdentity/grouping";
import { candidateEntries } from "../unsubscribedRecord";
import type { SubscriptionCommands, UnsubscribeSubscriptionAnswer } from "../inboxCleaner/commands";
import { runOf } from "./unsubscribeHistory";

export interface BulkOutcome {
  unsubscribed: string[];  // entries for the list of unsubscribed subscriptions
  failed: { key: string; error: string }[];
  items: ActivityItem[];
  done: number;
  succeeded: number;
}

export interface BulkDeps {
  commands: SubscriptionCommands;
  modelSettings: ModelSettings;
  isLive: () => boolean;
  onStart?: (key: string) => void;
  onEnd?: (key: string, done: number) => void;
  // Each subscription's records and, when every one of its unsubscribes
  // worked, its entry, as soon as it ends: a run cut short (a crash, a
  // restart) loses none of those already done.
  onOutcome?: (items: ActivityItem[], unsubscribed: string[]) => void;
  // The user's own addresses, which name no subscription.
  accountEmails?: readonly string[];
  now?: () => number;
}


// One item per sender of each subscription: a list and a group may share an
// address, and their outcomes may end in the same millisecond.
const itemId = (c: SubscriptionCandidate, sender: CandidateSender, now: number) =>
  `scan_unsub_${c.deliveryKind}_${c.email}_${senderAddressOf(sender.sampleFrom)}_${now}`;

// One item for each scanned message of the sender, under its own account and
// identity, so that each stands for its message (and settles a preview of
// it) like any other record; a candidate saved without its messages gets one
// item for the sender.
// An unsubscribe that trashed nothing (a list's or a group's, whose mail
// the core leaves) marks its messages left in the inbox: for them it settles
// only the plan's unsubscribe, and a planned archive still runs.
function perMessage(c: SubscriptionCandidate, sender: CandidateSender, item: ActivityItem, trashed = 0): ActivityItem[] {
  if (item.action === "unsubscribed" && !(c.deliveryKind === "direct" && trashed > 0)) item = { ...item, leftInInbox: true };
  const own = senderAddressOf(sender.sampleFrom);
  const whole = sendersOf(c).length === 1;
  const messages = (c.messages ?? []).filter((m) => whole || senderAddressOf(m.from) === own);
  if (messages.length === 0) return [item];
  return messages.map((m) => {
    const key = typeof m.uid === "number" ? `uid-${m.uidValidity ?? "none"}-${m.uid}` : (m.messageId ?? `${m.seq ?? 0}`);
    const out: ActivityItem = { ...item, ...m, id: `scan_unsub_${m.accountId}-${key}_${item.timestamp.getTime()}`, seq: m.seq ?? 0, unsubscribeRun: item.id };
    out.to = m.to ?? item.to;
    out.subject = m.subject ?? item.subject;
    return out;
  });
}

function itemFor(c: SubscriptionCandidate, sender: CandidateSender, answer: UnsubscribeSubscriptionAnswer, now: number): ActivityItem {
  const ok = answer.unsubscribeOk;
  const trashed = `${answer.trashedCount} email(s) via subscription scanner.`;
  const reasoning = ok
    ? `Unsubscribed and trashed ${trashed}`
    : `Trashed ${trashed}${answer.error ? ` Unsubscribe note: ${answer.error}` : ""}`;
  const item: ActivityItem = {
    id: itemId(c, sender, now),
    accountId: "scanner",
    seq: 0,
    from: sender.sampleFrom || c.email,
    to: c.sampleTo || c.email,
    subject: sender.sampleSubject || "",
    category: "newsletter",
    confidence: 100,
    action: ok ? "unsubscribed" : "error",
    reasoning,
    timestamp: new Date(now),
  };
  if (answer.unsubscribedUrl) item.unsubscribeUrl = answer.unsubscribedUrl;
  if (!ok) {
    item.error = answer.error || "The unsubscribe did not complete.";
    item.unsubscribeFailureReason = item.error;
  }
  return item;
}

export async function bulkUnsubscribe(candidates: readonly SubscriptionCandidate[], deps: BulkDeps): Promise<BulkOutcome> {
  const now = deps.now ?? Date.now;
  const out: BulkOutcome = { unsubscribed: [], failed: [], items: [], done: 0, succeeded: 0 };
  const own = new Set((deps.accountEmails ?? []).map((e) => e.trim().toLowerCase()).filter((e) => e !== ""));
  await runWithConcurrency(candidates, Math.min(4, candidates.length), async (c) => {
    if (!deps.isLive()) return;
    deps.onStart?.(c.email);
    // Its own: four candidates run side by side.
    const mine: ActivityItem[] = [];
    let allWorked = true;
    const left = new Set<string>();
    for (const sender of sendersOf(c)) {
      if (!deps.isLive()) {
        allWorked = false;
        break;
      }
      try {
        const answer = await deps.commands.unsubscribeSubscription({
          senderEmail: c.email,
          deliveryKind: c.deliveryKind,
          sampleFrom: sender.sampleFrom,
          sampleSubject: sender.sampleSubject,
          unsubscribeLinks: sender.unsubscribeLinks,
          inboundAuthenticated: sender.inboundAuthenticated,
          modelConfig: deps.modelSettings,
        });
        mine.push(...perMessage(c, sender, itemFor(c, sender, answer, now()), answer.trashedCount));
        if (answer.unsubscribeOk) {
          out.succeeded += 1;
          left.add(senderAddressOf(sender.sampleFrom));
        } else {
          allWorked = false;
          out.failed.push({ key: c.email, error: answer.error || "The unsubscribe did not complete." });
        }
      } catch (e) {
        allWorked = false;
        const error = errorText(e);
        console.error("unsubscribe_subscription failed:", error);
        // A cancel is the user's choice, not a failure to record.
        if (error === "Cancelled") break;
        out.failed.push({ key: c.email, error });
        mine.push(...perMessage(c, sender, {
          id: itemId(c, sender, now()),
          accountId: "scanner",
          seq: 0,
          from: sender.sampleFrom || c.email,
          to: c.sampleTo || c.email,
          subject: sender.sampleSubject || "",
          category: "newsletter",
          confidence: 100,
          action: "error",
          reasoning: `Unsubscribe failed: ${error}`,
          error,
          unsubscribeFailureReason: error,
          timestamp: new Date(now()),
        }));
      }
    }
    // Some senders of a group left, some not: those left are recorded by
    // the name their own mail goes by, never by the group's.
    const entries = allWorked ? candidateEntries(c, own) : candidateEntries(c, own).filter((e) => left.has(e));
    out.unsubscribed.push(...entries);
    out.items.push(...mine);
    deps.onOutcome?.(leadsFirst(mine), entries);
    out.done = Math.min(out.done + 1, candidates.length);
    deps.onEnd?.(c.email, out.done);
  });
  out.items = leadsFirst(out.items);
  return out;
}

// The Unsubscribe History is read from the activity list, which keeps only
// the newest records: one record of each sender's unsubscribe goes first, so
// a newsletter with many messages pushes no other unsubscribe out of it.
function leadsFirst(items: ActivityItem[]): ActivityItem[] {
  const runs = new Set<string>();
  const leads: ActivityItem[] = [];
  const rest: ActivityItem[] = [];
  for (const item of items) {
    const run = runOf(item);
    if (runs.has(run)) rest.push(item);
    else {
      runs.add(run);
      leads.push(item);
    }
  }
  return [...leads, ...rest];
}
