// The bulk unsubscribe of the Subscriptions screen: one
// `unsubscribe_subscription` per candidate, at most four at a time. A sender
// joins the unsubscribed list only when its unsubscribe worked; every other
// outcome is recorded as a failure.
import { errorText } from "../../shared/commandErrors";
import type { ActivityItem } from "../../triage/pipeline/activity";
import type { ModelSettings } from "../../triage/settings/settings";
import { runWithConcurrency } from "../../triage/signals";
import type { SubscriptionCandidate } from "../subscriptionIdentity/grouping";
import { unsubscribedEntry } from "../subscriptionIdentity/groupKey";
import type { SubscriptionCommands, UnsubscribeSubscriptionAnswer } from "../inboxCleaner/commands";

export interface BulkOutcome {
  unsubscribed: string[];  // entries for the list of unsubscribed subscriptions
  failed: { key: string; error: string }[];
  items: ActivityItem[];
  done: number;
}

export interface BulkDeps {
  commands: SubscriptionCommands;
  modelSettings: ModelSettings;
  isLive: () => boolean;
  onStart?: (key: string) => void;
  onEnd?: (key: string, done: number) => void;
  now?: () => number;
}

// One item for each scanned message of the subscription, under its own
// account and identity, so that each stands for its message (and settles a
// preview of it) like any other record; a candidate saved without its
// messages gets one item for the whole subscription.
function perMessage(c: SubscriptionCandidate, item: ActivityItem): ActivityItem[] {
  if (!c.messages || c.messages.length === 0) return [item];
  return c.messages.map((m) => {
    const key = typeof m.uid === "number" ? `uid-${m.uidValidity ?? "none"}-${m.uid}` : (m.messageId ?? `${m.seq ?? 0}`);
    const out: ActivityItem = { ...item, ...m, id: `scan_unsub_${m.accountId}-${key}_${item.timestamp.getTime()}`, seq: m.seq ?? 0, unsubscribeRun: item.id };
    out.to = m.to ?? item.to;
    out.subject = m.subject ?? item.subject;
    return out;
  });
}

function itemFor(c: SubscriptionCandidate, answer: UnsubscribeSubscriptionAnswer, now: number): ActivityItem {
  const ok = answer.unsubscribeOk;
  const trashed = `${answer.trashedCount} email(s) via subscription scanner.`;
  const reasoning = ok
    ? `Unsubscribed and trashed ${trashed}`
    : `Trashed ${trashed}${answer.error ? ` Unsubscribe note: ${answer.error}` : ""}`;
  const item: ActivityItem = {
    id: `scan_unsub_${c.email}_${now}`,
    accountId: "scanner",
    seq: 0,
    from: c.sampleFrom || c.email,
    to: c.sampleTo || c.email,
    subject: c.sampleSubject || "",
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
  const out: BulkOutcome = { unsubscribed: [], failed: [], items: [], done: 0 };
  await runWithConcurrency(candidates, Math.min(4, candidates.length), async (c) => {
    if (!deps.isLive()) return;
    deps.onStart?.(c.email);
    try {
      const answer = await deps.commands.unsubscribeSubscription({
        senderEmail: c.email,
        deliveryKind: c.deliveryKind,
        sampleFrom: c.sampleFrom,
        sampleSubject: c.sampleSubject,
        unsubscribeLinks: c.unsubscribeLinks,
        modelConfig: deps.modelSettings,
      });
      out.items.push(...perMessage(c, itemFor(c, answer, now())));
      if (answer.unsubscribeOk) out.unsubscribed.push(unsubscribedEntry(c.deliveryKind, c.email));
      else out.failed.push({ key: c.email, error: answer.error || "The unsubscribe did not complete." });
    } catch (e) {
      const error = errorText(e);
      console.error("unsubscribe_subscription failed:", error);
      // A cancel is the user's choice, not a failure to record.
      if (error !== "Cancelled") {
        out.failed.push({ key: c.email, error });
        out.items.push(...perMessage(c, {
          id: `scan_unsub_${c.email}_${now()}`,
          accountId: "scanner",
          seq: 0,
          from: c.sampleFrom || c.email,
          to: c.sampleTo || c.email,
          subject: c.sampleSubject || "",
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
    out.done = Math.min(out.done + 1, candidates.length);
    deps.onEnd?.(c.email, out.done);
  });
  return out;
}
