// The forms a kept mailing list meets on its way through the product: the
// key a protection entry was stored under (by this build, an older one, the
// user's hand or a restored backup) and the List-Id a message arrives with
// (the core sends the id alone; a message file or an older core may give the
// bracketed or the named form). Every pair names the same list, so every path
// that consults the protection list must keep it. The sender is at another
// domain so that only the list key can protect the message.
import type { ProtectionEntry } from "../triage/rules/types";

export const KEPT_LIST_FROM = "Weekly <news@mailer.example>";

const storedKeys: [string, string][] = [
  ["bare", "weekly.letters.example"],
  ["bracketed", "<weekly.letters.example>"],
  ["named", "Weekly Letters <weekly.letters.example>"],
  ["in capitals with blanks", "  Weekly.Letters.Example "],
  ["its domain, by hand", "letters.example"],
];

const listIds: [string, string][] = [
  ["the core's", "weekly.letters.example"],
  ["bracketed", "<weekly.letters.example>"],
  ["named", "Weekly Letters <Weekly.Letters.Example>"],
];

export interface KeptListCase {
  name: string;
  key: string;
  listId: string;
  kept: boolean;
}

export const keptListCases: KeptListCase[] = [
  ...storedKeys.flatMap(([keyName, key]) =>
    listIds.map(([idName, listId]) => ({ name: `stored ${keyName} x ${idName} List-Id`, key, listId, kept: true })),
  ),
  // A List-Id folded in its header reaches the page as its first line alone.
  { name: "stored as kept x a folded List-Id's name", key: '"weekly letters"', listId: '"Weekly Letters"', kept: true },
  { name: "another list's entry", key: "<daily.letters.example>", listId: "weekly.letters.example", kept: false },
];

export const protectionFor = (key: string): ProtectionEntry[] => [{ id: "protect_1", key, name: "Weekly Letters", deliveryKind: "list" }];
