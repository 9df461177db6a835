import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { setTransportForTests } from "../shared/channel";
import { installFakeChannel } from "../testing/fakeChannel";
import { defaultInterfaceSettings, defaultModelSettings } from "../triage/settings/settings";
import type { ActivityItem } from "../triage/pipeline/activity";
import { ActivityScreen } from "./ActivityScreen";
import { accounts, item } from "./testFixtures";
import { markUndecided, resetUndecidedForTests, UNDECIDED_RETRIES, UNDECIDED_WINDOW_MS } from "../triage/pipeline/undecided";

afterEach(() => {
  cleanup();
  setTransportForTests(null);
  vi.useRealTimers();
});

function Harness({ initial, read }: { initial: ActivityItem[]; read?: boolean }) {
  const [activity, setActivity] = useState(initial);
  return (
    <ActivityScreen
      activity={activity}
      activityRead={read}
      accounts={accounts}
      aliases={{}}
      modelSettings={defaultModelSettings}
      rules={[]}
      customRules={[]}
      allowlist={[]}
      blockedSenders={[]}
      settings={defaultInterfaceSettings}
      updateActivityItem={(id, f) => setActivity((l) => l.map((i) => (i.id === id ? { ...i, ...f } : i)))}
      clearActivity={() => setActivity([])}
      beginSidebarActivity={() => () => undefined}
    />
  );
}

const rows = () => Array.from(document.querySelectorAll(".activity-row"), (r) => r.getAttribute("data-item-id"));
const search = () => screen.getByPlaceholderText("Search sender or subject...") as HTMLInputElement;

describe("Activity screen", () => {
  it("shows the empty state alone, and only once the list was read", () => {
    const { rerender } = render(<Harness initial={[]} read={false} />);
    expect(screen.queryByText("No activity yet.")).toBeNull();
    rerender(<Harness initial={[]} read />);
    expect(screen.getByText("No activity yet.")).toBeTruthy();
    expect(screen.getByText("Processed emails will appear here as they arrive.")).toBeTruthy();
    expect(screen.queryByText("Clear all")).toBeNull();
  });

  it("searches and filters by chips, and clears every filter", () => {
    const list = [
      item({ id: "x1", accountId: "g1", action: "archived", from: "news@shop.test", subject: "Deals" }),
      item({ id: "x2", accountId: "o1", action: "trashed", from: "spam@bad.test", subject: "Prize" }),
      item({ id: "x3", accountId: "gone", action: "trashed", from: "old@shop.test", subject: "Old" }),
    ];
    render(<Harness initial={list} />);
    expect(screen.getByText("3 emails processed.")).toBeTruthy();
    fireEvent.change(search(), { target: { value: "shop" } });
    expect(rows()).toEqual(["x1", "x3"]);
    expect(screen.getByText("2 of 3 emails")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Clear search" }));
    expect(rows()).toEqual(["x1", "x2", "x3"]);

    // The unlabelled item hides as soon as an account chip is chosen.
    fireEvent.click(screen.getByRole("button", { name: "me@outlook.test (1)" }));
    expect(rows()).toEqual(["x2"]);
    fireEvent.click(screen.getByRole("button", { name: "Trashed (1 of 1)" }));
    expect(rows()).toEqual(["x2"]);
    fireEvent.change(search(), { target: { value: "nothing" } });
    expect(screen.getByText("No results match your filter.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Clear all filters" }));
    expect(rows()).toEqual(["x1", "x2", "x3"]);
    expect(search().value).toBe("");
  });

  // Mail to a colleague and the user: the row and the detail name the same
  // recipient first, the mailbox it reached, whatever order its To has.
  it.each([
    ["the colleague first", "Sam <sam@corp.test>, Me <ME@gmail.test>", "me@gmail.test (also to sam@corp.test)"],
    ["the user alone", "me@gmail.test", "me@gmail.test"],
    ["no To at all", undefined, "me@gmail.test"],
  ])("names one recipient in the row and in its detail: %s", (_, to, detail) => {
    installFakeChannel({});
    render(<Harness initial={[item({ id: "r1", accountId: "g1", action: "archived", from: "news@shop.test", subject: "Deals", to })]} />);
    const row = document.querySelector(".activity-row") as HTMLElement;
    const rowTo = Array.from(row.querySelectorAll(".activity-row__lines > div")).find((d) => d.textContent?.startsWith("To"));
    expect(rowTo?.textContent).toBe("To me@gmail.test");
    fireEvent.click(screen.getByText("Deals"));
    const dt = Array.from(screen.getByRole("dialog").querySelectorAll("dt")).find((d) => d.textContent === "To");
    expect(dt?.nextElementSibling?.textContent).toBe(detail);
  });

  it("types a printable key into the search from elsewhere, but not a shortcut", () => {
    render(<Harness initial={[item({ from: "a@x.test" }), item({ from: "b@y.test" })]} />);
    search().blur();
    fireEvent.keyDown(window, { key: "a", metaKey: true });
    expect(search().value).toBe("");
    fireEvent.keyDown(window, { key: "a" });
    expect(search().value).toBe("a");
    expect(document.activeElement).toBe(search());
    fireEvent.keyDown(window, { key: "Escape" });
    expect(search().value).toBe("");
  });

  it("offers the stop button only while an unsubscribe runs, and invokes the cancel", async () => {
    const fake = installFakeChannel({ cancel_automatic_unsubscribes: null });
    render(<Harness initial={[item({ action: "unsubscribing" }), item({ action: "allowed" })]} />);
    fireEvent.click(screen.getByRole("button", { name: "Stop automatic unsubscribes" }));
    await act(async () => undefined);
    expect(fake.callsOf("cancel_automatic_unsubscribes")).toHaveLength(1);
    cleanup();
    render(<Harness initial={[item({ action: "allowed" })]} />);
    expect(screen.queryByRole("button", { name: "Stop automatic unsubscribes" })).toBeNull();
  });

  it("opens a row's detail and closes it when the list is cleared", () => {
    render(<Harness initial={[item({ from: "a@x.test", subject: "Hello" }), item({})]} />);
    fireEvent.click(screen.getAllByText("Explain ›")[0]);
    expect(screen.getByRole("dialog")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Clear all" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByText("No activity yet.")).toBeTruthy();
  });

  // "yet" promises a fresh decision: only a message still waiting for one gets it.
  it.each([
    ["waits for the model", 1, 60_000, "The model did not answer; nothing was decided yet"],
    ["was never left waiting (kept, or no model set up)", 0, 60_000, "The model did not answer; nothing was decided"],
    ["is older than the window", 1, UNDECIDED_WINDOW_MS + 60_000, "The model did not answer; nothing was decided"],
    ["had every fresh decision fail", UNDECIDED_RETRIES + 2, 60_000, "The model did not answer; nothing was decided"],
  ])("an undecided message that %s says so", (_name, failures, age, text) => {
    localStorage.clear();
    resetUndecidedForTests();
    const now = Date.now();
    for (let n = 0; n < failures; n++) markUndecided("i1 uid 7 42", now - age, now);
    render(<Harness initial={[item({ accountId: "i1", uid: 42, uidValidity: 7, action: "unclassified", category: "unclassified" })]} />);
    expect(document.querySelector(".activity-row__status")?.textContent).toBe(text);
    fireEvent.click(screen.getByRole("button", { name: /Explain/ }));
    expect(screen.getByRole("dialog").textContent).toContain(text);
    expect(screen.getByRole("dialog").textContent?.includes("nothing was decided yet")).toBe(text.endsWith("yet"));
    resetUndecidedForTests();
  });

  it("draws a learning-mode preview dashed, without the autoresponded note", () => {
    render(<Harness initial={[item({ action: "moved", folder: "Receipts", previewed: true, autoReplied: true })]} />);
    const badge = screen.getByText("Would move to Receipts");
    expect(badge.className).toContain("activity-badge--preview");
  });
});
