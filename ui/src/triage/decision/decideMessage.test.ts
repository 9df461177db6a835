// @vitest-environment node
// The decision's first steps: the domain block list (asked of the core),
// then the allow and block lists and the synchronised contacts.
import { beforeEach, describe, expect, it } from "vitest";
import { installFakeChannel, rejectWith, type FakeChannel } from "../../testing/fakeChannel";
import { resetBlocklistStateForTests } from "../signals/blocklist";
import { defaultModelSettings } from "../settings/settings";
import { decideMessage, type DecisionInput } from "./decideMessage";

let core: FakeChannel;
// The core's verdicts by domain; any other domain is not listed.
let listed: Record<string, string> = {};
beforeEach(() => {
  listed = {};
  core = installFakeChannel({ check_domain_blocklist: ({ domain }: Record<string, unknown>) => listed[String(domain)] ?? "not_listed" });
  resetBlocklistStateForTests();
});

const input = (fields: Partial<DecisionInput> = {}): DecisionInput => ({
  from: "Ann <ann@shop.example>",
  subject: "Hello",
  to: "me@corp.example",
  accountEmail: "me@corp.example",
  accountId: "acc1",
  body: "Hello there",
  unsubscribeLinks: [],
  accountAutoUnsubscribeEnabled: false,
  allowlist: [],
  blockedSenders: [],
  syncedContacts: [],
  unsubscribeProtection: [],
  rules: [],
  customRules: [],
  modelConfig: defaultModelSettings,
  markAsReadDefault: false,
  markAsReadNoMatterWhat: false,
  ...fields,
});

describe("decideMessage: block list, lists and contacts", () => {
  it("a listed sender domain is trashed before any list is consulted", async () => {
    listed = { "shop.example": "listed" };
    const d = await decideMessage(input({ allowlist: [{ id: "a1", domain: "ann@shop.example" }] }));
    expect(d).toMatchObject({
      route: "blocked",
      spamhausBlocked: true,
      blockedMatched: { id: "spamhaus", domain: "shop.example", label: "Spamhaus DBL" },
      plannedActions: [{ type: "trash" }, { type: "mark_as_read" }],
      trace: { finalAction: "trash" },
    });
    expect(d.trace.steps).toEqual([
      { label: "Spamhaus DBL check", result: "pass", detail: 'Sender domain "shop.example" is listed in Spamhaus DBL → trashing' },
    ]);
  });

  it("the domain asked is the address's, never one written in the display name", async () => {
    await decideMessage(input({ from: '"ceo@listed.example" <x@shop.example>' }));
    expect(core.callsOf("check_domain_blocklist")).toEqual([{ domain: "shop.example" }]);
  });

  it("with the block list switched off nothing is asked", async () => {
    const d = await decideMessage(input({ spamhausEnabled: false }));
    expect(core.callsOf("check_domain_blocklist")).toHaveLength(0);
    expect(d.route).toBe("evaluated");
  });

  it("a look-up that gives no verdict says so and the lists still decide", async () => {
    core.answers.set("check_domain_blocklist", rejectWith("the block list refused the query with 127.255.255.254"));
    const d = await decideMessage(input({ blockedSenders: [{ id: "b1", domain: "shop.example" }] }));
    expect(d).toMatchObject({ route: "blocked", blockedMatched: { id: "b1" } });
    expect(d.spamhausBlocked).toBeUndefined();
    expect(d.trace.steps[0]).toEqual({
      label: "Spamhaus DBL check",
      result: "skip",
      detail: 'Sender domain "shop.example" could not be checked against Spamhaus DBL: the block list refused the query with 127.255.255.254 → continuing',
    });
  });

  it("a sender domain the core refuses leaves the next message's look-up alone", async () => {
    listed = { "listed.example": "listed" };
    const refusing = core.answers.get("check_domain_blocklist") as (a: Record<string, unknown>) => unknown;
    core.answers.set("check_domain_blocklist", (a: Record<string, unknown>) =>
      String(a.domain).includes("..") ? { unchecked: "not a domain name" } : refusing(a),
    );
    const first = await decideMessage(input({ from: "x@bad..domain.example" }));
    expect(first.trace.steps[0]).toMatchObject({ label: "Spamhaus DBL check", result: "skip" });
    const next = await decideMessage(input({ from: "y@listed.example" }));
    expect(next).toMatchObject({ route: "blocked", spamhausBlocked: true, plannedActions: [{ type: "trash" }, { type: "mark_as_read" }] });
  });

  const contacts = [
    { id: "c1", name: "Ann Lee", emails: ["ann@shop.example"], state: "allowed" },
    { id: "c2", name: "", emails: ["bob@shop.example"], state: "blocked" },
    { id: "c3", name: "Cid", emails: ["cid@shop.example"], state: "rules" },
  ];
  it.each<[string, Partial<DecisionInput>, string, string | undefined, string]>([
    [
      "allow address beats block address",
      { allowlist: [{ id: "a1", domain: "ann@shop.example", label: "Ann" }], blockedSenders: [{ id: "b1", domain: "ann@shop.example" }] },
      "allowlisted",
      "a1",
      'Sender email matched allowlist entry "Ann" → delivering to inbox; no rules applied',
    ],
    [
      "block address beats allow domain",
      { allowlist: [{ id: "a1", domain: "shop.example" }], blockedSenders: [{ id: "b1", domain: "ann@shop.example" }] },
      "blocked",
      "b1",
      'Sender email matched blocked entry "ann@shop.example" → trashing',
    ],
    [
      "allow domain (subdomain sender)",
      { from: "Ann <ann@mail.shop.example>", allowlist: [{ id: "a1", domain: "shop.example" }] },
      "allowlisted",
      "a1",
      'Sender domain matched allowlist entry "shop.example" → delivering to inbox; no rules applied',
    ],
    ["block domain", { blockedSenders: [{ id: "b1", domain: "shop.example", label: "Shop" }] }, "blocked", "b1", 'Sender domain matched blocked entry "Shop" → trashing'],
    [
      "an ambiguous From is not allowed by the list",
      { from: "ann@shop.example, mallory@spam.example", allowlist: [{ id: "a1", domain: "shop.example" }] },
      "evaluated",
      undefined,
      'Sender domain "shop.example" is not listed in Spamhaus DBL → continuing',
    ],
    [
      "allowed contact",
      { syncedContacts: contacts },
      "allowlisted",
      "synced:c1",
      "Sender is a synchronized contact (Ann Lee) marked as Allowed → delivering to inbox; no rules applied",
    ],
    [
      "blocked contact",
      { from: "bob@shop.example", syncedContacts: contacts },
      "blocked",
      "synced:c2",
      "Sender is a synchronized contact (bob@shop.example) marked as Blocked → trashing",
    ],
    [
      "contact in Rules Apply",
      { from: "cid@shop.example", syncedContacts: contacts },
      "evaluated",
      undefined,
      "Sender is a synchronized contact (Cid) in Rules Apply → rules will run, but cold/spam-style rules will be suppressed because the sender is a known contact",
    ],
  ])("%s", async (_name, fields, route, entryId, lastDetail) => {
    const d = await decideMessage(input(fields));
    expect(d.route).toBe(route);
    expect((d.allowlistMatched ?? d.blockedMatched)?.id).toBe(entryId);
    expect(d.trace.steps[0]).toMatchObject({ label: "Spamhaus DBL check", result: "fail" });
    expect(d.trace.steps.map((step) => step.detail)).toContain(lastDetail);
  });

  it("an allowed sender is marked read only when the setting says so", async () => {
    const allow = { allowlist: [{ id: "a1", domain: "shop.example" }] };
    expect((await decideMessage(input(allow))).plannedActions).toEqual([]);
    expect((await decideMessage(input({ ...allow, markAsReadNoMatterWhat: true }))).plannedActions).toEqual([{ type: "mark_as_read" }]);
  });
});
