// @vitest-environment node
// The block-list look-up and the Sent-thread check, both through the channel.
import fc from "fast-check";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransportForTests } from "../../shared/channel";
import { installFakeChannel, rejectWith, type FakeChannel } from "../../testing/fakeChannel";
import { BLOCKLIST_BACKOFF_MS, BLOCKLIST_TIMEOUT_MS, dblLookup, resetBlocklistStateForTests } from "./blocklist";
import { SENT_LOOKUP_TIMEOUT_MS, SENT_NOT_FOUND_CACHE_SIZE, resetSentThreadStateForTests, sentThreadCheck } from "./sentThread";

describe("dblLookup", () => {
  let core: FakeChannel;
  const asked = () => core.callsOf("check_domain_blocklist");

  beforeEach(() => {
    resetBlocklistStateForTests();
    core = installFakeChannel({ check_domain_blocklist: "not_listed" });
  });
  afterEach(() => {
    setTransportForTests(null);
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it.each([
    ["listed", { verdict: "listed" }],
    ["not_listed", { verdict: "not_listed" }],
  ])("%s: asked once with the lower-cased domain and remembered", async (verdict, answer) => {
    core.answers.set("check_domain_blocklist", verdict);
    expect(await dblLookup(" Shop.Example ")).toEqual(answer);
    expect(await dblLookup("shop.example")).toEqual(answer);
    expect(asked()).toEqual([{ domain: "shop.example" }]);
  });

  const failures: [string, (c: FakeChannel) => void, string][] = [
    ["a refusal code", (c) => c.answers.set("check_domain_blocklist", rejectWith("the block list refused the query with 127.255.255.254")), "the block list refused the query with 127.255.255.254"],
    ["no answer from the resolver", (c) => c.answers.set("check_domain_blocklist", rejectWith("the resolver gave no answer in time, or failed")), "the resolver gave no answer in time, or failed"],
    ["an answer that is no verdict", (c) => c.answers.set("check_domain_blocklist", true), "an answer that is no verdict"],
    ["a core without the command", (c) => c.answers.delete("check_domain_blocklist"), "command check_domain_blocklist not found"],
  ];

  it.each(failures)("%s: not checked, not remembered, and look-ups rest for a minute", async (_name, arrange, reason) => {
    arrange(core);
    const start = Date.now();
    expect(await dblLookup("bad.example")).toEqual({ verdict: "unchecked", reason });

    // Resting: nothing is asked and nothing is checked, for any domain.
    core.answers.set("check_domain_blocklist", "listed");
    const paused = { verdict: "unchecked", reason: "look-ups paused for a minute after one that failed" };
    expect(await dblLookup("bad.example")).toEqual(paused);
    expect(await dblLookup("other.example")).toEqual(paused);
    expect(asked()).toHaveLength(1);

    vi.spyOn(Date, "now").mockReturnValue(start + BLOCKLIST_BACKOFF_MS + 1_000);
    expect(await dblLookup("bad.example")).toEqual({ verdict: "listed" });
    expect(asked()).toHaveLength(2);
  });

  it("a name the core refuses is unchecked for that look-up only, and is asked again", async () => {
    core.answers.set("check_domain_blocklist", ({ domain }: Record<string, unknown>) =>
      domain === "listed.example" ? "listed" : { unchecked: "not a domain name" },
    );
    expect(await dblLookup("bad..domain.example")).toEqual({ verdict: "unchecked", reason: "not a domain name" });
    expect(await dblLookup("listed.example")).toEqual({ verdict: "listed" });
    expect(await dblLookup("bad..domain.example")).toEqual({ verdict: "unchecked", reason: "not a domain name" });
    expect(asked()).toEqual([{ domain: "bad..domain.example" }, { domain: "listed.example" }, { domain: "bad..domain.example" }]);
  });

  // Over any order of look-ups: only a failure of the resolver (or the list)
  // pauses the others; a refused name and a verdict never do, and only
  // verdicts are remembered.
  it("only a resolver failure pauses the look-ups, in any order", async () => {
    type Kind = "listed" | "not_listed" | "refused_name" | "resolver_failed";
    const kinds: Kind[] = ["listed", "not_listed", "refused_name", "resolver_failed"];
    await fc.assert(
      fc.asyncProperty(fc.array(fc.record({ domain: fc.constantFrom("a.example", "b.example", "c.example", "d.example"), kind: fc.constantFrom(...kinds) }), { maxLength: 12 }), async (steps) => {
        resetBlocklistStateForTests();
        const byDomain = new Map<string, Kind>();
        core.answers.set("check_domain_blocklist", ({ domain }: Record<string, unknown>) => {
          const kind = byDomain.get(String(domain));
          if (kind === "resolver_failed") return Promise.reject("the resolver gave no answer in time, or failed");
          return kind === "refused_name" ? { unchecked: "not a domain name" } : kind;
        });
        const remembered = new Map<string, "listed" | "not_listed">();
        let paused = false;
        for (const { domain, kind } of steps) {
          byDomain.set(domain, kind);
          const got = await dblLookup(domain);
          const known = remembered.get(domain);
          if (known) expect(got).toEqual({ verdict: known });
          else if (paused) expect(got).toEqual({ verdict: "unchecked", reason: "look-ups paused for a minute after one that failed" });
          else if (kind === "listed" || kind === "not_listed") {
            expect(got).toEqual({ verdict: kind });
            remembered.set(domain, kind);
          } else {
            expect(got).toMatchObject({ verdict: "unchecked" });
            paused = kind === "resolver_failed";
          }
        }
      }),
    );
  });

  it("an answer later than a second is not waited for", async () => {
    vi.useFakeTimers();
    let release!: (v: unknown) => void;
    core.answers.set("check_domain_blocklist", () => new Promise((r) => (release = r)));
    const pending = dblLookup("slow.example");
    await vi.advanceTimersByTimeAsync(BLOCKLIST_TIMEOUT_MS + 10);
    expect(await pending).toEqual({ verdict: "unchecked", reason: "no answer within a second" });
    release("listed");
    await vi.advanceTimersByTimeAsync(0);
    expect(await dblLookup("slow.example")).toMatchObject({ verdict: "unchecked" });
    expect(asked()).toHaveLength(1);
  });
});

describe("sentThreadCheck", () => {
  const calls: Record<string, unknown>[] = [];
  let answer: (args: Record<string, unknown>) => Promise<unknown>;

  beforeEach(() => {
    resetSentThreadStateForTests();
    calls.length = 0;
    answer = async () => null;
    setTransportForTests({
      invoke: (name, args) => {
        if (name !== "message_exists_in_sent") return Promise.reject(`unexpected ${name}`);
        calls.push(args);
        return answer(args);
      },
      listen: async () => () => {},
    });
  });
  afterEach(() => {
    setTransportForTests(null);
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it("asks the core once per key and remembers what it found", async () => {
    answer = async () => ["ann@example.org", "bob@example.org"];
    const first = await sentThreadCheck("acc1", "<root@corp.example>");
    expect(first).toEqual({ status: "found", recipients: ["ann@example.org", "bob@example.org"] });
    expect(await sentThreadCheck("acc1", "<root@corp.example>")).toEqual(first);
    expect(calls).toEqual([{ accountId: "acc1", rfc822MessageId: "<root@corp.example>" }]);
    // Another account, or the id without brackets, is another key.
    await sentThreadCheck("acc2", "<root@corp.example>");
    await sentThreadCheck("acc1", "root@corp.example");
    expect(calls).toHaveLength(3);
  });

  it("concurrent checks of one key share one command call", async () => {
    let release!: (v: unknown) => void;
    answer = () => new Promise((r) => (release = r));
    const both = Promise.all([sentThreadCheck("acc1", "<r@x.example>"), sentThreadCheck("acc1", "<r@x.example>")]);
    await Promise.resolve();
    release(["ann@example.org"]);
    expect((await both).map((r) => r.status)).toEqual(["found", "found"]);
    expect(calls).toHaveLength(1);
  });

  it("a null answer is remembered as not found for 60 seconds", async () => {
    const now = Date.now();
    expect(await sentThreadCheck("acc1", "<r@x.example>")).toEqual({ status: "not_found" });
    vi.spyOn(Date, "now").mockReturnValue(now + 59_000);
    expect(await sentThreadCheck("acc1", "<r@x.example>")).toEqual({ status: "not_found" });
    expect(calls).toHaveLength(1);
    vi.spyOn(Date, "now").mockReturnValue(now + 61_000);
    await sentThreadCheck("acc1", "<r@x.example>");
    expect(calls).toHaveLength(2);
  });

  it("a failing command gives unavailable and leaves no trace", async () => {
    answer = () => Promise.reject("Sent search request: connection refused");
    expect(await sentThreadCheck("acc1", "<r@x.example>")).toEqual({ status: "unavailable" });
    expect(await sentThreadCheck("acc1", "<r@x.example>")).toEqual({ status: "unavailable" });
    expect(calls).toHaveLength(2);
  });

  it("an answer after the time limit is dropped; the next check asks again", async () => {
    vi.useFakeTimers();
    let release!: (v: unknown) => void;
    answer = () => new Promise((r) => (release = r));
    const pending = sentThreadCheck("acc1", "<r@x.example>");
    await vi.advanceTimersByTimeAsync(SENT_LOOKUP_TIMEOUT_MS + 1_000);
    expect(await pending).toEqual({ status: "unavailable" });
    release(["ann@example.org"]);
    answer = async () => null;
    expect(await sentThreadCheck("acc1", "<r@x.example>")).toEqual({ status: "not_found" });
    expect(calls).toHaveLength(2);
  });

  it.each([
    ["no account", "", "<r@x.example>"],
    ["a blank id", "acc1", "   "],
    ["a quote", "acc1", '<r"@x.example>'],
    ["a backslash", "acc1", "<r\\@x.example>"],
    ["a line break", "acc1", "<r@x.example>\r\nA1 LOGOUT"],
    ["a non-ASCII letter", "acc1", "<r\u00e9@x.example>"],
    ["only brackets", "acc1", "<>"],
  ])("%s: unavailable without asking the core", async (_name, account, id) => {
    expect(await sentThreadCheck(account, id)).toEqual({ status: "unavailable" });
    expect(calls).toHaveLength(0);
  });

  it("the 1,001st found key pushes out the key written longest ago", async () => {
    answer = async () => ["ann@example.org"];
    for (let i = 0; i <= 1_000; i++) await sentThreadCheck("acc1", `<r${i}@x.example>`);
    expect(calls).toHaveLength(1_001);
    await sentThreadCheck("acc1", "<r1000@x.example>");
    await sentThreadCheck("acc1", "<r1@x.example>");
    expect(calls).toHaveLength(1_001);
    await sentThreadCheck("acc1", "<r0@x.example>");
    expect(calls).toHaveLength(1_002);
  });

  it("not-found marks are kept for at most 1,000 keys, the oldest pushed out first", async () => {
    for (let i = 0; i <= SENT_NOT_FOUND_CACHE_SIZE; i++) await sentThreadCheck("acc1", `<n${i}@x.example>`);
    expect(calls).toHaveLength(1_001);
    await sentThreadCheck("acc1", "<n1@x.example>");
    await sentThreadCheck("acc1", `<n${SENT_NOT_FOUND_CACHE_SIZE}@x.example>`);
    expect(calls).toHaveLength(1_001);
    await sentThreadCheck("acc1", "<n0@x.example>");
    expect(calls).toHaveLength(1_002);
  });
});
