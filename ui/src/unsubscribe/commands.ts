// The unsubscribe commands of the core, typed, for every caller in the
// interface (triage, Inbox Cleaner, activity retry, Subscriptions screen,
// onboarding). At most two run at a time, automatic and manual together,
// the same as the core's gate: a call waits here instead of in the core,
// where an automatic attempt fails after 30 seconds of waiting.
import { callCore } from "../shared/core";
import { errorText } from "../shared/commandErrors";

export interface ModelConfigInput {
  provider: string;
  apiKey: string;
  model: string;
  ollamaModel: string;
}

// The arguments of auto_unsubscribe, by the core's own names.
export interface AutoUnsubscribeArgs {
  accountId: string;
  seq: number;
  uid?: number | null;
  uidValidity?: number | null;
  messageId?: string | null;
  // The Message-ID header where messageId is the provider's API id: the
  // move after the unsubscribe, sent again after the provider took it, is
  // found done in its destination.
  internetMessageId?: string | null;
  threadId?: string | null;
  from: string;
  subject: string;
  unsubscribeLinks: string[];
  oneClickUnsubscribeUrl?: string | null;
  markAsRead: boolean;
  to?: string | null;
  cc?: string | null;
  applyToThread?: boolean;
  modelConfig: ModelConfigInput;
  onFailure?: "trash" | "leave";
}

export type PostUnsubscribeAction = "archive" | "trash" | "move_to_folder" | "quarantine" | "label";

// What the caller knows beyond the core's arguments. The core applies the
// post action itself, once, after a successful unsubscribe (null: the email
// is left as-is), and never visits a link for a spam-type category or an
// unauthenticated sender (the message then follows `onFailure`, as after a
// failed unsubscribe).
export interface AutoUnsubscribeOptions {
  postAction: PostUnsubscribeAction | null;
  postFolder?: string | null;
  category: string | null | undefined;
  inboundAuthenticated: boolean | null | undefined;
  // The caller's name for its attempts: a cancel of the group stops only them.
  group?: string;
}

export interface AutoUnsubscribeResponse {
  success: boolean;
  finalAction: "unsubscribed" | "left" | "trashed";
  selectedUrl: string | null;
  reason: string | null;
  // Present when the unsubscribe worked but the post action did not.
  postActionError?: string;
}

// attempted false: nothing was done and the message is untouched (the
// core's backlog limit or a cancel, however far the attempt had got).
export type AutoUnsubscribeOutcome =
  | { attempted: true; response: AutoUnsubscribeResponse }
  | { attempted: false; reason: string };

export interface UnsubscribeSubscriptionArgs {
  senderEmail: string;
  // Only a direct sender's mail is cleaned up after the unsubscribe.
  deliveryKind: "list" | "group" | "direct";
  sampleFrom: string;
  sampleSubject: string;
  unsubscribeLinks: string[];
  // false: the user kept some of the sender's mail as it is, and none of
  // it is cleaned up after the unsubscribe.
  cleanUp?: boolean;
  // What the user kept as it is, which the clean-up leaves wherever it is:
  // each by its UID with its UIDVALIDITY, else by the service's id.
  keep?: KeptMessage[];
  // false: the sender failed authentication, and its links are not visited.
  inboundAuthenticated?: boolean | null;
  modelConfig: ModelConfigInput;
}

export interface UnsubscribeSubscriptionResponse {
  unsubscribedUrl: string | null;
  trashedCount: number;
  unsubscribeOk: boolean;
  error: string | null;
  // The messages the clean-up moved to the trash, by the provider's
  // identity of each; absent from an answer that does not name them.
  trashed?: TrashedMessage[];
}

export interface TrashedMessage {
  accountId: string;
  uid?: number;
  uidValidity?: number;
  messageId?: string;
}

export type KeptMessage = { accountId: string; uid: number; uidValidity: number } | { accountId: string; messageId: string };

export const MAX_CONCURRENT_UNSUBSCRIBES = 2;
export const CANCELLED = "Cancelled";
const BACKLOG = /^Unsubscribe backlog full\b/;

interface Waiter {
  manual: boolean;
  group?: string;
  start: () => void;
  cancel: () => void;
}

let running = 0;
const queue: Waiter[] = [];

function next() {
  while (running < MAX_CONCURRENT_UNSUBSCRIBES && queue.length > 0) {
    running += 1;
    queue.shift()!.start();
  }
}

// Runs the call once a slot is free; a cancel of its kind while it waits
// ends it with "Cancelled" without reaching the core.
function inSlot<T>(manual: boolean, call: () => Promise<T>, group?: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    queue.push({
      manual,
      group,
      start: () =>
        call()
          .then(resolve, reject)
          .finally(() => {
            running -= 1;
            next();
          }),
      cancel: () => reject(CANCELLED),
    });
    next();
  });
}

// A stop of the page: the calls under way are gone with it.
export function resetUnsubscribeSlotsForTests(): void {
  running = 0;
  queue.length = 0;
}

function dropWaiting(manual: boolean, group?: string) {
  for (let i = queue.length - 1; i >= 0; i -= 1) {
    if (queue[i].manual !== manual || (group !== undefined && queue[i].group !== group)) continue;
    const [waiter] = queue.splice(i, 1);
    waiter.cancel();
  }
}

export async function autoUnsubscribe(
  args: AutoUnsubscribeArgs,
  options: AutoUnsubscribeOptions,
): Promise<AutoUnsubscribeOutcome> {
  const payload: Record<string, unknown> = {
    ...args,
    postAction: options.postAction ?? "none",
    postFolder: options.postFolder ?? undefined,
    category: options.category ?? undefined,
    // null (nothing known of the sender) is sent as it is.
    inboundAuthenticated: options.inboundAuthenticated,
    cancelGroup: options.group,
  };
  try {
    const response = await inSlot(false, () => callCore<AutoUnsubscribeResponse>("auto_unsubscribe", payload), options.group);
    return { attempted: true, response };
  } catch (e) {
    const text = errorText(e);
    if (text === CANCELLED || BACKLOG.test(text)) return { attempted: false, reason: text };
    throw e;
  }
}

// Rejects with the core's text: "Cancelled", a browser time-out, or an
// argument error.
export function unsubscribeSubscription(args: UnsubscribeSubscriptionArgs): Promise<UnsubscribeSubscriptionResponse> {
  return inSlot(true, () => callCore<UnsubscribeSubscriptionResponse>("unsubscribe_subscription", { ...args }));
}

// Every automatic attempt, or with a group only that caller's own.
export async function cancelAutomaticUnsubscribes(group?: string): Promise<void> {
  dropWaiting(false, group);
  await callCore<null>("cancel_automatic_unsubscribes", group === undefined ? undefined : { group });
}

export async function cancelUnsubscribeSubscription(): Promise<void> {
  dropWaiting(true);
  await callCore<null>("cancel_unsubscribe_subscription");
}

// How many calls are running and waiting here (for busy indicators and tests).
export function unsubscribeSlots(): { running: number; waiting: number } {
  return { running, waiting: queue.length };
}
