import fc from "fast-check";
import { describe, expect, it, vi } from "vitest";
import type { ProtectionEntry } from "../../triage/rules/types";
import { groupSubscriptionCandidatesInTasks } from "./grouping";
import {
  deliveryKindOf,
  groupSubscriptionCandidates,
  matchesSubscriptionSearch,
  subscriptionIdentity as id,
  type GroupableMessage,
} from ".";

const own = ["me@corp.example"];
const protect = (key: string): ProtectionEntry => ({ id: `p_${key}`, key, name: key, deliveryKind: "manual" });

describe("groupSubscriptionCandidates", () => {
  const link = ["https://u.example/x"];
  it("admits a message without links only from a subscription score of 50", () => {
    const at = (score: number): GroupableMessage => ({ from: `s${score}@shop.example`, subscriptionScore: score });
    expect(groupSubscriptionCandidates([at(50), at(49), { from: "x@shop.example" }], own).map((c) => c.email)).toEqual([
      "s50@shop.example",
    ]);
  });

  it("groups one List-Id across senders and letter case, named and sampled from the first message", () => {
    const [c] = groupSubscriptionCandidates(
      [
        { from: '"Weekly" <a@news.example>', subject: "One", listId: "Weekly.News.Example", unsubscribeLinks: link },
        { from: "b@news.example", subject: "Two", listId: "weekly.news.example", unsubscribeLinks: [...link, "mailto:u@x.example"] },
      ],
      own,
    );
    expect(c).toMatchObject({
      email: "weekly.news.example",
      name: "Weekly",
      domain: "",
      sampleFrom: "Weekly <a@news.example>",
      sampleSubject: "One",
      count: 2,
      deliveryKind: "list",
      isListSubscription: true,
      listId: "Weekly.News.Example",
      unsubscribeLinks: [...link, "mailto:u@x.example"],
    });
  });

  it.each<[string, GroupableMessage, string | null, string]>([
    ["to the account itself: direct, by the sender", { from: "Shop <n@shop.example>", to: "me@corp.example" }, "n@shop.example", "direct"],
    ["to an alias: group, keyed and named by it", { from: "n@shop.example", to: "Alias <alias@corp.example>" }, "alias@corp.example", "group"],
    ["a bare display name is never grouped", { from: "Shop Newsletter", to: "me@corp.example" }, null, ""],
  ])("%s", (_name, message, key, kind) => {
    const out = groupSubscriptionCandidates([{ ...message, unsubscribeLinks: link }], own);
    if (key === null) return expect(out).toEqual([]);
    expect(out[0].email).toBe(key);
    expect(out[0].deliveryKind).toBe(kind);
    if (kind === "group") expect(out[0].name).toBe(key);
  });

  it("sorts by count, equal counts in first-seen order", () => {
    const m = (from: string): GroupableMessage => ({ from, unsubscribeLinks: link });
    const out = groupSubscriptionCandidates([m("a@x.example"), m("b@x.example"), m("c@x.example"), m("c@x.example")], own);
    expect(out.map((c) => c.email)).toEqual(["c@x.example", "a@x.example", "b@x.example"]);
  });

  // Messages of a few senders, lists and recipients, so that candidates
  // gather messages on both sides of a slice's end.
  const messageOf = fc.record(
    {
      from: fc.constantFrom("News <n@paper.example>", "deals@shop.example", '"Shop" <DEALS@shop.example>', "Plain name", "x@y.example"),
      to: fc.constantFrom("me@corp.example", "Alias <alias@corp.example>", "team@corp.example, me@corp.example"),
      listId: fc.constantFrom("list1.paper.example", "LIST1.paper.example", "list2.shop.example"),
      subject: fc.string({ maxLength: 4 }),
      unsubscribeLinks: fc.subarray(["https://u.example/1", "https://u.example/2", "mailto:u@x.example"]),
      subscriptionScore: fc.integer({ min: 0, max: 100 }),
      uid: fc.integer({ min: 1, max: 1_000_000 }),
    },
    { requiredKeys: ["from"] },
  ).map((m) => ({ accountId: "a", uidValidity: 1, ...m }) as GroupableMessage);

  it("groups in slices a task at a time exactly as in one pass, over any messages", async () => {
    const timers = vi.spyOn(globalThis, "setTimeout");
    await fc.assert(
      fc.asyncProperty(fc.array(messageOf, { maxLength: 2_600, size: "max" }), async (messages) => {
        expect(await groupSubscriptionCandidatesInTasks(messages, own)).toEqual(groupSubscriptionCandidates(messages, own));
      }),
      { numRuns: 25 },
    );
    // Thousands of messages go a slice per task.
    timers.mockClear();
    await groupSubscriptionCandidatesInTasks(fc.sample(messageOf, 3_000), own);
    expect(timers.mock.calls.length).toBeGreaterThanOrEqual(3);
    timers.mockRestore();
  });
});

describe("subscriptionIdentity", () => {
  it.each<[string, string | null]>([
    ["[URGENT] Server down", null],
    ["[Follow-Up] lunch", null],
    ["[Rust-Weekly] Issue 12", "Rust-Weekly"],
    ["No tag here", null],
    ["  [ dev-list ] hi", "dev-list"],
  ])("subjectListName(%j)", (subject, name) => expect(id.subjectListName(subject)).toBe(name));

  it.each<[string, { email: string; display: string }]>([
    ['"Shop Team" <News@Shop.Example>', { email: "news@shop.example", display: "Shop Team" }],
    ["<news@shop.example>", { email: "news@shop.example", display: "news@shop.example" }],
    ["Name <not an address>", { email: "", display: "Name" }],
    ["<not an address>", { email: "", display: "not an address" }],
    [" Bare@Shop.Example ", { email: "bare@shop.example", display: "bare@shop.example" }],
    ["just words", { email: "", display: "just words" }],
  ])("parseAddress(%j)", (value, parsed) => expect(id.parseAddress(value)).toEqual(parsed));

  it.each<[string, string]>([
    ["  @Example.COM ", "example.com"],
    [".example.com", "example.com"],
    ["https://example.com", "example.com"],
  ])("normalizeDomainInput(%j)", (typed, domain) => expect(id.normalizeDomainInput(typed)).toBe(domain));

  it("identifies by a foreign To, then a subject list name, then the sender", () => {
    const from = "N <n@shop.example>";
    expect(id.identifySubscription({ from, to: "Team <team@corp.example>" }, own)).toEqual({
      kind: "group-to",
      groupEmail: "team@corp.example",
      groupDomain: "corp.example",
    });
    // A To without a plausible address is a group with an empty address.
    expect(id.identifySubscription({ from, to: "undisclosed-recipients:;" }, own)).toEqual({
      kind: "group-to",
      groupEmail: "",
      groupDomain: "",
    });
    expect(id.subscriptionIdentityKey({ from, to: "me@corp.example", subject: "[Shop-News] sale" }, own)).toBe("subj:shop-news");
    expect(id.subscriptionIdentityKey({ from, to: "ME@corp.example", subject: "[urgent] sale" }, new Set(own))).toBe(
      "from:n@shop.example",
    );
    expect(id.resolve({ mode: "history", item: { from, to: "me@corp.example" }, accountAddresses: own })).toEqual({
      mode: "history",
      identity: { kind: "direct" },
      sender: { email: "n@shop.example", display: "N" },
    });
  });

  it("keys an inbox message by its one foreign recipient, else its sender", () => {
    const from = "n@shop.example";
    expect(id.inboxSubscriptionGroupKey({ from, to: "a@corp.example, me@corp.example" }, own)).toBe("a@corp.example");
    expect(id.inboxSubscriptionGroupKey({ from, to: "a@corp.example, b@corp.example" }, own)).toBe(from);
  });

  it("protects by the key or its domain, sub-domains and List-Ids included", () => {
    const list = [protect("example.com")];
    const scan = (email: string, domain: string) => id.resolveSubscriptionScan({ email, domain }, list);
    expect(scan("news@example.com", "example.com")).toEqual({ isProtected: true, assignment: "keep" });
    expect(scan("news@mail.example.com", "mail.example.com").isProtected).toBe(true);
    expect(scan("weekly.example.com", "").isProtected).toBe(true);
    expect(scan("news@example.org", "example.org")).toEqual({ isProtected: false, assignment: "unsubscribe" });
    expect(id.resolve({ mode: "scan", candidate: { email: "a@example.com", domain: "example.com" }, protection: list })).toEqual({
      mode: "scan",
      isProtected: true,
      assignment: "keep",
    });
  });

  it("answers the Inbox Cleaner's history question", () => {
    const msg = { from: "Shop <n@shop.example>", to: "me@corp.example", listId: null, unsubscribeLinks: ["https://shop.example/u"], listUnsubscribe: true };
    const ask = (protection: ProtectionEntry[], unsubscribed: string[]) =>
      id.resolveInboxCleanerHistoryAction(msg, own, protection, unsubscribed);
    expect(ask([], ["n@shop.example"])).toEqual({ ruleAction: "trash", historySource: "unsubscribed" });
    expect(ask([protect("shop.example")], ["n@shop.example"])).toEqual({ ruleAction: null, historySource: "keep" });
    expect(ask([], ["other@shop.example"])).toEqual({ ruleAction: null, historySource: null });
    const list = { ...msg, listId: "Deals.Shop.Example" };
    expect(id.resolveInboxCleanerHistoryAction(list, own, [], ["list:deals.shop.example"]).historySource).toBe("unsubscribed");
    expect(id.resolveInboxCleanerHistoryAction(list, own, [], ["deals.shop.example"]).historySource).toBe(null);
  });
});

describe("search and delivery kind", () => {
  const [c] = groupSubscriptionCandidates(
    [{ from: "Deals <d@shop.example>", to: "me@corp.example", subject: "Big Sale", unsubscribeLinks: ["https://u.example"] }],
    own,
  );
  it.each<[string, boolean]>([
    ["  ", true],
    ["BIG sale", true],
    ["deals", true],
    ["shop.example", true],
    ["nothing", false],
  ])("matchesSubscriptionSearch(%j)", (q, hit) => expect(matchesSubscriptionSearch(c, q)).toBe(hit));

  it("reads the kind when set, else from the List-Id and the list flag", () => {
    expect(deliveryKindOf({ deliveryKind: "manual" })).toBe("manual");
    expect(deliveryKindOf({ listId: "l.example" })).toBe("list");
    expect(deliveryKindOf({ isListSubscription: true })).toBe("group");
    expect(deliveryKindOf({})).toBe("direct");
  });
});
