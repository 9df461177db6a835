// What the Activity list says about an item, and which items its filters
// keep. Pure, so the screen and the detail dialog tell the same story.
import type { Account, AccountAliases } from "../shared/types";
import type { ActivityItem } from "../triage/pipeline/activity";
import { messageIdTrusted } from "../triage/pipeline/pipeline";
import { processedKey } from "../triage/pipeline/processedStore";
import { awaitsDecision } from "../triage/pipeline/undecided";
import { resolveAccountEmail } from "./accountAliases";
import { headerAddresses } from "../triage/signals/addresses";

export const SYSTEM_ACCOUNT_ID = "__system__";

interface ActionText {
  badge: string;
  preview?: string;
  colour: string;
}

export const ACTION_TEXTS: Record<string, ActionText> = {
  archived: { badge: "Archived", preview: "Would archive", colour: "orange" },
  trashed: { badge: "Trashed", preview: "Would trash", colour: "red" },
  moved: { badge: "Moved", preview: "Would move", colour: "teal" },
  quarantined: { badge: "Quarantined", preview: "Would quarantine", colour: "violet" },
  labeled: { badge: "Labeled", preview: "Would label", colour: "sky" },
  unsubscribing: { badge: "Unsubscribing", preview: "Would unsubscribe", colour: "amber" },
  unsubscribed: { badge: "Unsubscribed", preview: "Would unsubscribe", colour: "cyan" },
  allowed: { badge: "Allowed", colour: "green" },
  unclassified: { badge: "Not classified", colour: "grey" },
  error: { badge: "Error", colour: "red" },
  summary: { badge: "Inbox Cleaner", colour: "grey" },
  label: { badge: "Read", preview: "Would mark read", colour: "blue" },
  auto_replied: { badge: "Auto-replied", colour: "indigo" },
  cancelled: { badge: "Cancelled", colour: "grey" },
  gone: { badge: "No longer in the inbox", colour: "grey" },
};

const text = (v: unknown): string => (typeof v === "string" ? v : "");

export const actionBadge = (action: string): string => ACTION_TEXTS[action]?.badge ?? action;
export const actionColour = (action: string): string => ACTION_TEXTS[action]?.colour ?? "grey";

// A newsletter whose unsubscribe failed and that stayed where it was: not
// mail a rule let through.
const unsubscribeLeftInPlace = (item: ActivityItem) => item.action === "allowed" && text(item.unsubscribeFailureReason) !== "";

// Moved, labeled or archived by its rule, with the unsubscribe that came
// after it failed or refused: the rule's action is what happened.
const RULE_ACTIONS = new Set(["archived", "moved", "quarantined", "labeled"]);
// Mail of a subscription left before got what follows an unsubscribe and
// no visit: nothing was skipped.
const ALREADY_LEFT = "Already unsubscribed";
const unsubscribeBeside = (item: ActivityItem): string | null => {
  if (!RULE_ACTIONS.has(item.action)) return null;
  if (text(item.unsubscribeFailureReason)) return "Unsubscribe failed";
  if (text(item.unsubscribeSkippedReason)) return item.alreadyUnsubscribed === true ? ALREADY_LEFT : "Unsubscribe skipped";
  return null;
};

// The colour of a row's badge.
export const rowColour = (item: ActivityItem): string => (unsubscribeLeftInPlace(item) ? "amber" : actionColour(item.action));

export function isPreview(item: ActivityItem): boolean {
  return item.previewed === true && ACTION_TEXTS[item.action]?.preview !== undefined;
}

// The badge of a row.
export function rowBadge(item: ActivityItem): string {
  const folder = text(item.folder);
  if (isPreview(item)) {
    if (item.action === "moved" && folder) return `Would move to ${folder}`;
    if (item.action === "labeled" && folder) return `Would label "${folder}"`;
    return ACTION_TEXTS[item.action].preview!;
  }
  let badge: string;
  if (item.action === "moved" && folder) badge = `Moved to ${folder}`;
  else if (item.action === "labeled" && folder) badge = `Labeled "${folder}"`;
  else if (item.action === "trashed" && text(item.unsubscribeFailureReason)) badge = "Unsubscribe failed → Trashed";
  else if (item.action === "allowed" && text(item.unsubscribeSkippedReason)) badge = item.alreadyUnsubscribed === true ? ALREADY_LEFT : "Unsubscribe skipped";
  else if (unsubscribeLeftInPlace(item)) badge = "Unsubscribe failed · Left in place";
  else badge = actionBadge(item.action);
  const beside = unsubscribeBeside(item);
  if (beside) badge = `${badge} · ${beside}`;
  return item.autoReplied === true ? `${badge} + Autoresponded` : badge;
}

// Whether an item the model left undecided is still to be decided: once it
// is not (too old, kept, or its fresh decisions failed), no "yet" is promised.
export function decisionAwaited(item: ActivityItem, accounts: readonly Account[], now: number): boolean {
  if (item.action !== "unclassified") return false;
  const account = accounts.find((a) => a.id === item.accountId);
  return account !== undefined && awaitsDecision(processedKey(item, messageIdTrusted(account)), now);
}

export function statusLine(item: ActivityItem, decidedLater = false): string | null {
  if (isPreview(item)) return "Learning mode · not applied";
  if (item.action === "summary") return "Inbox Cleaner run completed";
  if (item.action === "unsubscribing") return "Automation in progress";
  if (item.action === "unsubscribed") return "Unsubscribe completed";
  if (item.action === "unclassified") return decidedLater ? "The model did not answer; nothing was decided yet" : "The model did not answer; nothing was decided";
  if (item.action === "trashed" && text(item.unsubscribeFailureReason)) return text(item.unsubscribeFailureReason);
  if (item.action === "allowed" && text(item.unsubscribeSkippedReason)) return text(item.unsubscribeSkippedReason);
  if (unsubscribeLeftInPlace(item)) return text(item.unsubscribeFailureReason);
  if (unsubscribeBeside(item)) return text(item.unsubscribeFailureReason) || text(item.unsubscribeSkippedReason);
  return null;
}

export function ageText(timestamp: Date, now: number): string {
  const minutes = Math.floor((now - timestamp.getTime()) / 60_000);
  if (minutes < 1) return "just now";
  if (minutes < 60) return `${minutes}m ago`;
  if (minutes < 1440) return `${Math.floor(minutes / 60)}h ago`;
  return `${Math.floor(minutes / 1440)}d ago`;
}

export function accountLabelFor(item: ActivityItem, accounts: Account[], aliases: AccountAliases): string | undefined {
  return resolveAccountEmail(item.accountId, accounts, aliases);
}

// How a row names its mailbox.
export function rowAccountText(item: ActivityItem, accounts: Account[], aliases: AccountAliases): string {
  if (item.accountId === SYSTEM_ACCOUNT_ID) return "Inbox Cleaner";
  return accountLabelFor(item, accounts, aliases) ?? "Unknown account";
}

// Whom the detail names as the message's recipient: the mailbox it reached,
// as its row does, and beside it whoever else its To header names (mail to a
// colleague and the user alike reached the user's mailbox).
export function recipientText(item: ActivityItem, accounts: Account[], aliases: AccountAliases): string {
  const mailbox = rowAccountText(item, accounts, aliases);
  const header = typeof item.to === "string" ? item.to : "";
  const own = (accountLabelFor(item, accounts, aliases) ?? "").toLowerCase();
  const others = headerAddresses(header).filter((a) => a !== own);
  return others.length > 0 ? `${mailbox} (also to ${others.join(", ")})` : mailbox;
}

export interface ActivityFilter {
  search: string;
  accounts: ReadonlySet<string>;
  actions: ReadonlySet<string>;
}

export interface Chip {
  key: string;
  text: string;
}

export interface FilteredActivity {
  shown: ActivityItem[];
  accountChips: Chip[];
  actionChips: Chip[];
  anyFilter: boolean;
}

const matchesSearch = (item: ActivityItem, needle: string) =>
  needle === "" || text(item.from).toLowerCase().includes(needle) || text(item.subject).toLowerCase().includes(needle);

export function filterActivity(
  items: readonly ActivityItem[],
  filter: ActivityFilter,
  labelOf: (item: ActivityItem) => string | undefined,
): FilteredActivity {
  const needle = filter.search.trim().toLowerCase();
  const anyFilter = needle !== "" || filter.accounts.size > 0 || filter.actions.size > 0;
  const passAccount = (item: ActivityItem) => {
    if (filter.accounts.size === 0) return true;
    const label = labelOf(item);
    return label !== undefined && filter.accounts.has(label);
  };
  const passAction = (item: ActivityItem) => filter.actions.size === 0 || filter.actions.has(item.action);
  const count = (n: number, matching: number) => (anyFilter ? `${matching} of ${n}` : `${n}`);

  // Chips in order of first occurrence; each count ignores its own chip set.
  const chips = (keyOf: (item: ActivityItem) => string | undefined, pass: (item: ActivityItem) => boolean, name: (key: string) => string) => {
    const order: string[] = [];
    const totals = new Map<string, { n: number; matching: number }>();
    for (const item of items) {
      const key = keyOf(item);
      if (key === undefined) continue;
      if (!totals.has(key)) {
        order.push(key);
        totals.set(key, { n: 0, matching: 0 });
      }
      if (!pass(item)) continue;
      const t = totals.get(key)!;
      t.n += 1;
      if (matchesSearch(item, needle)) t.matching += 1;
    }
    if (order.length <= 1) return [];
    return order.map((key) => {
      const t = totals.get(key)!;
      return { key, text: `${name(key)} (${count(t.n, t.matching)})` };
    });
  };

  return {
    shown: items.filter((item) => passAccount(item) && passAction(item) && matchesSearch(item, needle)),
    accountChips: chips(labelOf, passAction, (k) => k),
    actionChips: chips((item) => item.action, passAccount, actionBadge),
    anyFilter,
  };
}

export function headerLine(total: number, shown: number): string {
  if (shown < total) return `${shown} of ${total} emails`;
  if (total >= 100) return "Showing the last 100 emails processed.";
  return total === 1 ? "1 email processed." : `${total} emails processed.`;
}

const FIXED_CATEGORY_NAMES: Record<string, string> = {
  personal: "Personal",
  transactional: "Transactional",
  unclassified: "Unclassified",
  unknown: "Unknown",
  blocked: "Blocked",
  summary: "Summary",
};

// A category's display name: fixed names, else the catalogue rule's label,
// else the id itself.
export function categoryName(category: string, rules: readonly { category: string; label: string }[]): string {
  return FIXED_CATEGORY_NAMES[category] ?? rules.find((r) => r.category === category)?.label ?? category;
}

export function normalisedUrl(url: string): string {
  try {
    return new URL(url).toString();
  } catch {
    return url;
  }
}
