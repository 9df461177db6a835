import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { installFakeChannel, rejectWith } from "../testing/fakeChannel";
import type { Account } from "../shared/types";
import { AnalyticsScreen } from "./AnalyticsScreen";
import { ActivityChart, drawnActions, seriesMaximum } from "./ActivityChart";
import type { BucketEntry, QueryResult } from "./actionLog";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const account = (id: string, email: string) => ({ id, email, provider: "icloud" }) as Account;

const answer = (over: Partial<QueryResult> = {}): QueryResult => ({
  totalCount: 3,
  totalSec: 110,
  bucket: "day",
  series: [
    { ts: Date.UTC(2026, 0, 1), counts: { archived: 1, unsubscribed: 1 }, timeSavedSec: 98 },
    { ts: Date.UTC(2026, 0, 2), counts: { moved: 1 }, timeSavedSec: 12 },
  ],
  perAction: [
    { action: "unsubscribed", count: 1, totalSec: 90 },
    { action: "moved", count: 1, totalSec: 12 },
    { action: "archived", count: 1, totalSec: 8 },
  ],
  perAccount: [
    { accountId: "new", count: 1, totalSec: 12 },
    { accountId: "old", count: 1, totalSec: 90 },
    { accountId: "gone", count: 1, totalSec: 8 },
  ],
  earliestTs: Date.UTC(2026, 0, 1),
  ...over,
});

function setup(query: unknown = answer()) {
  return installFakeChannel({
    query_analytics: query,
    lifetime_analytics_summary: { totalCount: 12_345, totalSec: 90_000 },
    list_account_aliases: { old: "me@example.com", gone: "left@example.com" },
  });
}

const accounts = [account("new", "me@example.com"), account("other", "two@example.com")];

describe("AnalyticsScreen", () => {
  it("queries only while active, then shows totals, tables and the lifetime figures", async () => {
    const fake = setup();
    const { rerender } = render(<AnalyticsScreen accounts={accounts} isActive={false} />);
    expect(fake.calls).toEqual([]);
    expect(within(screen.getByTestId("card-handled")).getByText("0")).toBeTruthy();
    expect(within(screen.getByTestId("card-average")).getByText("0.0s")).toBeTruthy();

    rerender(<AnalyticsScreen accounts={accounts} isActive />);
    await screen.findByText("Bucketed by day", { exact: false });
    expect(fake.callsOf("list_account_aliases")).toHaveLength(1);
    const sent = fake.callsOf("query_analytics").at(-1)!;
    expect(sent.actions).toBeUndefined();
    expect(sent.accountIds).toBeUndefined();
    expect((sent.end as number) - (sent.start as number)).toBeGreaterThan(29 * 86_400_000);

    expect(within(screen.getByTestId("card-handled")).getByText("3")).toBeTruthy();
    expect(within(screen.getByTestId("card-saved")).getByText("1m")).toBeTruthy();
    expect(within(screen.getByTestId("card-average")).getByText("36.7s")).toBeTruthy();
    expect(screen.getByTitle(/We don't time you/)).toBeTruthy();

    const byAction = screen.getByRole("table", { name: "By action" });
    const rows = within(byAction).getAllByRole("row").slice(1);
    expect(rows.map((r) => r.textContent)).toEqual(["Unsubscribe190.0s1m", "Move112.0s12s", "Archive18.0s8s"]);

    // The removed id with the same address joins the connected one; an
    // address no longer connected has no row.
    const byAccount = screen.getByRole("table", { name: "By account" });
    const accountRows = within(byAccount).getAllByRole("row").slice(1);
    expect(accountRows.map((r) => r.textContent)).toEqual(["me@example.com21m"]);

    const lifetime = screen.getByTestId("lifetime");
    expect(within(lifetime).getByText((12_345).toLocaleString())).toBeTruthy();
    expect(within(lifetime).getByText("1d 1h")).toBeTruthy();
    expect(within(lifetime).getByText("—")).toBeTruthy();
  });

  it("sends the other eight actions when one is deselected and never lets the last go", async () => {
    const fake = setup();
    render(<AnalyticsScreen accounts={accounts} isActive />);
    await screen.findByText("Bucketed by day", { exact: false });
    fireEvent.click(screen.getByRole("button", { name: "Archive" }));
    await waitFor(() => expect(fake.callsOf("query_analytics").at(-1)!.actions).toHaveLength(8));
    expect(fake.callsOf("query_analytics").at(-1)!.actions).not.toContain("archived");
    expect(fake.callsOf("query_analytics").at(-1)!.actions).not.toContain("label");

    for (const label of ["Trash", "Move", "Quarantine", "Label", "Unsubscribe", "Allowed", "Blocked"])
      fireEvent.click(screen.getByRole("button", { name: label }));
    await waitFor(() => expect(fake.callsOf("query_analytics").at(-1)!.actions).toEqual(["error"]));
    fireEvent.click(screen.getByRole("button", { name: "Error" }));
    expect(screen.getByRole("button", { name: "Error" }).getAttribute("aria-pressed")).toBe("true");
  });

  it("an account choice covers every id its address was known under", async () => {
    const fake = setup();
    render(<AnalyticsScreen accounts={accounts} isActive />);
    await screen.findByText("Bucketed by day", { exact: false });
    fireEvent.change(screen.getByLabelText("Account"), { target: { value: "new" } });
    await waitFor(() =>
      expect([...(fake.callsOf("query_analytics").at(-1)!.accountIds as string[])].sort()).toEqual(["new", "old"]),
    );
    fireEvent.change(screen.getByLabelText("Account"), { target: { value: "other" } });
    await waitFor(() => expect(fake.callsOf("query_analytics").at(-1)!.accountIds).toEqual(["other"]));
  });

  it("a custom range of one day is sent as that local day", async () => {
    const fake = setup();
    render(<AnalyticsScreen accounts={accounts} isActive />);
    await screen.findByText("Bucketed by day", { exact: false });
    fireEvent.change(screen.getByLabelText("Range"), { target: { value: "custom" } });
    fireEvent.change(screen.getByLabelText("From"), { target: { value: "2026-02-03" } });
    fireEvent.change(screen.getByLabelText("To"), { target: { value: "2026-02-03" } });
    await waitFor(() =>
      expect(fake.callsOf("query_analytics").at(-1)).toMatchObject({
        start: new Date(2026, 1, 3).getTime(),
        end: new Date(2026, 1, 3, 23, 59, 59, 999).getTime(),
      }),
    );
  });

  it("keeps the previous answer when a query fails, and says so on the console only", async () => {
    const fake = setup();
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    render(<AnalyticsScreen accounts={accounts} isActive />);
    await screen.findByText("Bucketed by day", { exact: false });
    fake.answers.set("query_analytics", rejectWith("boom"));
    fireEvent.change(screen.getByLabelText("Range"), { target: { value: "7d" } });
    await waitFor(() => expect(log).toHaveBeenCalledWith("analytics load failed:", "boom"));
    expect(within(screen.getByTestId("card-handled")).getByText("3")).toBeTruthy();
  });

  it("says so when the range holds nothing, and masks addresses in the list in demo mode", async () => {
    setup(answer({ totalCount: 0, totalSec: 0, perAction: [], perAccount: [], series: [] }));
    render(<AnalyticsScreen accounts={accounts} isActive demoMode />);
    await screen.findByText("Bucketed by day", { exact: false });
    expect(screen.getAllByText("No activity in this range yet.")).toHaveLength(3);
    const options = within(screen.getByLabelText("Account")).getAllByRole("option");
    expect(options.map((o) => o.textContent)).toEqual(["All accounts", "••@•••••••.•••", "•••@•••••••.•••"]);
  });
});

describe("ActivityChart", () => {
  const day = 86_400_000;
  const series = (n: number): BucketEntry[] =>
    Array.from({ length: n }, (_, i) => ({
      ts: Date.UTC(2026, 0, 1) + i * day,
      counts: (i === 2 ? { moved: 3, label: 1 } : i === 5 ? { archived: 1 } : {}) as Record<string, number>,
      timeSavedSec: i === 2 ? 42 : i === 5 ? 8 : 0,
    }));

  it("labels every third of 17 buckets, stacks only display actions and scales to the fullest bucket", () => {
    const s = series(17);
    const drawn = drawnActions(s);
    expect(drawn.map((a) => a.action)).toEqual(["archived", "moved"]);
    expect(seriesMaximum(s)).toBe(4); // the mark-read count is part of the bucket's sum
    const { container } = render(
      <ActivityChart series={s} drawn={drawn} max={4} bucket="day" hovered={null} onHover={() => {}} />,
    );
    expect(screen.getAllByTestId("chart-label")).toHaveLength(6);
    const moved = container.querySelector('rect[data-action="moved"]')!;
    expect(Number(moved.getAttribute("height"))).toBeCloseTo((3 / 4) * 182);
    expect(Number(moved.getAttribute("x"))).toBe(2 * 24 + 2);
    expect(container.querySelector('rect[data-action="label"]')).toBeNull();
  });

  it("dims the other columns while one is hovered and shows its figures", () => {
    const s = series(8);
    const onHover = vi.fn();
    const { rerender } = render(
      <ActivityChart series={s} drawn={drawnActions(s)} max={4} bucket="week" hovered={null} onHover={onHover} />,
    );
    fireEvent.mouseEnter(screen.getAllByTestId("chart-target")[2]);
    expect(onHover).toHaveBeenLastCalledWith(2);
    fireEvent.mouseLeave(screen.getAllByTestId("chart-target")[2]);
    expect(onHover).toHaveBeenLastCalledWith(null);
    rerender(<ActivityChart series={s} drawn={drawnActions(s)} max={4} bucket="week" hovered={2} onHover={onHover} />);
    const opacities = screen.getAllByTestId("chart-column").map((c) => c.getAttribute("opacity"));
    expect(opacities.filter((o) => o === "0.4")).toHaveLength(7);
    expect(opacities[2]).toBe("1");
    const tip = screen.getByRole("tooltip");
    expect(tip.textContent).toContain("Move3");
    expect(tip.textContent).toContain(" – ");
    expect(tip.textContent).toContain("Time saved42s");
  });

  it("an empty series or one without counts draws nothing", () => {
    render(<ActivityChart series={series(3).map((b) => ({ ...b, counts: {} }))} drawn={[]} max={0} bucket="hour" hovered={null} onHover={() => {}} />);
    expect(screen.getByText("No activity in this range yet.")).toBeTruthy();
    expect(screen.queryByTestId("activity-chart")).toBeNull();
  });
});
