// The bulk unsubscribe of the Subscriptions screen: one
// `unsubscribe_subscription` per sender of each candidate (a group may carry
// several, each with links of its own; a list is left once), at most four
// candidates at a time. Each unsubscribe that worked puts what it left in
// the unsubscribed list: the list, or the one sender whose page it visited;
// every other outcome is recorded as a failure, and `succeeded` counts the
// unsubscribes that worked. Each unsubscribe is one activity record, however
// many messages it refers to.
import { errorText } from "../../shared/commandErrors";
import type { ActivityItem } from "../../triage/pipeline/activity";
import type { ModelSettings } from "../../triage/settings/settings";
import { runWithConcurrency } from "../../triage/signals";
import { identitiesOf, isKept, keepsReadable, keptMessages, type MessageIdentity } from "../../triage/pipeline/settledLedger";
import type { MessageRef } from "../../triage/pipeline/settledOutcome";
import { type CandidateSender, senderAddressOf, sendersOf, type SubscriptionCandidate, type SubscriptionMessageRef } from "../subscriptionIdentity/grouping";
import { addUnsubscribed, candidateEntries, claimUnsubscribe, unsubscribedRecord, unsubscribeUnderWay, VISITED_ELSEWHERE, type UnsubscribeEnd } from "../unsubscribedRecord";
import { isSharedRecipientEntry } from "../subscriptionIdentity/groupKey";
import type { SubscriptionCommands, UnsubscribeSubscriptionAnswer } from "../inboxCleaner/commands";
import type { KeptMessage, TrashedMessage, UnsubscribeSubscriptionArgs } from "../commands";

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
  // Each subscription's records and the entries of its unsubscribes that
  // worked, as soon as it ends: a run cut short (a crash, a restart) loses
  // none of those already done.
  onOutcome?: (items: ActivityItem[], unsubscribed: string[]) => void;
  now?: () => number;
}


// One record per sender of each subscription: a list and a group may share
// an address, and their outcomes may end in the same millisecond.
const itemId = (c: SubscriptionCandidate, sender: CandidateSender, now: number) =>
  `scan_unsub_${c.deliveryKind}_${c.email}_${senderAddressOf(sender.sampleFrom)}_${now}`;

// What a retry from the Activity list sends again, and the entries its
// success adds to the unsubscribed record.
export interface SubscriptionRetry {
  senderEmail: string;
  deliveryKind: SubscriptionCandidate["deliveryKind"];
  sampleFrom: string;
  sampleSubject: string;
  unsubscribeLinks: string[];
  inboundAuthenticated?: boolean;
  // Claimed while it runs; recorded as left when it works.
  entries: string[];
  // The sender is the whole subscription: no other sender's mail waits on it.
  whole: boolean;
}

// The core's clean-up trashes a direct sender's inbox mail: while the user
// keeps some of what the scan found as it is, none of it goes. Otherwise the
// core is told what else was kept, mail the scan may never have read (older
// than its days, or past its cap), and leaves it.
function cleanUpOf(r: SubscriptionRetry, messages: readonly MessageRef[]): Pick<UnsubscribeSubscriptionArgs, "cleanUp" | "keep"> {
  if (r.deliveryKind !== "direct") return {};
  if (messages.some(isKept)) return { cleanUp: false };
  const keep = keptMessages().flatMap(keptOf);
  return keep.length > 0 ? { keep } : {};
}

function keptOf(m: MessageIdentity): KeptMessage[] {
  if (typeof m.uid === "number" && typeof m.uidValidity === "number") return [{ accountId: m.accountId, uid: m.uid, uidValidity: m.uidValidity }];
  return m.messageId ? [{ accountId: m.accountId, messageId: m.messageId }] : [];
}

const requestOf = (r: SubscriptionRetry, modelConfig: ModelSettings, messages: readonly MessageRef[]) => ({
  senderEmail: r.senderEmail,
  deliveryKind: r.deliveryKind,
  sampleFrom: r.sampleFrom,
  sampleSubject: r.sampleSubject,
  unsubscribeLinks: r.unsubscribeLinks,
  inboundAuthenticated: r.inboundAuthenticated,
  ...cleanUpOf(r, messages),
  modelConfig,
});

const senderMessages = (c: SubscriptionCandidate, sender: CandidateSender) => {
  const own = senderAddressOf(sender.sampleFrom);
  const whole = sendersOf(c).length === 1;
  return (c.messages ?? []).filter((m) => whole || senderAddressOf(m.from) === own);
};

function refOf(m: SubscriptionMessageRef): MessageRef {
  const ref: MessageRef = { accountId: m.accountId };
  for (const k of ["seq", "uid", "uidValidity"] as const) if (typeof m[k] === "number") ref[k] = m[k];
  for (const k of ["messageId", "threadId", "subject"] as const) if (typeof m[k] === "string") ref[k] = m[k];
  return ref;
}

// The account most of the messages are in: its counters count the unsubscribe.
function accountOf(messages: readonly SubscriptionMessageRef[]): string {
  const n = new Map<string, number>();
  for (const m of messages) n.set(m.accountId, (n.get(m.accountId) ?? 0) + 1);
  let best = "scanner";
  let most = 0;
  for (const [id, count] of n) if (count > most) [best, most] = [id, count];
  return best;
}

// One record for the sender's unsubscribe, referring to each of its scanned
// messages by its provider identity, so that the settled ledger and go-live
// still know what happened to each. An unsubscribe that trashed nothing (a
// list's or a group's, whose mail the core leaves) marks them left in the
// inbox: for them it settles only the plan's unsubscribe, and a planned
// archive still runs.
function recordOf(c: SubscriptionCandidate, sender: CandidateSender, item: ActivityItem, retry: SubscriptionRetry, answer?: UnsubscribeSubscriptionAnswer): ActivityItem {
  const messages = senderMessages(c, sender);
  const refs = messages.map(refOf);
  const fields = answer ? trashedFields(retry, answer, refs) : {};
  return { ...item, ...fields, accountId: accountOf(messages), messages: fields.messages ?? refs, subscriptionRetry: retry };
}

// What the clean-up did to the record's messages. An answer naming what it
// trashed settles exactly those, a message trashed that the scan did not
// see among them; the rest stay in the inbox. One that names nothing
// (an older core's) trashed all of them when its count says it trashed any.
function trashedFields(retry: SubscriptionRetry, answer: UnsubscribeSubscriptionAnswer, refs: readonly MessageRef[]): Partial<Pick<ActivityItem, "leftInInbox" | "messages">> {
  if (!answer.unsubscribeOk) return {};
  const cleaned = retry.deliveryKind === "direct" && answer.trashedCount > 0;
  if (!cleaned || !Array.isArray(answer.trashed)) return { leftInInbox: !cleaned };
  const keys = (m: TrashedMessage | MessageRef) => identitiesOf(m);
  const trashed = new Set(answer.trashed.flatMap(keys));
  const scanned = new Set(refs.flatMap(keys));
  const messages: MessageRef[] = refs.map(({ leftInInbox: _was, ...m }) => (keys(m).some((k) => trashed.has(k)) ? m : { ...m, leftInInbox: true }));
  for (const t of answer.trashed) if (!keys(t).some((k) => scanned.has(k))) messages.push(refOfTrashed(t));
  return { leftInInbox: answer.trashed.length === 0, messages };
}

function refOfTrashed(t: TrashedMessage): MessageRef {
  const ref: MessageRef = { accountId: t.accountId };
  if (typeof t.uid === "number") ref.uid = t.uid;
  if (typeof t.uidValidity === "number") ref.uidValidity = t.uidValidity;
  if (typeof t.messageId === "string") ref.messageId = t.messageId;
  return ref;
}

// The record's fields for one answer of `unsubscribe_subscription`.
export function answerFields(answer: UnsubscribeSubscriptionAnswer): Partial<ActivityItem> & { action: string; reasoning: string } {
  const ok = answer.unsubscribeOk;
  const trashed = `${answer.trashedCount} email(s) via subscription scanner.`;
  // What was done, and nothing claimed that was not: a clean-up that
  // trashed nothing is not named.
  const done =
    answer.trashedCount > 0
      ? ok
        ? `Unsubscribed and trashed ${trashed}`
        : `Trashed ${trashed}`
      : ok
        ? "Unsubscribed via subscription scanner."
        : "Not unsubscribed via subscription scanner.";
  const fields: Partial<ActivityItem> & { action: string; reasoning: string } = {
    action: ok ? "unsubscribed" : "error",
    reasoning: ok ? done : `${done}${answer.error ? ` Unsubscribe note: ${answer.error}` : ""}`,
  };
  if (answer.unsubscribedUrl) fields.unsubscribeUrl = answer.unsubscribedUrl;
  if (!ok) {
    fields.error = answer.error || "The unsubscribe did not complete.";
    fields.unsubscribeFailureReason = fields.error;
  }
  return fields;
}

const failureFields = (error: string) => ({ action: "error", reasoning: `Unsubscribe failed: ${error}`, error, unsubscribeFailureReason: error });
// Waited for another visit of the subscription, which failed and counts
// its failure itself: this record tried nothing, and counts nothing.
const notVisitedFields = () => ({ ...failureFields(VISITED_ELSEWHERE), notVisited: true });

function baseItem(c: SubscriptionCandidate, sender: CandidateSender, now: number): ActivityItem {
  return {
    id: itemId(c, sender, now),
    accountId: "scanner",
    seq: 0,
    from: sender.sampleFrom || c.email,
    to: c.sampleTo || c.email,
    subject: sender.sampleSubject || "",
    category: "newsletter",
    confidence: 100,
    action: "error",
    timestamp: new Date(now),
  };
}

// The names the sender's mail goes by in the unsubscribed record, as live
// mail, the Inbox Cleaner and go-live claim them: the list's, else the
// sender's own. A group saved without its senders apart names none when
// it holds several, whose visit may open any one's page.
function senderEntries(c: SubscriptionCandidate, sender: CandidateSender): string[] {
  if (c.deliveryKind === "list" || !c.senders?.length) {
    const entries = candidateEntries(c);
    return c.deliveryKind === "list" || entries.length === 1 ? entries : [];
  }
  const own = senderAddressOf(sender.sampleFrom);
  return own ? [own] : [];
}

// A retry stored by an older build names a group sender's mail by the
// co-recipient: its visit opened that one sender's page.
const entriesOf = (retry: SubscriptionRetry): string[] => [
  ...new Set(retry.entries.map((e) => (isSharedRecipientEntry(e) ? senderAddressOf(retry.sampleFrom) : e)).filter((e) => e !== "")),
];

// Another screen or live mail unsubscribing the same subscription at this
// moment is waited for, and its page not visited a second time: null when
// the visit is ours to make.
async function otherVisit(retry: SubscriptionRetry): Promise<"unsubscribed" | "failed" | null> {
  const entries = entriesOf(retry);
  for (;;) {
    if (entries.some((e) => unsubscribedRecord().has(e))) return "unsubscribed";
    const pending = entries.map((e) => unsubscribeUnderWay(e, retry.sampleFrom)).find((p) => p !== undefined);
    if (!pending) return null;
    const end = await pending;
    if (end !== "not_done") return end;
  }
}

// The claims of one sender's visit: it speaks for its own sender's mail alone.
const claimsOf = (retry: SubscriptionRetry) => entriesOf(retry).map((e) => claimUnsubscribe(e, retry.whole ? undefined : retry.sampleFrom, retry.sampleFrom));

// How a visit ends for those waiting on it. Those waiting read the record
// once they resume: it is written first.
function leave(retry: SubscriptionRetry, end: UnsubscribeEnd): UnsubscribeEnd {
  if (end === "unsubscribed") addUnsubscribed(entriesOf(retry));
  return end;
}

export async function bulkUnsubscribe(candidates: readonly SubscriptionCandidate[], deps: BulkDeps): Promise<BulkOutcome> {
  const now = deps.now ?? Date.now;
  const out: BulkOutcome = { unsubscribed: [], failed: [], items: [], done: 0, succeeded: 0 };
  await keepsReadable();
  await runWithConcurrency(candidates, Math.min(4, candidates.length), async (c) => {
    if (!deps.isLive()) return;
    deps.onStart?.(c.email);
    // Its own: four candidates run side by side.
    const mine: ActivityItem[] = [];
    // What the senders that left go by, each by its own name.
    const left = new Set<string>();
    for (const sender of sendersOf(c)) {
      if (!deps.isLive()) break;
      const entries = senderEntries(c, sender);
      const retry: SubscriptionRetry = {
        senderEmail: c.email,
        deliveryKind: c.deliveryKind,
        sampleFrom: sender.sampleFrom,
        sampleSubject: sender.sampleSubject,
        unsubscribeLinks: sender.unsubscribeLinks,
        entries,
        whole: sendersOf(c).length === 1,
      };
      if (sender.inboundAuthenticated !== undefined) retry.inboundAuthenticated = sender.inboundAuthenticated;
      // A forged sender's mail is never visited and speaks for no other.
      const claims = sender.inboundAuthenticated !== false;
      const other = claims ? await otherVisit(retry) : null;
      if (other === "unsubscribed") {
        // Left already, by live mail or another screen, which recorded it.
        out.succeeded += 1;
        for (const e of entriesOf(retry)) left.add(e);
        continue;
      }
      if (other === "failed") {
        out.failed.push({ key: c.email, error: VISITED_ELSEWHERE });
        mine.push(recordOf(c, sender, { ...baseItem(c, sender, now()), ...notVisitedFields() }, retry));
        continue;
      }
      if (!deps.isLive()) break;
      // Nothing is awaited between the look-up above and these claims.
      const releases = claims ? claimsOf(retry) : [];
      let end: UnsubscribeEnd = "not_done";
      try {
        const answer = await deps.commands.unsubscribeSubscription(requestOf(retry, deps.modelSettings, senderMessages(c, sender)));
        mine.push(recordOf(c, sender, { ...baseItem(c, sender, now()), ...answerFields(answer) }, retry, answer));
        if (answer.unsubscribeOk) {
          end = "unsubscribed";
          out.succeeded += 1;
          for (const e of entriesOf(retry)) left.add(e);
        } else {
          end = "failed";
          out.failed.push({ key: c.email, error: answer.error || "The unsubscribe did not complete." });
        }
      } catch (e) {
        const error = errorText(e);
        console.error("unsubscribe_subscription failed:", error);
        // A cancel is the user's choice, not a failure to record.
        if (error === "Cancelled") break;
        end = "failed";
        out.failed.push({ key: c.email, error });
        mine.push(recordOf(c, sender, { ...baseItem(c, sender, now()), ...failureFields(error) }, retry));
      } finally {
        for (const release of releases) release(leave(retry, end));
      }
    }
    // Some senders of a group left, some not: those left are recorded by
    // the name their own mail goes by, never by the group's.
    const entries = [...left];
    out.unsubscribed.push(...entries);
    out.items.push(...mine);
    deps.onOutcome?.(mine, entries);
    out.done = Math.min(out.done + 1, candidates.length);
    deps.onEnd?.(c.email, out.done);
  });
  return out;
}

// Retry of one failed unsubscribe from the Activity list: the one sender's
// unsubscribe again, once, under the same claim as any other visit. The
// fields its record takes.
export async function retrySubscriptionUnsubscribe(
  retry: SubscriptionRetry,
  deps: Pick<BulkDeps, "commands" | "modelSettings">,
  messages: readonly MessageRef[] = [],
): Promise<Partial<ActivityItem>> {
  await keepsReadable();
  const claims = retry.inboundAuthenticated !== false;
  const other = claims ? await otherVisit(retry) : null;
  // Left meanwhile by another visit, which has its own record: this one did nothing.
  if (other === "unsubscribed")
    return { action: "allowed", reasoning: "Already unsubscribed from this subscription; no page was visited again.", error: undefined, unsubscribeFailureReason: undefined, leftInInbox: true };
  if (other === "failed") return notVisitedFields();
  const releases = claims ? claimsOf(retry) : [];
  let end: UnsubscribeEnd = "failed";
  try {
    const answer = await deps.commands.unsubscribeSubscription(requestOf(retry, deps.modelSettings, messages));
    const fields: Partial<ActivityItem> = { error: undefined, unsubscribeFailureReason: undefined, notVisited: undefined, ...answerFields(answer) };
    if (answer.unsubscribeOk) {
      end = "unsubscribed";
      Object.assign(fields, trashedFields(retry, answer, messages));
    }
    return fields;
  } catch (e) {
    const error = errorText(e);
    if (error === "Cancelled") end = "not_done";
    return { ...failureFields(error), notVisited: undefined };
  } finally {
    for (const release of releases) release(leave(retry, end));
  }
}
