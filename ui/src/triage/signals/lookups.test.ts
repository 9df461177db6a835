// @vitest-environment node
// The block-list look-up against the local DNS-over-HTTPS stand-in, and the
// Sent-thread check through the channel.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startStandin, type Standin } from "../../../../tests/peers/standin/harness.mjs";
import { standins } from "../../../../tests/peers/standin/standins.mjs";
import { setTransportForTests } from "../../shared/channel";
import { BLOCKLIST_BACKOFF_MS, dblListed, resetBlocklistStateForTests } from "./blocklist";
import { SENT_LOOKUP_TIMEOUT_MS, resetSentThreadStateForTests, sentThreadCheck } from "./sentThread";

describe("dblListed", () => {
  let s: Standin;
  let resolver: string;
  const queries = () => s.requests.filter((r) => r.method === "GET");

  beforeAll(async () => {
    s = await startStandin(standins.doh());
    resolver = `${s.origin}/dns-query`;
    // The first request of a process sets up its HTTP client; that must not
    // count against the look-up's one-second limit.
    await fetch(`${s.origin}/resolve?name=warm.up&type=A`);
  });
  afterAll(() => s.close());
  beforeEach(() => {
    s.reset();
    resetBlocklistStateForTests();
  });
  afterEach(() => vi.restoreAllMocks());

  it("asks the resolver's JSON API for the domain under the zone", async () => {
    await dblListed("Shop.Example", resolver);
    const [q] = queries();
    expect(q.path).toBe("/dns-query");
    expect(Object.fromEntries(new URLSearchParams(q.query))).toEqual({ name: "shop.example.dbl.spamhaus.org", type: "A" });
    expect(q.headers.accept).toBe("application/dns-json");
  });

  it.each([
    ["listed", "127.0.1.2", true],
    ["listed as abused", "127.0.1.102", true],
    ["an answer outside the listing range", "127.0.0.2", false],
    ["the list's answer to an address query", "127.0.1.255", false],
  ])("%s: answered and remembered", async (_name, data, listed) => {
    s.setState({ listed: { "bad.example.dbl.spamhaus.org": data } });
    expect(await dblListed("bad.example", resolver)).toBe(listed);
    expect(await dblListed("bad.example", resolver)).toBe(listed);
    expect(queries()).toHaveLength(1);
  });

  it("not listed (NXDOMAIN) is remembered", async () => {
    expect(await dblListed("fine.example", resolver)).toBe(false);
    expect(await dblListed("fine.example", resolver)).toBe(false);
    expect(queries()).toHaveLength(1);
  });

  const failures: [string, (s: Standin) => void][] = [
    ["a refusal code", (st) => st.setState({ refuse: true })],
    ["an HTTP error", (st) => st.fault({ path: "/dns-query", status: 503 })],
    ["an unreadable reply", (st) => st.fault({ path: "/dns-query", malformed: true })],
    ["an answer past 1 s", (st) => st.fault({ path: "/dns-query", delayMs: 1_300 })],
  ];

  it.each(failures)("%s counts as not listed, is not remembered and suspends queries for a minute", async (_name, arrange) => {
    // Listed, so only the failure can make the answer false.
    s.setState({ listed: { "bad.example.dbl.spamhaus.org": "127.0.1.2" } });
    arrange(s);
    const start = Date.now();
    expect(await dblListed("bad.example", resolver)).toBe(false);
    s.setState({ refuse: false });

    // Backed off: nothing is asked, every domain counts as not listed.
    expect(await dblListed("bad.example", resolver)).toBe(false);
    expect(await dblListed("other.example", resolver)).toBe(false);
    expect(queries()).toHaveLength(1);

    const later = start + BLOCKLIST_BACKOFF_MS + 1_500;
    vi.spyOn(Date, "now").mockReturnValue(later);
    expect(await dblListed("bad.example", resolver)).toBe(true);
    expect(queries()).toHaveLength(2);
  });

  it("a resolver that cannot be reached backs off the same way", async () => {
    expect(await dblListed("bad.example", "http://127.0.0.1:9/dns-query")).toBe(false);
    s.setState({ listed: { "bad.example.dbl.spamhaus.org": "127.0.1.2" } });
    expect(await dblListed("bad.example", resolver)).toBe(false);
    expect(queries()).toHaveLength(0);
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
});
