// The hand-kept allowed and blocked sender lists: normalising typed values,
// validating them, and how an allowed and a blocked entry of one domain meet.
import type { ListEntry } from "../../triage/rules/rules";

export function normalizeSenderEntry(value: string): string {
  return value
    .trim()
    .toLowerCase()
    .replace(/^[.@]/, "")
    .replace(/^https?:\/\//, "");
}

const SENDER_ENTRY = /^(?:[a-z0-9._%+-]+@)?[a-z0-9](?:[a-z0-9-]*[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]*[a-z0-9])?)+$/i;

export function isValidSenderEntry(value: string): boolean {
  return SENDER_ENTRY.test(value);
}

export function newSenderEntry(domain: string, now: number = Date.now()): ListEntry {
  return { id: `domain_${now}_${Math.random().toString(36).slice(2, 10)}`, domain };
}

export type RelationRole = "conflict" | "overrides" | "overridden";
export type RelationOutcome = "allow wins" | "block wins";

export interface RelationChip {
  role: RelationRole;
  peer: string;
  outcome: RelationOutcome;
}

const keyOf = (value: string) => value.toLowerCase().replace(/^[.@]/, "").trim();
const domainOf = (key: string) => (key.includes("@") ? key.slice(key.indexOf("@") + 1) : key);

// The outcomes follow the order in which the decision checks the lists:
// allowed addresses, blocked addresses, allowed domains, blocked domains.
// An address on both lists is therefore delivered: "allow wins".
export function senderListRelations(
  allowlist: readonly ListEntry[],
  blocklist: readonly ListEntry[],
): { allowed: Map<string, RelationChip[]>; blocked: Map<string, RelationChip[]> } {
  const allowed = new Map<string, RelationChip[]>();
  const blocked = new Map<string, RelationChip[]>();
  const push = (map: Map<string, RelationChip[]>, id: string, chip: RelationChip) => {
    const list = map.get(id);
    if (list) list.push(chip);
    else map.set(id, [chip]);
  };
  for (const a of allowlist) {
    const ak = keyOf(a.domain);
    if (!ak) continue;
    for (const b of blocklist) {
      const bk = keyOf(b.domain);
      if (!bk || domainOf(ak) !== domainOf(bk)) continue;
      const aAddress = ak.includes("@");
      const bAddress = bk.includes("@");
      let aRole: RelationRole;
      let bRole: RelationRole;
      let outcome: RelationOutcome;
      if (ak === bk) {
        aRole = bRole = "conflict";
        outcome = "allow wins";
      } else if (!aAddress && bAddress) {
        aRole = "overridden";
        bRole = "overrides";
        outcome = "block wins";
      } else if (aAddress && !bAddress) {
        aRole = "overrides";
        bRole = "overridden";
        outcome = "allow wins";
      } else {
        continue;
      }
      push(allowed, a.id, { role: aRole, peer: b.domain, outcome });
      push(blocked, b.id, { role: bRole, peer: a.domain, outcome });
    }
  }
  return { allowed, blocked };
}

export function relationChipText(chip: RelationChip): string {
  switch (chip.role) {
    case "conflict":
      return `⚠ Conflict. ${chip.outcome}`;
    case "overrides":
      return chip.outcome === "block wins" ? `↑ Overrides allow of ${chip.peer}` : `↑ Overrides block of ${chip.peer}`;
    case "overridden":
      return chip.outcome === "block wins" ? `${chip.peer} is blocked` : `${chip.peer} is allowed`;
  }
}

export function filterSenderEntries(entries: readonly ListEntry[], search: string): ListEntry[] {
  const q = search.trim().toLowerCase();
  return q ? entries.filter((e) => e.domain.includes(q)) : [...entries];
}
