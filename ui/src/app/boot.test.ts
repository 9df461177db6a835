import { act } from "@testing-library/react";
import type { Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setTransportForTests } from "../shared/channel";
import { journalEntries, journalsLoaded, resetJournalsForTests } from "../shared/storage/journals";
import { installFakeChannel } from "../testing/fakeChannel";
import { boot } from "./boot";
import { beginStartupReads } from "./startupReads";

let frame: Root | null = null;

// The whole frame mounts here: it is taken down before the channel goes, and
// its calls that fail after that stay quiet, or they log after the file ended.
afterEach(() => {
  act(() => frame?.unmount());
  frame = null;
  setTransportForTests(null);
  resetJournalsForTests();
  document.body.replaceChildren();
});

describe("the frame's start", () => {
  it("takes the journals from the read the entry sent before the frame's code loaded, and asks no second time", async () => {
    const mark = { processedAtMs: 1, version: 1 };
    const fake = installFakeChannel({
      get_accounts: [],
      list_account_aliases: {},
      get_available_update: null,
      contacts_load_cached: {},
      page_store: { processed: { present: true, entries: [["acct:uid:1:7", mark]] } },
    });
    beginStartupReads();
    const root = document.createElement("div");
    document.body.append(root);
    for (const level of ["log", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
    frame = await boot(root);
    expect(fake.callsOf("page_store").filter((a) => a.op === "read")).toHaveLength(1);
    expect(journalEntries("processed")?.get("acct:uid:1:7")).toEqual(mark);
  });

  it("draws the frame before the journals' answer, and settles once they are read", async () => {
    let answer: ((v: unknown) => void) | undefined;
    installFakeChannel({
      get_accounts: [],
      list_account_aliases: {},
      get_available_update: null,
      contacts_load_cached: {},
      page_store: (a: Record<string, unknown>) => (a.op === "read" ? new Promise((resolve) => (answer = resolve)) : null),
    });
    beginStartupReads();
    const root = document.createElement("div");
    document.body.append(root);
    for (const level of ["log", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
    let booted = false;
    const started = boot(root).then((f) => {
      booted = true;
      return f;
    });
    await vi.waitFor(() => expect(root.querySelector(".app-frame")).not.toBeNull());
    expect(booted).toBe(false);
    expect(journalsLoaded()).toBe(false);
    answer!({ processed: { present: true, entries: [] } });
    frame = await act(() => started);
    expect(journalsLoaded()).toBe(true);
  });

  it("takes in an answer that came before the frame was shown only after it", async () => {
    installFakeChannel({
      get_accounts: [],
      list_account_aliases: {},
      get_available_update: null,
      contacts_load_cached: {},
      page_store: { processed: { present: true, entries: [] } },
    });
    beginStartupReads();
    const root = document.createElement("div");
    document.body.append(root);
    for (const level of ["log", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
    performance.clearMarks("tandrel:frame");
    const loadedAtMark: boolean[] = [];
    const mark = performance.mark.bind(performance);
    vi.spyOn(performance, "mark").mockImplementation((name, options) => {
      if (name === "tandrel:frame") loadedAtMark.push(journalsLoaded());
      return mark(name, options);
    });
    frame = await boot(root);
    expect(loadedAtMark).toEqual([false]);
    expect(journalsLoaded()).toBe(true);
  });
});
