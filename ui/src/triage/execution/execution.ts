// Carrying out a decided plan through the core's mail commands, with the
// interface's own guards on automatic unsubscribes and automatic replies in
// front of the core's limits.
import { autoUnsubscribe, type AutoUnsubscribeOutcome } from "../../unsubscribe/commands";
import { callCore } from "../../shared/core";
import { errorText } from "../../shared/commandErrors";
import { MESSAGE_GONE } from "../pipeline/settledOutcome";
import { readStoredMap, reportStoredValue, writeStoredJson } from "../../shared/storage/localJson";
import { anyObject, finite, keepValid, keepValidEntries, nullable, oneOf, record, text as textShape } from "../../shared/storage/shape";
import type { PlannedAction } from "../rules/rules";
import type { ModelSettings } from "../settings/settings";
import { addressFromHeader, isAmbiguousFrom, isUnattendedMailbox, stripQuotedStrings } from "../signals";
import { defaultAutoReplyTemplate } from "../autoReply/autoReplyDefaults";
import { addUnsubscribed, claimUnsubscribe, lastFailedVisit, unsubscribedRecord, unsubscribeUnderWay, VISITED_ELSEWHERE, type UnsubscribeEnd } from "../../unsubscribe/unsubscribedRecord";

export interface MailActionRequest {
  accountId: string;
  seq: number;
  uid?: number;
  uidValidity?: number;
  messageId?: string;
  // The Message-ID header where messageId is the provider's API id: a move
  // sent again after the provider took it is found done in its destination.
  internetMessageId?: string;
  threadId?: string;
  action: "archive" | "trash" | "move_to_folder" | "quarantine" | "label";
  folder?: string;
  labelName?: string;
  markAsRead: boolean;
  applyToThread?: boolean;
  // Who asks and for which mailbox; kept out of the core command.
  provider?: string;
  email?: string;
  origin?: string;
}

export type DispatchMailAction = (request: MailActionRequest) => Promise<void>;

export interface ExecutionContext {
  accountId: string;
  seq: number;
  uid?: number;
  uidValidity?: number;
  messageId?: string;
  internetMessageId?: string;
  threadId?: string;
  from: string;
  subject: string;
  to: string;
  cc?: string;
  unsubscribeLinks: string[];
  oneClickUnsubscribeUrl?: string;
  markAsReadDefault: boolean;
  markAsReadNoMatterWhat: boolean;
  modelConfig: ModelSettings;
  dispatchMailAction: DispatchMailAction;
  applyToThread: boolean;
  unsubscribeFailureAction?: "leave" | "trash";
  // Spam-type categories and unauthenticated senders are never visited.
  category?: string | null;
  inboundAuthenticated?: boolean | null;
  // The subscription the message belongs to, as the unsubscribed record
  // names it: one unsubscribe serves all of its messages.
  subscriptionEntry?: string | null;
  // Carrying out what the user confirmed at go-live: a screen's visit
  // that failed before it does not hold it off.
  goLiveReplay?: boolean;
  // Given: the claim of the subscription's visit is handed here instead of
  // ended, and the caller ends it once its record (and so the message's
  // settled mark) is written. Another path waiting for the visit then finds
  // the message settled rather than acting on it a second time.
  claimsToEnd?: (() => void)[];
  // Whether the message was kept, or another path (the Inbox Cleaner)
  // recorded an outcome for it, while this one waited for its
  // subscription's visit or visited its page: nothing more is done to it.
  settledMeanwhile?: () => boolean;
}

export interface ActionResult {
  action: PlannedAction;
  status: "success" | "error" | "skipped";
  error?: string;
  reason?: string;
  unsubscribeUrl?: string;
  finalAction?: "trashed" | "left";
  postActionStatus?: "success" | "error";
  postActionError?: string;
  // No page was visited: an earlier unsubscribe from the same subscription
  // already succeeded, and only the action after it was carried out.
  alreadyUnsubscribed?: boolean;
  // Nothing was done: another path settled the message while this one waited.
  settledElsewhere?: boolean;
}

export async function dispatchMailAction(request: MailActionRequest): Promise<void> {
  await callCore("apply_mail_action", {
    accountId: request.accountId,
    seq: request.seq,
    uid: request.uid ?? null,
    uidValidity: request.uidValidity ?? null,
    messageId: request.messageId ?? null,
    threadId: request.threadId ?? null,
    action: request.action,
    folder: request.folder ?? null,
    labelName: request.labelName ?? null,
    markAsRead: request.markAsRead,
    applyToThread: request.applyToThread ?? false,
    ...(request.internetMessageId ? { internetMessageId: request.internetMessageId } : {}),
  });
}

function mailRequest(action: PlannedAction, ctx: ExecutionContext, markAsRead: boolean): MailActionRequest | null {
  const base = {
    accountId: ctx.accountId,
    seq: ctx.seq,
    uid: ctx.uid,
    uidValidity: ctx.uidValidity,
    messageId: ctx.messageId,
    internetMessageId: ctx.internetMessageId,
    threadId: ctx.threadId,
    markAsRead,
    applyToThread: ctx.applyToThread,
  };
  switch (action.type) {
    case "trash":
    case "archive":
    case "quarantine":
      return { ...base, action: action.type };
    case "move_to_folder":
      return { ...base, action: "move_to_folder", folder: action.folder };
    case "label":
      return { ...base, action: "label", labelName: action.label };
    default:
      return null;
  }
}

// `marksRead`: the plan marks its message read, as the rule that decided it
// chose; an unsubscribe, its follow-up and its failure's trash mark it so
// and no further.
async function runUnsubscribe(
  action: Extract<PlannedAction, { type: "unsubscribe" }>,
  ctx: ExecutionContext,
  marksRead: boolean,
): Promise<ActionResult> {
  await loadPublicSuffixList().catch((e) => console.error("Public-suffix list unavailable:", e));
  const entry = ctx.subscriptionEntry?.toLowerCase() || null;
  const heldOff = !ctx.goLiveReplay;
  for (let earlier = entry && earlierUnsubscribe(entry, ctx.from, heldOff); earlier; earlier = earlierUnsubscribe(entry!, ctx.from, heldOff)) {
    if (!(earlier instanceof Promise)) return followEarlier(earlier, action, ctx, marksRead);
    const end = await earlier;
    if (ctx.settledMeanwhile?.()) return { action, status: "skipped", settledElsewhere: true };
    // Left by the visit it waited for, which may have spoken for this
    // sender alone (one of a group's) and so recorded nothing for all.
    if (end === "unsubscribed") return followEarlier(end, action, ctx, marksRead);
    // A visit this one waited for (a screen's, which keeps no cooldown of
    // its own here) failed: its page is not visited again at once.
    if (end === "failed" && !endedUnsubscribes.has(entry!)) noteEnded(entry!, { kind: "failed", reason: VISITED_ELSEWHERE, at: Date.now() });
  }
  // From the look-up above to the claim below nothing is awaited, so two
  // messages of one subscription never both pass to a visit.
  // A sender that failed authentication is never visited (the core refuses
  // it): it takes no attempt from the cooldown and claims nothing, so its
  // refusal decides nothing for the subscription's genuine mail.
  const forged = ctx.inboundAuthenticated === false;
  let cut: string | null = null;
  if (!forged) {
    const gate = checkUnsubscribeCooldown(ctx.from, Date.now(), { message: visitMessageOf(ctx), entry });
    if (!gate.allowed && gate.reason !== "interrupted") return { action, status: "skipped", reason: gate.detail };
    if (!gate.allowed) cut = gate.detail;
  }
  const settle = entry && !forged ? claimEntry(entry, ctx.from) : () => () => {};
  let result: ActionResult | undefined;
  try {
    // Cut twice by a stop: told as failed, with its link for a retry, and
    // the subscription's other mail gets the failure choice.
    if (cut !== null) {
      const link = ctx.oneClickUnsubscribeUrl || ctx.unsubscribeLinks[0];
      result = { action, status: "error", error: cut, ...(link ? { unsubscribeUrl: link } : {}) };
      return result;
    }
    result = await visitUnsubscribe(action, ctx, marksRead);
    return result;
  } finally {
    if (!forged && cut === null) closeVisit(ctx.from);
    // Never left claimed: the subscription's other messages wait on it.
    const release = settle(result ?? { action, status: "error", error: "The unsubscribe did not finish." });
    if (ctx.claimsToEnd) ctx.claimsToEnd.push(release);
    else release();
  }
}

// The message a visit is for, by its provider identity.
function visitMessageOf(ctx: ExecutionContext): string {
  if (typeof ctx.uid === "number") return `${ctx.accountId}:uid:${ctx.uidValidity ?? ""}:${ctx.uid}`;
  return `${ctx.accountId}:id:${ctx.messageId ?? ctx.seq}`;
}

async function visitUnsubscribe(action: Extract<PlannedAction, { type: "unsubscribe" }>, ctx: ExecutionContext, marksRead: boolean): Promise<ActionResult> {
  // The core applies the post action itself, once; none leaves the email as-is.
  const post = action.postAction ? mailRequest(action.postAction, ctx, marksRead) : null;
  let outcome: AutoUnsubscribeOutcome;
  try {
    outcome = await autoUnsubscribe(
      {
        accountId: ctx.accountId,
        seq: ctx.seq,
        uid: ctx.uid ?? null,
        uidValidity: ctx.uidValidity ?? null,
        messageId: ctx.messageId ?? null,
        internetMessageId: ctx.internetMessageId || null,
        threadId: ctx.threadId ?? null,
        from: ctx.from,
        subject: ctx.subject,
        to: ctx.to,
        cc: ctx.cc ?? null,
        unsubscribeLinks: ctx.unsubscribeLinks,
        oneClickUnsubscribeUrl: ctx.oneClickUnsubscribeUrl ?? null,
        markAsRead: marksRead,
        modelConfig: ctx.modelConfig,
        applyToThread: ctx.applyToThread,
        // The failure choice is carried out here once the visit ended, so a
        // message kept while its page was visited is not trashed.
        onFailure: "leave",
      },
      {
        postAction: post ? post.action : null,
        postFolder: post ? (post.folder ?? post.labelName ?? null) : null,
        category: ctx.category,
        inboundAuthenticated: ctx.inboundAuthenticated,
      },
    );
  } catch (e) {
    return { action, status: "error", error: errorText(e) };
  }
  if (!outcome.attempted) return { action, status: "skipped", reason: outcome.reason };
  const answer = outcome.response;
  if (answer.success !== true) return { action, status: "error", error: answer.reason || "Unsubscribe returned failure." };
  const url = answer.selectedUrl ?? undefined;
  if (answer.finalAction === "left" && ctx.unsubscribeFailureAction === "trash" && !ctx.settledMeanwhile?.()) {
    const trash = mailRequest({ type: "trash" }, ctx, marksRead)!;
    try {
      await ctx.dispatchMailAction(trash);
    } catch (e) {
      const error = errorText(e);
      // Gone meanwhile: nothing was done to it, nor did anything fail.
      if (error === MESSAGE_GONE) return { action, status: "error", error };
      return { action, status: "error", error: `Automated unsubscribe failed and trashing the message also failed: ${error}`, ...(url ? { unsubscribeUrl: url } : {}) };
    }
    const result: ActionResult = { action, status: "success", finalAction: "trashed" };
    if (url) result.unsubscribeUrl = url;
    if (answer.reason) result.reason = answer.reason.replace(/\s*The message was left in place\.\s*$/, " The message was trashed instead.");
    return result;
  }
  if (answer.finalAction === "trashed" || answer.finalAction === "left") {
    const result: ActionResult = { action, status: "success", finalAction: answer.finalAction };
    if (url) result.unsubscribeUrl = url;
    if (answer.reason) result.reason = answer.reason;
    return result;
  }
  const result: ActionResult = { action, status: "success" };
  if (url) result.unsubscribeUrl = url;
  if (post) {
    result.postActionStatus = answer.postActionError ? "error" : "success";
    if (answer.postActionError) result.postActionError = answer.postActionError;
  }
  return result;
}

// One action after another in plan order; every failure is an "error" result.
export async function executePlannedActions(plan: PlannedAction[], ctx: ExecutionContext): Promise<ActionResult[]> {
  const marksRead = plan.some((a) => a.type === "mark_as_read");
  let alreadyRead = false;
  const results: ActionResult[] = [];
  for (const action of plan) {
    try {
      if (action.type === "mark_as_read") {
        if (alreadyRead) {
          results.push({ action, status: "success" });
          continue;
        }
        await ctx.dispatchMailAction({
          accountId: ctx.accountId,
          seq: ctx.seq,
          uid: ctx.uid,
          uidValidity: ctx.uidValidity,
          messageId: ctx.messageId,
          threadId: ctx.threadId,
          action: "label",
          markAsRead: true,
          applyToThread: ctx.applyToThread,
        });
        results.push({ action, status: "success" });
      } else if (action.type === "unsubscribe") {
        results.push(await runUnsubscribe(action, ctx, marksRead));
      } else {
        const request = mailRequest(action, ctx, marksRead);
        if (!request) throw new Error(`Unknown planned action ${(action as { type: string }).type}`);
        await ctx.dispatchMailAction(request);
        if (marksRead) alreadyRead = true;
        results.push({ action, status: "success" });
      }
    } catch (e) {
      results.push({ action, status: "error", error: errorText(e) });
    }
  }
  return results;
}

// --- One unsubscribe per subscription --------------------------------------------

// How this session's last unsubscribe of a subscription ended. A failure or
// refusal holds while the cooldown would refuse a new attempt anyway; a
// success goes to the unsubscribed record and holds for good.
interface Earlier {
  kind: "failed" | "refused";
  reason: string;
  at: number;
}

const endedUnsubscribes = new Map<string, Earlier>();

// Kept with the cooldown too: after a restart, mail of a subscription whose
// visit failed within the hour is told of that failure, not refused as a
// second attempt with no word.
function noteEnded(entry: string, ended: Earlier | null): void {
  if (ended) endedUnsubscribes.set(entry, ended);
  else endedUnsubscribes.delete(entry);
  try {
    const store = readCooldown();
    const { [entry]: _was, ...rest } = store.ended ?? {};
    const kept = Object.fromEntries(Object.entries(rest).filter(([, e]) => Date.now() - e.at < COOLDOWN_WINDOW_MS));
    writeCooldown({ ...store, ended: ended ? { ...kept, [entry]: ended } : kept });
  } catch {
    // This page still holds it.
  }
}

function storedEnd(entry: string): Earlier | undefined {
  try {
    return readCooldown().ended?.[entry];
  } catch {
    return undefined;
  }
}

const ALREADY_UNSUBSCRIBED = "Already unsubscribed from this subscription; no page was visited again.";

// An unsubscribe of the entry still under way, here or on a screen, is waited for.
function earlierUnsubscribe(entry: string, from: string, heldOff: boolean): Earlier | "unsubscribed" | Promise<UnsubscribeEnd> | null {
  // A visit under way is waited for even once its subscription is on
  // record as left: it ends only once its message's outcome is written.
  const pending = unsubscribeUnderWay(entry, from);
  if (pending) return pending;
  if (unsubscribedRecord().has(entry)) return "unsubscribed";
  const ended = endedUnsubscribes.get(entry) ?? storedEnd(entry);
  if (ended && Date.now() - ended.at < COOLDOWN_WINDOW_MS) return ended;
  // Live mail that came to its unsubscribe just after a screen's visit
  // failed is held off as mail that waited for it.
  const failed = heldOff ? lastFailedVisit(entry, from) : undefined;
  if (failed !== undefined && Date.now() - failed < COOLDOWN_WINDOW_MS) return { kind: "failed", reason: VISITED_ELSEWHERE, at: failed };
  return null;
}

// Ending a visit stores how it ended at once, beside the cooldown that no
// longer holds it open, so a stop before its message's record still leaves
// the failure to tell; what it hands back releases the claim.
function claimEntry(entry: string, from: string): (result: ActionResult) => () => void {
  const release = claimUnsubscribe(entry, undefined, from);
  return (result) => {
    if (result.status === "success" && result.finalAction === undefined) {
      noteEnded(entry, null);
      return () => {
        addUnsubscribed([entry]);
        release("unsubscribed");
      };
    }
    const reason = (result.status === "success" ? result.reason : result.status === "skipped" ? result.reason : result.error) || "Automated unsubscribe failed.";
    const ended: Earlier = { kind: result.status === "skipped" ? "refused" : "failed", reason, at: Date.now() };
    noteEnded(entry, ended);
    return () => release(ended.kind === "refused" ? "not_done" : "failed");
  };
}

// Another message of a subscription whose unsubscribe already ended gets
// what that one got: after a success the action that follows it, after a
// failure the user's choice for a failure, after a refusal the refusal.
async function followEarlier(earlier: Earlier | "unsubscribed", action: Extract<PlannedAction, { type: "unsubscribe" }>, ctx: ExecutionContext, marksRead: boolean): Promise<ActionResult> {
  if (earlier === "unsubscribed") {
    const post = action.postAction ? mailRequest(action.postAction, ctx, marksRead) : null;
    if (post) {
      try {
        await ctx.dispatchMailAction(post);
      } catch (e) {
        return { action, status: "error", error: errorText(e) };
      }
    }
    return { action, status: "success", alreadyUnsubscribed: true, reason: ALREADY_UNSUBSCRIBED };
  }
  if (earlier.kind === "refused") return { action, status: "skipped", reason: earlier.reason };
  if (ctx.unsubscribeFailureAction === "trash") {
    const trash = mailRequest({ type: "trash" }, ctx, marksRead);
    try {
      await ctx.dispatchMailAction(trash!);
    } catch (e) {
      return { action, status: "error", error: errorText(e) };
    }
    return { action, status: "success", finalAction: "trashed", reason: earlier.reason };
  }
  return { action, status: "success", finalAction: "left", reason: earlier.reason };
}

// --- Unsubscribe cooldown -------------------------------------------------------

export const COOLDOWN_KEY = "tandrel:autoUnsubscribeCooldown";
export const COOLDOWN_WINDOW_MS = 3_600_000;
export const GLOBAL_UNSUBSCRIBE_CAP = 20;

// A visit the attempt was taken for, kept under its cooldown key until the
// visit ends: one still kept at a later start was cut by a stop, and is no
// attempt that holds its own subscription off.
interface OpenVisit {
  message: string;
  entry: string | null;
  at: number;
  // Visits begun for it: the first, and the one after a stop.
  tries: number;
}

interface CooldownStore {
  domains: Record<string, number>;
  attempts: number[];
  visits?: Record<string, OpenVisit>;
  // How each subscription's last visit within the hour ended, by its entry.
  ended?: Record<string, Earlier>;
}

let cooldownStorageUsable = true;
let cooldownMemory: CooldownStore = { domains: {}, attempts: [] };
// The cooldown keys whose visit this page began and has not ended.
const visitsHere = new Set<string>();

export function resetCooldownForTests(): void {
  cooldownStorageUsable = true;
  endedUnsubscribes.clear();
  visitsHere.clear();
  cooldownMemory = { domains: {}, attempts: [] };
}

// What a stop leaves of this page's visits: nothing of its memory.
export function forgetVisitsForTests(): void {
  visitsHere.clear();
  endedUnsubscribes.clear();
}

const openVisitShape = record({ message: textShape, entry: nullable(textShape), at: finite, tries: finite });
const endedShape = record({ kind: oneOf("failed", "refused"), reason: textShape, at: finite });

function closeVisit(from: string): void {
  try {
    const key = cooldownKey(from);
    visitsHere.delete(key);
    const store = readCooldown();
    if (!store.visits?.[key]) return;
    const { [key]: _ended, ...visits } = store.visits;
    writeCooldown({ ...store, visits });
  } catch {
    // The cooldown could not be read: the visit is held as cut until its hour passes.
  }
}

function readCooldown(): CooldownStore {
  if (cooldownStorageUsable) {
    let raw: string | null;
    try {
      raw = localStorage.getItem(COOLDOWN_KEY);
    } catch {
      raw = null;
      cooldownStorageUsable = false;
    }
    if (cooldownStorageUsable) {
      if (raw === null) return { domains: {}, attempts: [] };
      try {
        const parsed = JSON.parse(raw) as Partial<Record<keyof CooldownStore, unknown>> | null;
        const drop = (e: Error) => reportStoredValue(COOLDOWN_KEY, e.message);
        const domains = keepValidEntries(parsed?.domains, finite, "domains", drop);
        const attempts = keepValid(parsed?.attempts, finite, "attempts", drop);
        const visits = parsed?.visits === undefined ? {} : (keepValidEntries(parsed.visits, openVisitShape, "visits", drop) as Record<string, OpenVisit>);
        const ended = parsed?.ended === undefined ? {} : (keepValidEntries(parsed.ended, endedShape, "ended", drop) as Record<string, Earlier>);
        return { domains, attempts, visits, ended };
      } catch {
        cooldownStorageUsable = false;
      }
    }
  }
  return { domains: { ...cooldownMemory.domains }, attempts: [...cooldownMemory.attempts], visits: { ...cooldownMemory.visits }, ended: { ...cooldownMemory.ended } };
}

function writeCooldown(full: CooldownStore): void {
  // Without a visit under way or ended the store is as it always was.
  const store: CooldownStore = { domains: full.domains, attempts: full.attempts };
  if (full.visits && Object.keys(full.visits).length > 0) store.visits = full.visits;
  if (full.ended && Object.keys(full.ended).length > 0) store.ended = full.ended;
  cooldownMemory = store;
  if (!cooldownStorageUsable) return;
  try {
    localStorage.setItem(COOLDOWN_KEY, JSON.stringify(store));
  } catch {
    cooldownStorageUsable = false;
  }
}

// The public-suffix list is large and needed only for automatic unsubscribes.
let publicSuffixes: typeof import("tldts") | null = null;

export async function loadPublicSuffixList(): Promise<void> {
  publicSuffixes ??= await import("tldts");
}

// The registrable domain from the public-suffix list, so senders under a
// two-part country suffix do not all share one key. Without the list loaded
// this throws, and the cooldown refuses the attempt.
export function cooldownKey(from: string): string {
  const address = addressFromHeader(from);
  const at = address ? address.lastIndexOf("@") : -1;
  if (address && at >= 0) {
    const host = address.slice(at + 1).replace(/\.+$/, "");
    const labels = host.split(".").filter((l) => l !== "");
    if (labels.length === 1) return labels[0];
    if (labels.length > 1) {
      const joined = labels.join(".");
      if (!publicSuffixes) throw new Error("public-suffix list not loaded");
      return publicSuffixes.getDomain(joined, { allowPrivateDomains: false }) ?? joined;
    }
  }
  return `raw:${from.trim().toLowerCase()}`;
}

export type CooldownAnswer = { allowed: true } | { allowed: false; reason: "domain_cooldown" | "global_cap" | "storage" | "interrupted"; detail: string };

export const VISIT_CUT_TWICE = "The unsubscribe was cut off twice before it finished; its page may not have been visited.";

// `visit`: the message and subscription the attempt is for. A visit of
// theirs that a stop cut short holds none of them off: it is begun once
// more, and a second cut is told as a failure.
export function checkUnsubscribeCooldown(from: string, now: number = Date.now(), visit?: { message: string; entry: string | null }): CooldownAnswer {
  try {
    const key = cooldownKey(from);
    const subject = key.startsWith("raw:") ? "This sender" : `Domain "${key}"`;
    const fresh = (t: number) => t <= now && now - t < COOLDOWN_WINDOW_MS;
    const stored = readCooldown();
    const domains = Object.fromEntries(Object.entries(stored.domains).filter(([, t]) => typeof t === "number" && fresh(t)));
    const store: CooldownStore = {
      domains,
      attempts: stored.attempts.filter(fresh),
      // A cut visit whose hour passed needs no word: the next attempt is a new one.
      visits: Object.fromEntries(Object.entries(stored.visits ?? {}).filter(([k]) => k in domains)),
      ended: Object.fromEntries(Object.entries(stored.ended ?? {}).filter(([, e]) => fresh(e.at))),
    };
    const last = store.domains[key];
    const open = store.visits?.[key];
    const cutHere = open !== undefined && visit !== undefined && !visitsHere.has(key) && (open.message === visit.message || (open.entry !== null && open.entry === visit.entry));
    if (last !== undefined && cutHere) {
      if (open.tries >= 2) {
        delete store.visits![key];
        writeCooldown(store);
        return { allowed: false, reason: "interrupted", detail: VISIT_CUT_TWICE };
      }
      store.visits![key] = { ...open, tries: open.tries + 1, at: now };
      visitsHere.add(key);
      writeCooldown(store);
      return { allowed: true };
    }
    if (last !== undefined) {
      writeCooldown(store);
      const m = Math.floor((now - last) / 60_000 + 0.5);
      return {
        allowed: false,
        reason: "domain_cooldown",
        detail: `${subject} already had an automatic unsubscribe attempt ${m} minute(s) ago, skipping until the 1-hour cooldown elapses.`,
      };
    }
    if (store.attempts.length >= GLOBAL_UNSUBSCRIBE_CAP) {
      writeCooldown(store);
      return {
        allowed: false,
        reason: "global_cap",
        detail: `Reached the global automatic-unsubscribe cap of ${GLOBAL_UNSUBSCRIBE_CAP} attempts/hour, skipping ${subject.toLowerCase()} until older attempts age out.`,
      };
    }
    store.domains[key] = now;
    store.attempts.push(now);
    if (visit) {
      store.visits![key] = { message: visit.message, entry: visit.entry, at: now, tries: 1 };
      visitsHere.add(key);
    }
    writeCooldown(store);
    return { allowed: true };
  } catch {
    return {
      allowed: false,
      reason: "storage",
      detail: "Could not evaluate the unsubscribe cooldown store, refusing the automatic attempt as a precaution.",
    };
  }
}

// --- Automatic replies ------------------------------------------------------------

export const AUTO_REPLIED_SENDERS_KEY = "tandrel:autoRepliedSenders";
export const AUTO_REPLY_DAILY_COUNT_KEY = "tandrel:autoReplyDailyCount";
export const AUTO_REPLIES_PER_DAY = 50;

export type AutoReplyResult =
  | { status: "sent"; providerMessageId?: string }
  | { status: "skipped"; reason: "ambiguous_from" | "non_replyable" | "dedupe" | "cap" }
  | { status: "error"; error: string };

const dailyCountShape = record({ date: textShape, count: finite });
const utcDay = (ms: number) => new Date(ms).toISOString().slice(0, 10);

export function replyAddress(from: string): string | null {
  const text = stripQuotedStrings(from);
  const m = /<([^>]*)>/.exec(text);
  const value = (m ? m[1] : text.split(",")[0]).trim().toLowerCase();
  return value.includes("@") ? value : null;
}

export async function sendAutoReplyForMessage(input: {
  accountId: string;
  from: string;
  // The Message-ID header, for threading, and the provider's own id of the
  // message where it has one (Gmail, Graph), for the provider's reply.
  messageId?: string;
  apiMessageId?: string;
  threadId?: string;
  template?: string;
  now?: () => number;
}): Promise<AutoReplyResult> {
  const now = input.now ?? (() => Date.now());
  if (isAmbiguousFrom(input.from)) return { status: "skipped", reason: "ambiguous_from" };
  const to = replyAddress(input.from);
  if (!to) return { status: "error", error: "Could not parse sender address" };
  if (isUnattendedMailbox(to)) return { status: "skipped", reason: "non_replyable" };
  const senders = readStoredMap(AUTO_REPLIED_SENDERS_KEY, anyObject);
  const mine = senders[input.accountId] ?? {};
  if (Object.prototype.hasOwnProperty.call(mine, to)) return { status: "skipped", reason: "dedupe" };
  const counts = readStoredMap(AUTO_REPLY_DAILY_COUNT_KEY, dailyCountShape);
  const entry = counts[input.accountId] ?? null;
  const today = utcDay(now());
  if (entry && entry.date === today && typeof entry.count === "number" && entry.count >= AUTO_REPLIES_PER_DAY)
    return { status: "skipped", reason: "cap" };
  const bodyText = (input.template ?? "").trim() ? (input.template as string) : defaultAutoReplyTemplate;
  let answer: { success?: boolean; providerMessageId?: string; reason?: string };
  try {
    answer =
      (await callCore<typeof answer>("send_auto_reply", {
        accountId: input.accountId,
        originalMessageId: input.messageId ?? null,
        originalApiId: input.apiMessageId ?? null,
        threadId: input.threadId ?? null,
        to,
        bodyText,
      })) ?? {};
  } catch (e) {
    const text = errorText(e);
    if (text.startsWith("auto_reply_cap:")) return { status: "skipped", reason: "cap" };
    if (text.startsWith("auto_reply_dedupe:")) return { status: "skipped", reason: "dedupe" };
    return { status: "error", error: text };
  }
  if (answer.success !== true) return { status: "error", error: answer.reason || "send_auto_reply returned failure" };
  // Read again: other replies may have been recorded while this one was sent.
  const allSenders = readStoredMap(AUTO_REPLIED_SENDERS_KEY, anyObject);
  const accountSenders = { ...(allSenders[input.accountId] ?? {}) };
  accountSenders[to] = now();
  allSenders[input.accountId] = accountSenders;
  writeStoredJson(AUTO_REPLIED_SENDERS_KEY, allSenders);
  const allCounts: Record<string, { date: string; count: number }> = readStoredMap(AUTO_REPLY_DAILY_COUNT_KEY, dailyCountShape);
  const current = allCounts[input.accountId] ?? null;
  const day = utcDay(now());
  const count = current && current.date === day && typeof current.count === "number" ? current.count + 1 : 1;
  allCounts[input.accountId] = { date: day, count };
  writeStoredJson(AUTO_REPLY_DAILY_COUNT_KEY, allCounts);
  const result: AutoReplyResult = { status: "sent" };
  if (answer.providerMessageId) result.providerMessageId = answer.providerMessageId;
  return result;
}
