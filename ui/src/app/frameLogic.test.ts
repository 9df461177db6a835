import { afterEach, describe, expect, it } from "vitest";
import {
  actionDiagnostic,
  catchupDiagnostic,
  CatchupKinds,
  contactsAccountDiagnostic,
  contactsProgressReducer,
  pollDiagnostic,
  resumedDiagnostic,
  statusDiagnostic,
  skippedDiagnostic,
  sweepDiagnostic,
  type ContactsProgressState,
} from "./frameEvents";
import { formatDuration } from "./format";
import { cycleTab } from "./tabs";
import { backlogOf, goLiveSummary } from "./goLive";
import type { GoLiveForecast } from "../triage/pipeline/pipeline";
import { storedWindowSize, WINDOW_SIZE_KEY } from "./hooks/useWindowSize";
import { migrateProtectionEntries } from "../triage/rules/rules";
import type { Account } from "../shared/types";

afterEach(() => localStorage.clear());

describe("durations", () => {
  it.each([
    [-5, "0s"],
    [499, "0s"],
    [59_400, "59s"],
    [59_600, "1m 0s"],
    [3_599_000, "59m 59s"],
    [3_600_000, "1h 0m"],
    [7_530_000, "2h 5m"],
  ])("%d ms reads %s", (ms, text) => expect(formatDuration(ms)).toBe(text));
});

describe("diagnostics of the core's events", () => {
  it.each([
    [{ source: "wallclock_skew", skewMs: 3_725_000 }, "source: wall-clock skew · slept ~1h 2m (watchers look back over this window)"],
    [{ source: "run_event_resumed", skewMs: null }, "source: OS resume event"],
    [{ source: "stale_resume", skewMs: 0 }, "source: stale_resume"],
    [{}, "source: unknown"],
  ])("app:resumed %j", (payload, detail) => {
    expect(resumedDiagnostic(payload)).toEqual({ kind: "wake", status: "info", title: "App resumed from sleep", detail });
  });

  it.each([
    [{ stage: "start", action: "archive", markAsRead: false }, null],
    [{ stage: "done", action: "archive", provider: "icloud", error: null, target: null }, ["success", "Action archive (icloud)"]],
    [{ stage: "done", action: "label", markAsRead: true, provider: "gmail", target: null }, ["success", "Action mark_as_read (gmail)"]],
    [{ stage: "done", action: "label", markAsRead: false, provider: "gmail", target: null }, ["success", "Action label (no target specified) (gmail)"]],
    [{ stage: "done", action: "move_to_folder", provider: "icloud", target: "Receipts" }, ["success", "Action move_to_folder → Receipts (icloud)"]],
    [{ stage: "done", action: "trash", provider: "icloud", error: "MOVE failed: NO" }, ["error", "Action failed: trash"]],
  ])("mail:action %j", (payload, expected) => {
    const entry = actionDiagnostic(payload);
    expect(entry && [entry.status, entry.title]).toEqual(expected);
  });

  it.each([
    [{ error: null, newCount: 0, provider: "icloud", lookbackMs: 9000 }, null],
    [{ error: null, newCount: 1, provider: "icloud", lookbackMs: 0 }, ["success", "caught up: 1 message"]],
    [{ error: null, newCount: 3, provider: "icloud", lookbackMs: 90_000 }, ["success", "caught up: 3 messages · looked back 1m 30s"]],
    [{ error: "timeout", newCount: 0, provider: "icloud" }, ["error", "timeout"]],
  ])("mail:catchup %j", (payload, expected) => {
    const entry = catchupDiagnostic(payload);
    expect(entry && [entry.status, entry.detail]).toEqual(expected);
  });

  it("files a catch-up under the wake only when the program resumed since the account's previous one", () => {
    const kinds = new CatchupKinds();
    // Events in arrival order; each catch-up names the kind it is filed under.
    const events: [string, string | null][] = [
      ["icloud-1", "connectivity"],
      ["gmail-1", "connectivity"],
      ["icloud-1", "connectivity"],
      ["resumed", null],
      ["icloud-1", "wake"],
      ["gmail-1", "wake"],
      ["icloud-1", "connectivity"],
      ["resumed", null],
      ["resumed", null],
      ["outlook-1", "connectivity"],
      ["icloud-1", "wake"],
    ];
    const filed = events.map(([what]) => (what === "resumed" ? (kinds.resumed(), null) : kinds.kindOf(what)));
    expect(filed).toEqual(events.map(([, kind]) => kind));
    expect(catchupDiagnostic({ error: null, newCount: 2, provider: "icloud" }, "connectivity")?.kind).toBe("connectivity");
  });

  it.each([
    [{ accountId: "ic", count: 3, reason: "no_from", uids: [12, 15, 40] }, ["warning", "3 messages without a From header left out", "UIDs: 12, 15, 40"]],
    [{ accountId: "ic", count: 1, reason: "no_from", uids: ["7", 8] }, ["warning", "1 message without a From header left out", "UIDs: 8"]],
    [{ accountId: "ic", count: 0, reason: "no_from", uids: [] }, null],
    [{ accountId: "gm", count: 2, messageIds: ["18ca01", 5, ""], reason: "no_from" }, ["warning", "2 messages without a From header left out", "Messages: 18ca01"]],
  ])("mail:skipped %j", (payload, expected) => {
    const entry = skippedDiagnostic(payload);
    expect(entry && [entry.status, entry.title, entry.detail]).toEqual(expected);
  });

  it.each([
    [pollDiagnostic({ provider: "gmail", mode: "history", newCount: 2, error: null }), "success", "Poll completed (gmail/history)", "new messages: 2"],
    [pollDiagnostic({ provider: "outlook", mode: "poll", newCount: 0, error: null }), "info", "Poll completed (outlook/poll)", "new messages: 0"],
    [pollDiagnostic({ provider: "icloud", mode: "idle", newCount: 0, error: "EOF" }), "error", "Poll failed (icloud/idle)", "EOF"],
    [sweepDiagnostic({ provider: "icloud", kind: "mark_unread_read", count: 4, error: null }), "success", "Sweep mark_unread_read (icloud)", "marked: 4"],
    [sweepDiagnostic({ provider: "icloud", kind: "mark_unread_read", count: 0, error: null }), "info", "Sweep mark_unread_read (icloud)", "marked: 0"],
    [sweepDiagnostic({ provider: "gmail", kind: "mark_unread_read", count: 0, error: "AUTH_EXPIRED" }), "error", "Sweep failed (gmail/mark_unread_read)", "AUTH_EXPIRED"],
    [contactsAccountDiagnostic({ provider: "gmail", fetched: 1 }), "success", "Contacts synced (gmail)", "1 contact"],
    [contactsAccountDiagnostic({ fetched: 0, error: "canceled" }), "info", "Contacts sync skipped (?)", "reason: canceled"],
    [contactsAccountDiagnostic({ provider: "outlook", fetched: 0, error: "HTTP 500" }), "error", "Contacts sync failed (outlook)", "error: HTTP 500"],
  ])("%# entry reads %s / %s / %s", (entry, status, title, detail) => {
    expect([entry.status, entry.title, entry.detail]).toEqual([status, title, detail]);
  });

  it.each([
    ["connected", "connected", null],
    ["connected", "connecting", ["info", "transition: connected → connecting"]],
    [undefined, "error", ["error", undefined]],
    ["connecting", "disconnected", ["warning", "transition: connecting → disconnected"]],
  ])("account:status %s → %s", (previous, status, expected) => {
    const entry = statusDiagnostic({ id: "a", status, message: null }, previous);
    expect(entry && [entry.status, entry.detail]).toEqual(expected);
  });

  it("account:status joins the transition and the reason", () => {
    expect(statusDiagnostic({ id: "a", status: "needs_reauth", message: "Re-authorization required" }, "connected")?.detail).toBe(
      "transition: connected → needs_reauth · reason: Re-authorization required",
    );
  });
});

describe("contacts sync progress", () => {
  it("a failed account leaves the total and does not count as completed", () => {
    const steps: [string, Record<string, unknown>][] = [
      ["contacts:sync_started", { totalAccounts: 3, accountEmails: ["a@x.io", "b@x.io", "c@x.io"] }],
      ["contacts:sync_account_started", { index: 0, total: 3, accountEmail: "a@x.io" }],
      ["contacts:sync_account_progress", { accountEmail: "a@x.io", fetched: 40, valid: 38, total: 50 }],
      ["contacts:sync_account_progress", { accountEmail: "other@x.io", fetched: 99, valid: 99 }],
      ["contacts:sync_account_completed", { index: 0, total: 3, accountEmail: "a@x.io", fetched: 50 }],
      ["contacts:sync_account_started", { index: 1, total: 3, accountEmail: "b@x.io" }],
      ["contacts:sync_account_completed", { index: 1, total: 3, accountEmail: "b@x.io", fetched: 0, error: "HTTP 500" }],
      ["contacts:sync_account_started", { index: 2, total: 3, accountEmail: "c@x.io" }],
      ["contacts:sync_account_completed", { index: 2, total: 3, accountEmail: "c@x.io", fetched: 5, error: "not_implemented" }],
    ];
    let s: ContactsProgressState = { progress: null, failed: 0 };
    const seen: unknown[] = [];
    for (const [event, payload] of steps) {
      s = contactsProgressReducer(s, event, payload);
      seen.push(s.progress && [s.progress.completed, s.progress.total, s.progress.currentFetched, s.progress.totalFetched]);
    }
    expect(seen).toEqual([
      [0, 3, 0, 0],
      [0, 3, 0, 0],
      [0, 3, 40, 0],
      [0, 3, 40, 0],
      [1, 3, 0, 50],
      [1, 3, 0, 50],
      [1, 2, 0, 50],
      [1, 2, 0, 50],
      [2, 2, 0, 55],
    ]);
    expect(contactsProgressReducer(s, "contacts:sync_completed", { state: {} }).progress).toBeNull();
  });
});

describe("tab cycle", () => {
  it.each([
    ["briefings", 1, false, "accounts"],
    ["briefings", -1, false, "help"],
    ["help", 1, false, "briefings"],
    ["analytics", 1, false, "help"],
    ["analytics", 1, true, "diagnostics"],
    ["diagnostics", 1, true, "help"],
  ] as const)("from %s by %d (diagnostics %s) to %s", (from, step, diag, to) => {
    expect(cycleTab(from, step, diag)).toBe(to);
  });
});

describe("go-live summary", () => {
  const account = (id: string, email: string): Account => ({ id, email, provider: "icloud", status: "connected", mode: "learning" });
  const acting = (rule: string, ...acts: string[]) => ({ id: Math.random().toString(36), rule, acts });
  const forecasts: Record<string, GoLiveForecast> = {
    a: { acting: [acting("cold", "archive", "mark_as_read"), acting("cold", "archive"), acting("newsletter", "unsubscribe")], again: 0 },
    b: { acting: [acting("blocked", "trash", "mark_as_read")], again: 2 },
    c: { acting: [], again: 0 },
    d: { acting: [], again: 1 },
    f: { acting: [], again: 3 },
    g: { acting: [], again: 0 },
  };
  const forecast = (id: string) => forecasts[id] ?? null;

  it("counts rules, messages and each action once per message", () => {
    expect(backlogOf(forecasts.a)).toEqual({ rules: 2, messages: 3, acts: [["archive", 2], ["mark_as_read", 1], ["unsubscribe", 1]], again: 0, leftIfUnsubscribeFails: 0 });
    expect(backlogOf({ acting: [acting("x", "archive", "archive")], again: 0 }).acts).toEqual([["archive", 1]]);
  });

  it.each([
    [["a"], "About to enable Live Mode for ann@x.io. Tandrel will execute 2 rules across 3 messages (2 to archive, 1 to mark as read, 1 subscription to unsubscribe from) in the background, then keep acting on new mail automatically."],
    [["c"], "About to enable Live Mode for cy@x.io. There's no previewed backlog to run; Tandrel will start acting on new mail automatically."],
    [["d"], "About to enable Live Mode for di@x.io. Nothing in the previewed backlog can be carried out from what was seen; 1 previewed message will be decided again with the current rules, then Tandrel keeps acting on new mail automatically."],
    [["f"], "About to enable Live Mode for fay@x.io. Nothing in the previewed backlog can be carried out from what was seen; 3 previewed messages will be decided again with the current rules, then Tandrel keeps acting on new mail automatically."],
    [["b"], "About to enable Live Mode for bo@x.io. Tandrel will execute 1 rule across 1 message (1 to trash, 1 to mark as read) in the background, then keep acting on new mail automatically. 2 other previewed messages need the AI model or the whole message and will be decided again with the current rules."],
    [["a", "b", "c"], "About to enable Live Mode for 3 accounts. Tandrel will execute the previewed backlog (4 messages total) in the background, then keep acting on new mail automatically. 2 other previewed messages need the AI model or the whole message and will be decided again with the current rules."],
    [["c", "d", "f"], "About to enable Live Mode for 3 accounts. Nothing in the previewed backlog can be carried out from what was seen; 4 previewed messages will be decided again with the current rules, then Tandrel keeps acting on new mail automatically."],
    [["c", "g"], "About to enable Live Mode for 2 accounts. There's no previewed backlog to run; Tandrel will start acting on new mail automatically."],
  ])("%#", (ids, text) => {
    const emails: Record<string, string> = { a: "ann@x.io", b: "bo@x.io", c: "cy@x.io", d: "di@x.io", f: "fay@x.io", g: "gil@x.io" };
    expect(goLiveSummary(ids.map((id) => account(id, emails[id])), forecast).text).toBe(text);
  });

  it("lists each account's backlog when several go live", () => {
    const rows = goLiveSummary([account("b", "bo@x.io"), account("c", "cy@x.io"), account("d", "di@x.io")], forecast).rows;
    expect(rows.map((r) => r.line)).toEqual(["1 rule · 1 message (1 to trash, 1 to mark as read) · 2 decided again", "no backlog", "nothing to carry out · 1 decided again"]);
  });

  it("is not ready while a forecast is worked out", () => {
    const summary = goLiveSummary([account("a", "ann@x.io"), account("e", "ed@x.io")], forecast);
    expect(summary).toMatchObject({ ready: false, rows: [] });
    expect(goLiveSummary([account("a", "ann@x.io")], forecast).ready).toBe(true);
  });

  it("names the decisions a full backlog will not carry out", () => {
    const dropped = (id: string) => (id === "a" ? 68 : 0);
    expect(goLiveSummary([account("a", "ann@x.io")], forecast, dropped).text).toBe(
      "About to enable Live Mode for ann@x.io. Tandrel will execute 2 rules across 3 messages (2 to archive, 1 to mark as read, 1 subscription to unsubscribe from) in the background, then keep acting on new mail automatically. 68 older previewed decisions no longer in the backlog will not be carried out.",
    );
    const rows = goLiveSummary([account("a", "ann@x.io"), account("c", "cy@x.io")], forecast, dropped).rows;
    expect(rows.map((r) => r.line)).toEqual(["2 rules · 3 messages (2 to archive, 1 to mark as read, 1 subscription to unsubscribe from) · 68 not carried out (backlog full)", "no backlog"]);
  });
});

describe("stored window size", () => {
  it.each([
    [{ width: 799, height: 900 }, null],
    [{ width: 800, height: 559 }, null],
    [{ width: 800, height: 560 }, { width: 800, height: 560 }],
    ["not json", null],
  ])("%j", (stored, expected) => {
    localStorage.setItem(WINDOW_SIZE_KEY, typeof stored === "string" ? stored : JSON.stringify(stored));
    expect(storedWindowSize()).toEqual(expected);
  });
});

describe("unsubscribe protection entries", () => {
  it("reads the older {domain, label} shape and keeps the current one", () => {
    const current = { id: "protect_1", key: "list.example.com", name: "List", deliveryKind: "list" };
    expect(
      migrateProtectionEntries([{ id: "p1", domain: "shop.example", label: "Shop" }, { domain: "x.example" }, {}, current], 42),
    ).toEqual([
      { id: "p1", key: "shop.example", name: "Shop", deliveryKind: "manual" },
      { id: "migrated_42_1", key: "x.example", name: "x.example", deliveryKind: "manual" },
      { id: "migrated_42_2", key: "", name: "", deliveryKind: "manual" },
      current,
    ]);
  });
});
