import { afterEach, describe, expect, it } from "vitest";
import type { ContactSyncProgress } from "../../shared/types";
import type { Contact } from "../commands";
import {
  initials,
  joinProgressText,
  manualOverride,
  overrideTooltip,
  progressPercent,
  progressText,
  readSortDir,
  readSortKey,
  readSourcesExpanded,
  readStateFilter,
  selectionText,
  shownText,
  stateCounts,
  visibleContacts,
  type VisibleQuery,
} from "./contactsView";

const contact = (id: string, name: string, emails: string[], state: string = "rules", extra: Partial<Contact> = {}): Contact =>
  ({ id, name, emails, state, sources: [], firstSeenAt: "t", lastSyncedAt: "t", ...extra }) as Contact;

const people = [
  contact("1", "Bea Stone", ["bea@x.test"], "allowed"),
  contact("2", "Adam Fox", ["zed@x.test"], "blocked"),
  contact("3", "Cleo", ["cleo@y.test", "c@work.test"], "rules"),
  contact("4", "", ["anon@x.test"], "rules"),
  contact("5", "Adam Fox", ["abe@x.test"], "allowed"),
  contact("6", "Odd", ["odd@x.test"], "weird"),
];

const query = (q: Partial<VisibleQuery>): VisibleQuery => ({
  filter: "all",
  fading: new Set(),
  search: "",
  sortKey: "name",
  sortDir: "asc",
  ...q,
});

afterEach(() => localStorage.clear());

describe("visible contacts", () => {
  it.each<[string, Partial<VisibleQuery>, string[]]>([
    // Equal names fall back to the first address.
    ["all by name", {}, ["4", "5", "2", "1", "3", "6"]],
    ["all by name, descending", { sortDir: "desc" }, ["6", "3", "1", "2", "5", "4"]],
    ["by first address", { sortKey: "email" }, ["5", "4", "1", "3", "6", "2"]],
    ["by state then name", { sortKey: "state" }, ["2", "4", "3", "6", "5", "1"]],
    ["by state descending", { sortKey: "state", sortDir: "desc" }, ["1", "5", "6", "3", "4", "2"]],
    ["allowed only", { filter: "allowed" }, ["5", "1"]],
    ["rules is the stored state, not a catch-all", { filter: "rules" }, ["4", "3"]],
    ["a fading contact stays whatever its state", { filter: "allowed", fading: new Set(["2"]) }, ["5", "2", "1"]],
    ["search in names, trimmed and any case", { search: "  FOX " }, ["5", "2"]],
    ["search in any address", { search: "work.test" }, ["3"]],
    ["search and filter together", { search: "x.test", filter: "rules" }, ["4"]],
    ["nothing matches", { search: "nobody" }, []],
  ])("%s", (_name, q, ids) => {
    expect(visibleContacts(people, query(q)).map((c) => c.id)).toEqual(ids);
  });

  it("counts over the whole store, odd states as rules", () => {
    expect(stateCounts(people)).toEqual({ all: 6, rules: 3, allowed: 2, blocked: 1 });
  });

  it.each([
    [3, 10, false, "3 of 10 shown"],
    [3, 10, true, "3 of 10 shown (filtered)"],
    [10, 10, true, "10 of 10 shown"],
  ])("%i of %i, narrowed %s", (shown, total, narrowed, text) => {
    expect(shownText(shown, total, narrowed)).toBe(text);
  });
});

describe("initials", () => {
  it.each<[string, string[], string]>([
    ["Bea Stone", [], "BS"],
    ["  bea   maria stone ", [], "BM"],
    ["cleo", ["z@x.test"], "C"],
    ["", ["zed@x.test"], "Z"],
    ["   ", ["zed@x.test"], "Z"],
    ["", [], "?"],
  ])("%j %j", (name, emails, text) => {
    expect(initials(contact("i", name, emails))).toBe(text);
  });
});

describe("manual override", () => {
  const entry = (domain: string) => ({ id: domain, domain });
  it.each<[string, string[], string[], string | null]>([
    ["no entries", [], [], null],
    ["allowed address", ["Bea@X.test"], [], "Manual allow of Bea@X.test overrides this row."],
    ["blocked address wins over allowed", ["bea@x.test"], ["bea@x.test"], "Manual block of bea@x.test overrides this row."],
    ["second address matches", [], ["b2@y.test"], "Manual block of b2@y.test overrides this row."],
    ["a domain entry never does", ["x.test"], ["y.test"], null],
  ])("%s", (_name, allow, block, tooltip) => {
    const c = contact("b", "Bea", ["bea@x.test", "b2@y.test"]);
    const o = manualOverride(c, allow.map(entry), block.map(entry));
    expect(o ? overrideTooltip(o) : null).toBe(tooltip);
  });
});

const progress = (p: Partial<ContactSyncProgress>): ContactSyncProgress => ({
  completed: 0,
  total: 1,
  currentAccount: "me@x.test",
  totalFetched: 0,
  currentFetched: 0,
  currentValid: 0,
  currentTotal: null,
  ...p,
});

describe("sync progress", () => {
  it.each<[string, ContactSyncProgress | null, boolean, number, string]>([
    ["no record", null, false, 0, "Starting…"],
    ["no accounts yet", progress({ total: 0 }), false, 0, "Starting…"],
    ["canceling wins", progress({ currentFetched: 5 }), true, 5, "Canceling…"],
    ["first of two, nothing fetched", progress({ total: 2 }), false, 0, "Syncing 1 of 2: me@x.test"],
    [
      "a third of the first of two without an expected total",
      progress({ total: 2, currentFetched: 50, currentValid: 1 }),
      false,
      17,
      "Syncing 1 of 2: me@x.test · 1 contact · 50 scanned",
    ],
    [
      "half of the second of two",
      progress({ total: 2, completed: 1, currentFetched: 1500, currentValid: 1200, currentTotal: 3000 }),
      false,
      75,
      "Syncing 2 of 2: me@x.test · 1,200 contacts · 1,500 of 3,000 scanned",
    ],
    ["more than expected", progress({ currentFetched: 20, currentValid: 2, currentTotal: 10 }), false, 100, "Syncing 1 of 1: me@x.test · 2 contacts · 20 of 10 scanned"],
    ["all done, account kept", progress({ completed: 2, total: 2, currentFetched: 9 }), false, 100, "Syncing 2 of 2: me@x.test · 0 contacts · 9 scanned"],
    ["no current account", progress({ completed: 1, total: 3, currentAccount: null }), false, 33, "1 of 3 synced"],
  ])("%s", (_name, p, canceling, percent, text) => {
    expect(progressPercent(p)).toBe(percent);
    expect(joinProgressText(progressText(p, canceling))).toBe(text);
  });

  it("keeps the account apart so it can be masked", () => {
    expect(progressText(progress({ total: 2 }), false).account).toBe("me@x.test");
  });
});

describe("selection text", () => {
  it.each([
    [1, 0, "1 contact selected"],
    [3, 0, "3 contacts selected"],
    [3, 1, "3 contacts selected (1 currently not displayed)"],
  ])("%i selected, %i hidden", (n, hidden, text) => {
    expect(selectionText(n, hidden)).toBe(text);
  });
});

describe("stored choices", () => {
  it.each<[string | null, string | null, string | null, string | null, [string, string, string, boolean | null]]>([
    [null, null, null, null, ["all", "name", "asc", null]],
    ["blocked", "state", "desc", "false", ["blocked", "state", "desc", false]],
    ['"blocked"', "NAME", "up", "yes", ["all", "name", "asc", null]],
    ["rules", "email", "asc", "true", ["rules", "email", "asc", true]],
  ])("%s %s %s %s", (filter, key, dir, expanded, want) => {
    const put = (k: string, v: string | null) => (v === null ? localStorage.removeItem(k) : localStorage.setItem(k, v));
    put("tandrel:contacts:stateFilter", filter);
    put("tandrel:contacts:sortKey", key);
    put("tandrel:contacts:sortDir", dir);
    put("tandrel:contacts:sourcesExpanded", expanded);
    expect([readStateFilter(), readSortKey(), readSortDir(), readSourcesExpanded()]).toEqual(want);
  });
});
