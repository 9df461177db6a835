// The rules engine: the built-in catalog and the user's adjustments to it
// (overrides and stacked packs), custom rules with their constraints, the
// lists, and the derivations every decision uses. Pure and synchronous.
export * from "./types";
export * from "./catalog";
export * from "./stack";
export * from "./constraints";
export * from "./resolution";

import { ruleCatalog } from "./catalog";
import { restoreBaselines } from "./stack";
import type { CatalogRule, ProtectionEntry } from "./types";
import { sameListKey } from "../signals/lists";

// Stored rules with pack values put back, then every catalog category that
// is missing, in catalog order.
export function loadBaseRules(stored: unknown): CatalogRule[] {
  if (!Array.isArray(stored) || stored.length === 0) return ruleCatalog.map((rule) => ({ ...rule }));
  const valid = stored.filter(
    (x): x is CatalogRule => !!x && typeof x === "object" && typeof (x as CatalogRule).category === "string",
  );
  const base = restoreBaselines(valid);
  const present = new Set(base.map((rule) => rule.category));
  return [...base, ...ruleCatalog.filter((rule) => !present.has(rule.category)).map((rule) => ({ ...rule }))];
}

// Removing a subscription from the protection list removes it under any
// form its key was stored in.
export const withoutProtectionKey = (list: readonly ProtectionEntry[], key: string): ProtectionEntry[] =>
  list.filter((e) => !sameListKey(e.key, key));

// Older protection entries were {id, domain, label}.
export function migrateProtectionEntries(stored: unknown, now: number): ProtectionEntry[] {
  if (!Array.isArray(stored)) return [];
  return stored
    .filter((x) => x && typeof x === "object")
    .map((x: Record<string, unknown>, index) => {
      if (typeof x.key === "string") return x as unknown as ProtectionEntry;
      const key = typeof x.domain === "string" ? x.domain : "";
      return {
        id: typeof x.id === "string" && x.id ? x.id : `migrated_${now}_${index}`,
        key,
        name: typeof x.label === "string" && x.label ? x.label : key,
        deliveryKind: "manual",
      };
    });
}
