// Matching senders against the allow, block and protection lists, the
// sender tests the decision and the automatic replies share, and small
// adapters (contact finder, trace record, bounded worker runner).
import type { ListEntry, ProtectionEntry } from "../rules/rules";
import { addressFromHeader, bareAddress, isAmbiguousFrom, stripQuotedStrings } from "./addresses";
import { listKey } from "../parsing/listKey";

export { isAmbiguousFrom, stripQuotedStrings };

// A quoted display name is the sender's own text: an address written inside
// it ("boss@allowed.example" <x@elsewhere.example>) never picks the match.
export function matchesListEntry(sender: string, entry: Pick<ListEntry, "domain">): boolean {
  const v = entry.domain.toLowerCase().replace(/^[.@]/, "").trim();
  if (!v) return false;
  const text = stripQuotedStrings(sender ?? "");
  const address = addressFromHeader(text);
  if (!address) {
    const whole = text.toLowerCase().trim().replace(/^[.@]/, "");
    if (!whole || /\s/.test(whole) || v.includes("@")) return false;
    return whole === v || whole.endsWith(`.${v}`);
  }
  if (v.includes("@")) return address === v;
  const at = address.indexOf("@");
  if (at < 0) return false;
  const domain = address.slice(at + 1);
  return domain === v || domain.endsWith(`.${v}`);
}

type AnyEntry = ListEntry | ProtectionEntry | Pick<ListEntry, "domain"> | Pick<ProtectionEntry, "key">;

export function matchesAnyEntry(sender: string, entries: readonly AnyEntry[]): boolean {
  return entries.some((e) => matchesListEntry(sender, { domain: "key" in e ? listKey(e.key) : e.domain }));
}

export { listKey };

// Entries kept before keys were stored bare ("<weekly.paper.example>") read the same.
export const sameListKey = (a: string, b: string): boolean => listKey(a) === listKey(b);

type ProtectionKeyed = Pick<ProtectionEntry, "key">;

// Whether a protection entry covers a subscription key (a list key, a group
// or sender address, a domain). A list key is compared whole: a List-Id
// folded in its header leaves only its name, blanks and all.
function protectsKey(key: string, entry: ProtectionKeyed): boolean {
  const k = listKey(entry.key).replace(/^[.@]/, "");
  if (!k) return false;
  const v = listKey(key).replace(/^[.@]/, "");
  return v === k || matchesListEntry(v, { domain: k });
}

// The one protection question: the subscription's key, when it has one, or
// its From text is covered by an entry of the protection list.
export function isSubscriptionProtected(
  key: string | null | undefined,
  from: string | null | undefined,
  entries: readonly ProtectionKeyed[],
): boolean {
  if (key && entries.some((e) => protectsKey(key, e))) return true;
  return !!from && matchesAnyEntry(from, entries);
}

// "allow": a From naming several senders, or a display name disguised as an
// address, is never let through by the allow list; the block list still
// matches on its first address.
export type ListPurpose = "allow" | "block";

function findEntry(from: string, list: readonly ListEntry[], addressEntries: boolean, purpose: ListPurpose) {
  if (purpose === "allow" && isAmbiguousFrom(from)) return null;
  return list.find((e) => e.domain.includes("@") === addressEntries && matchesListEntry(from, e)) ?? null;
}

export function findAddressEntry(from: string, list: readonly ListEntry[], purpose: ListPurpose = "block"): ListEntry | null {
  return findEntry(from, list, true, purpose);
}

export function findDomainEntry(from: string, list: readonly ListEntry[], purpose: ListPurpose = "block"): ListEntry | null {
  return findEntry(from, list, false, purpose);
}

const UNATTENDED = new RegExp(
  "(?:^|[._-])(?:no[._-]?reply|do[._-]?not[._-]?reply|donotreply|mailer[._-]?daemon|postmaster|bounces?|" +
    "notifications?|no[._-]?response|auto[._-]?reply|unsubscribe)(?=$|[._+-])",
  "i",
);

export function isUnattendedMailbox(from: string | null | undefined): boolean {
  const text = stripQuotedStrings(from ?? "");
  const m = /<([^>]*)>/.exec(text);
  const address = (m ? m[1] : text.split(",")[0]).trim().toLowerCase();
  const at = address.indexOf("@");
  if (at <= 0) return false;
  return UNATTENDED.test(address.slice(0, at));
}

export interface SyncedContact {
  id: string;
  name?: string;
  emails: string[];
  state: "rules" | "allowed" | "blocked" | string;
}

export function findSyncedContact(from: string, contacts: readonly SyncedContact[]): SyncedContact | null {
  if (contacts.length === 0) return null;
  const address = bareAddress(from);
  if (!address) return null;
  return contacts.find((c) => (c.emails ?? []).some((e) => e.trim().toLowerCase() === address)) ?? null;
}

export interface TraceStep {
  label: string;
  result: "pass" | "fail" | "skip";
  detail: string;
  subSteps?: TraceStep[];
}

export interface DecisionTrace {
  from: string;
  subject: string;
  finalAction: string;
  steps: TraceStep[];
  folder?: string;
}

export function decisionTrace(from: string, subject: string, finalAction: string, steps: TraceStep[], folder?: string): DecisionTrace {
  const trace: DecisionTrace = { from, subject, finalAction, steps };
  if (folder !== undefined) trace.folder = folder;
  return trace;
}

export const ruleTitle = (rule: { title?: string; description: string }) => rule.title || rule.description;

// At most max(1, floor(limit)) callbacks at a time, in list order; fails as
// soon as one fails while the other workers go on with the remaining items.
export async function runWithConcurrency<T>(
  items: readonly T[],
  limit: number,
  callback: (item: T, index: number) => Promise<void>,
): Promise<void> {
  let next = 0;
  const workers = Math.max(1, Math.floor(Number.isFinite(limit) ? limit : 1));
  const work = async () => {
    while (next < items.length) {
      const index = next++;
      await callback(items[index], index);
    }
  };
  await Promise.all(Array.from({ length: Math.min(workers, items.length) }, work));
}
