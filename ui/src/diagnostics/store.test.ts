// The diagnostics store: newest first, at most 200 records, grouped kinds
// folded per account.
import { beforeEach, describe, expect, it, vi } from "vitest";
import {
  clearDiagnostics,
  clearDiagnosticsForTests,
  getDiagnosticEntries,
  isDiagnosticsEnabled,
  recordDiagnostic,
  setDiagnosticsEnabled,
  subscribeDiagnostics,
  subscribeDiagnosticsEnabled,
} from "./store";

const poll = (status: "info" | "error" | "success", accountId = "a1", timestamp?: number) =>
  recordDiagnostic({ kind: "live_poll", status, title: `Poll ${status}`, accountId, ...(timestamp ? { timestamp } : {}) });

beforeEach(() => {
  clearDiagnosticsForTests();
  localStorage.clear();
});

describe("diagnostics store", () => {
  it("keeps the newest 200 records, newest first, with page-unique ids", () => {
    vi.useFakeTimers({ now: 5_000, toFake: ["Date"] });
    for (let n = 1; n <= 201; n++) recordDiagnostic({ kind: "other", status: "info", title: `r${n}` });
    vi.useRealTimers();
    const list = getDiagnosticEntries();
    expect(list).toHaveLength(200);
    expect(list[0]).toMatchObject({ title: "r201", id: "diag_5000_201", timestamp: 5_000 });
    expect(list[199].title).toBe("r2");
  });

  it("folds polls of one account, keeping the place and the first time", () => {
    recordDiagnostic({ kind: "other", status: "info", title: "before" });
    poll("info", "a1", 1_000);
    recordDiagnostic({ kind: "other", status: "info", title: "between" });
    poll("error", "a1", 2_000);
    poll("success", "a1", 3_000);
    poll("info", "a2", 4_000);
    const list = getDiagnosticEntries();
    expect(list.map((e) => e.title)).toEqual(["Poll info", "between", "Poll success", "before"]);
    expect(list[2]).toMatchObject({ pollCount: 3, errorCount: 1, firstPollAt: 1_000, timestamp: 3_000, status: "warning" });
    poll("error", "a1", 5_000);
    expect(getDiagnosticEntries()[2]).toMatchObject({ status: "error", errorCount: 2, pollCount: 4 });
  });

  it("starts a group again after 100 events, removing the full one", () => {
    for (let n = 0; n < 101; n++) poll("info");
    const list = getDiagnosticEntries();
    expect(list).toHaveLength(1);
    expect(list[0].pollCount).toBe(1);
  });

  it("never folds a grouped record without an account", () => {
    recordDiagnostic({ kind: "sweep", status: "info", title: "s" });
    recordDiagnostic({ kind: "sweep", status: "info", title: "s" });
    expect(getDiagnosticEntries()).toHaveLength(2);
  });

  it("tells listeners with a new list each change, and clears", () => {
    const seen: unknown[] = [];
    const off = subscribeDiagnostics(() => seen.push(getDiagnosticEntries()));
    recordDiagnostic({ kind: "other", status: "info", title: "x" });
    clearDiagnostics();
    off();
    recordDiagnostic({ kind: "other", status: "info", title: "y" });
    expect(seen).toHaveLength(2);
    expect(seen[0]).not.toBe(seen[1]);
    expect(seen[1]).toEqual([]);
  });

  it("reads the enabled flag from local storage, anything but true as false", () => {
    expect(isDiagnosticsEnabled()).toBe(false);
    const heard = vi.fn();
    subscribeDiagnosticsEnabled(heard);
    setDiagnosticsEnabled(true);
    expect(isDiagnosticsEnabled()).toBe(true);
    localStorage.setItem("tandrel:diagnosticsEnabled", "yes");
    expect(isDiagnosticsEnabled()).toBe(false);
    expect(heard).toHaveBeenCalledTimes(1);
  });
});
