import { afterEach, describe, expect, it, vi } from "vitest";
import { setTransportForTests } from "../shared/channel";
import { installFakeChannel, rejectWith } from "../testing/fakeChannel";
import { JOURNALS_READ } from "../shared/storage/journals";
import { beginStartupReads, startupRead, STARTUP_READS } from "./startupReads";

afterEach(() => {
  setTransportForTests(null);
  vi.restoreAllMocks();
});

type Listener = (reason: unknown) => void;
const node = (globalThis as unknown as { process: { on(e: string, f: Listener): void; off(e: string, f: Listener): void } }).process;

const answers = { get_accounts: [{ id: "a" }], list_account_aliases: {}, get_available_update: null, contacts_load_cached: {}, page_store: {} };

describe("start-up reads", () => {
  it("asks each read once before anyone takes it, answers the first taker from it and later takers afresh", async () => {
    const fake = installFakeChannel(answers);
    beginStartupReads();
    beginStartupReads();
    expect(fake.calls.map((c) => c.name)).toEqual([...STARTUP_READS]);

    await expect(startupRead("get_accounts")).resolves.toEqual([{ id: "a" }]);
    expect(fake.callsOf("get_accounts")).toHaveLength(1);

    fake.answers.set("get_accounts", [{ id: "b" }]);
    await expect(startupRead("get_accounts")).resolves.toEqual([{ id: "b" }]);
    expect(fake.callsOf("get_accounts")).toHaveLength(2);
    for (const name of STARTUP_READS) if (name !== "get_accounts") await startupRead(name);
    // A read with arguments takes them to the core early and afresh alike.
    await startupRead("page_store");
    expect(fake.callsOf("page_store")).toEqual([JOURNALS_READ, JOURNALS_READ]);
  });

  it("leaves the journals' answer as text until its taker says, then gives it read", async () => {
    const stored = { processed: { present: true, entries: [["acct:uid:1:7", { processedAtMs: 1, version: 1 }]] } };
    const fake = installFakeChannel({ ...answers, page_store: stored });
    const parse = vi.spyOn(JSON, "parse");
    beginStartupReads();
    let drawn!: () => void;
    const frameDrawn = new Promise<void>((resolve) => (drawn = resolve));
    let read: unknown;
    const taken = startupRead("page_store", frameDrawn).then((v) => (read = v));
    await new Promise((r) => setTimeout(r, 20));
    expect(fake.callsOf("page_store")).toHaveLength(1);
    expect(read).toBeUndefined();
    expect(parse).not.toHaveBeenCalled();
    drawn();
    await taken;
    expect(read).toEqual(stored);
    expect(parse).toHaveBeenCalledTimes(1);
    for (const name of STARTUP_READS) if (name !== "page_store") await startupRead(name);
  });

  it("keeps an early failure for its taker without an unhandled rejection", async () => {
    const unhandled = vi.fn();
    node.on("unhandledRejection", unhandled);
    try {
      installFakeChannel({ ...answers, get_available_update: rejectWith("store unreadable") });
      beginStartupReads();
      await new Promise((r) => setTimeout(r, 20));
      expect(unhandled).not.toHaveBeenCalled();
      await expect(startupRead("get_available_update")).rejects.toBe("store unreadable");
      for (const name of STARTUP_READS) if (name !== "get_available_update") await startupRead(name);
    } finally {
      node.off("unhandledRejection", unhandled);
    }
  });
});
