// The Diagnostics screen over the real store: search, both filters and
// their counts, row order, empty states and the keys.
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Account } from "../shared/types";
import { DiagnosticsScreen } from "./DiagnosticsScreen";
import { clearDiagnosticsForTests, isDiagnosticsEnabled, recordDiagnostic, setDiagnosticsEnabled, type DiagnosticInput } from "./store";
import { ageText, timeOfDayText } from "./view";

const accounts: Account[] = [{ id: "acc-1", provider: "gmail", email: "ana@example.com", status: "connected" }];
const T0 = new Date(2026, 2, 4, 9, 5, 7).getTime();

const add = (r: Partial<DiagnosticInput> & Pick<DiagnosticInput, "kind" | "title">) =>
  recordDiagnostic({ status: "info", timestamp: T0, ...r });

function seed() {
  add({ kind: "connectivity", status: "success", title: "Connection connected", accountId: "acc-1", accountEmail: "ana@example.com" });
  add({ kind: "live_poll", title: "Poll completed (gmail/idle)", accountId: "acc-1", accountEmail: "ana@example.com", timestamp: T0 - 60_000 });
  add({ kind: "live_poll", status: "error", title: "Poll failed (gmail/idle)", detail: "timed out", accountId: "acc-1", accountEmail: "ana@example.com" });
  add({ kind: "other", status: "warning", title: "Keychain unavailable" });
  add({ kind: "auto_reply", status: "success", title: "Auto-reply sent", detail: "to: bo@example.org · category: lead", accountId: "acc-2", accountEmail: "zed@example.net" });
}

const rows = () => within(screen.getByRole("list", { name: "Records" })).getAllByRole("listitem");
const chip = (group: string, name: RegExp) => within(screen.getByRole("group", { name: group })).getByRole("button", { name });

beforeEach(() => {
  clearDiagnosticsForTests();
  localStorage.clear();
  vi.useFakeTimers({ now: T0 + 5 * 60_000, toFake: ["Date", "setInterval", "clearInterval"] });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("Diagnostics screen", () => {
  it("says so when the store is empty and shows records as they arrive", () => {
    render(<DiagnosticsScreen accounts={accounts} isActive />);
    expect(screen.getByText("No records yet.")).toBeTruthy();
    expect(screen.queryByRole("group", { name: "By Account" })).toBeNull();
    act(() => seed());
    expect(rows()).toHaveLength(4);
    expect(screen.getByText("4 of 4 records shown")).toBeTruthy();
  });

  it("lists grouped records first by their first event, then the rest in store order", () => {
    seed();
    render(<DiagnosticsScreen accounts={accounts} isActive />);
    const [poll, ...rest] = rows();
    expect(poll.textContent).toContain("Live Poll");
    expect(poll.textContent).toContain("× 2 · 1 error");
    expect(poll.textContent).toContain(`first poll at ${timeOfDayText(T0 - 60_000)}`);
    expect(poll.textContent).toContain(`${timeOfDayText(T0)} · 5m ago`);
    expect(rest.map((r) => r.querySelector(".diagnostics__title")?.textContent)).toEqual([
      "Auto-reply sent",
      "Keychain unavailable",
      "Connection connected",
    ]);
  });

  it("counts chips against the other filters and the search", () => {
    seed();
    render(<DiagnosticsScreen accounts={accounts} isActive />);
    expect(chip("By Kind", /^Live Poll/).textContent).toBe("Live Poll (1)");
    expect(within(screen.getByRole("group", { name: "By Kind" })).queryByRole("button", { name: /Auto-reply/ })).toBeNull();
    const accountChips = within(screen.getByRole("group", { name: "By Account" })).getAllByRole("button");
    expect(accountChips.map((b) => b.textContent)).toEqual(["ana@example.com (2)", "zed@example.net (1)", "(no account) (1)"]);

    fireEvent.click(chip("By Account", /^ana@/));
    expect(rows()).toHaveLength(2);
    expect(chip("By Kind", /^Connectivity/).textContent).toBe("Connectivity (1 of 1)");
    expect(chip("By Kind", /^Other/).textContent).toBe("Other (0 of 1)");
    // The account chips are counted without their own filter.
    expect(chip("By Account", /^zed@/).textContent).toBe("zed@example.net (1 of 1)");

    fireEvent.click(chip("By Kind", /^Other/));
    expect(screen.getByText("No records match the selected filters.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Clear all filters" }));
    expect(rows()).toHaveLength(4);
    expect(screen.queryByRole("button", { name: "Clear all filters" })).toBeNull();
  });

  it.each([
    ["error", ["Poll failed (gmail/idle)"]],
    ["  KEYCHAIN ", ["Keychain unavailable"]],
    ["auto-reply", ["Auto-reply sent"]],
    ["zed@example", ["Auto-reply sent"]],
    ["category: lead", ["Auto-reply sent"]],
  ])("search %j finds title, detail, account, kind and status", (query, titles) => {
    seed();
    render(<DiagnosticsScreen accounts={accounts} isActive />);
    fireEvent.change(screen.getByPlaceholderText("Search title, detail, account, kind, or status"), { target: { value: query } });
    expect(rows().map((r) => r.querySelector(".diagnostics__title")?.textContent)).toEqual(titles);
  });

  it("quotes the query as typed when nothing matches", () => {
    seed();
    render(<DiagnosticsScreen accounts={accounts} isActive />);
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "Nowhere" } });
    expect(screen.getByText('No matches for "Nowhere"')).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Clear search" }));
    expect(rows()).toHaveLength(4);
  });

  it("sends a typed key to the search box and Escape clears search and filters", () => {
    seed();
    render(<DiagnosticsScreen accounts={accounts} isActive />);
    fireEvent.click(chip("By Kind", /^Other/));
    fireEvent.keyDown(document.body, { key: "k" });
    fireEvent.keyDown(document.body, { key: "c", ctrlKey: true });
    fireEvent.keyDown(document.body, { key: " " });
    const box = screen.getByRole("searchbox") as HTMLInputElement;
    expect(box.value).toBe("k");
    expect(document.activeElement).toBe(box);
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(box.value).toBe("");
    expect(chip("By Kind", /^Other/).getAttribute("aria-pressed")).toBe("false");
  });

  it("ignores the keys while its tab is hidden", () => {
    seed();
    render(<DiagnosticsScreen accounts={accounts} isActive={false} />);
    fireEvent.keyDown(document.body, { key: "k" });
    expect((screen.getByRole("searchbox") as HTMLInputElement).value).toBe("");
  });

  it("clears the records and hides itself", () => {
    seed();
    setDiagnosticsEnabled(true);
    render(<DiagnosticsScreen accounts={accounts} isActive />);
    fireEvent.click(screen.getByRole("button", { name: "Clear Records" }));
    expect(screen.getByText("No records yet.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Hide Diagnostics" }));
    expect(isDiagnosticsEnabled()).toBe(false);
  });

  it("advances the relative times every 30 seconds while shown", () => {
    add({ kind: "other", title: "t", timestamp: T0 + 5 * 60_000 - 50_000 });
    render(<DiagnosticsScreen accounts={accounts} isActive />);
    expect(rows()[0].textContent).toContain("just now");
    act(() => vi.advanceTimersByTime(30_000));
    expect(rows()[0].textContent).toContain("1m ago");
  });
});

describe("record times", () => {
  it.each([
    [0, "just now"],
    [59_999, "just now"],
    [60_000, "1m ago"],
    [59 * 60_000 + 59_000, "59m ago"],
    [3_600_000, "1h ago"],
    [23 * 3_600_000 + 59 * 60_000, "23h ago"],
    [86_400_000 * 3, "3d ago"],
    [-5_000, "just now"],
  ])("%i ms old is %s", (age, text) => {
    expect(ageText(1_000_000_000_000 - age, 1_000_000_000_000)).toBe(text);
  });

  it("writes the time of day with two digits each", () => {
    expect(timeOfDayText(new Date(2026, 0, 2, 7, 3, 9).getTime())).toBe("07:03:09");
    expect(timeOfDayText(new Date(2026, 0, 2, 23, 59, 0).getTime())).toBe("23:59:00");
  });
});
