import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { BriefingsScreen, type BriefingsScreenProps } from "./BriefingsScreen";
import { setTransportForTests } from "../../shared/channel";
import { installFakeChannel, rejectWith, type FakeChannel } from "../../testing/fakeChannel";
import { checkpoint, schedule } from "../testing/fixtures";
import { briefingScheduleGate, todayOccurrenceKey, type BriefingSchedule } from "../view/types";
import { resetBriefingScheduleGateForTests } from "../records/gate";

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  resetBriefingScheduleGateForTests();
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  setTransportForTests(null);
});

const morning = schedule();
const evening = schedule({ id: "s-evening", label: "Evening", hour: 20, minute: 30 });
const midday = schedule({ id: "s-midday", label: "Midday", hour: 12, minute: 30 });

function core(list: BriefingSchedule[], answers: Record<string, unknown> = {}): FakeChannel {
  return installFakeChannel({
    list_briefing_schedules: list,
    latest_briefing_checkpoint: null,
    earliest_briefing_checkpoint_ms: null,
    briefing_run_days: [],
    clear_tray_briefing_status: null,
    ...answers,
  });
}

// The screen lists the schedules once; every later list is the gate's refresh.
const gateRefreshes = (fake: FakeChannel) => fake.callsOf("list_briefing_schedules").length - 1;

function open(props: Partial<BriefingsScreenProps> = {}) {
  const all: BriefingsScreenProps = { focusRequest: null, generated: null, ...props };
  const view = render(<BriefingsScreen {...all} />);
  return { ...view, props: all, rerenderWith: (p: Partial<BriefingsScreenProps>) => view.rerender(<BriefingsScreen {...all} {...p} />) };
}

const tabs = () => within(screen.getByRole("tablist", { name: "Your briefings" })).queryAllByRole("tab");
const createButton = (name: string) => screen.getByRole("button", { name: `Create ${name} briefing` }) as HTMLButtonElement;
const presetCard = (id: string) => document.querySelector(`[data-preset="${id}"]`) as HTMLElement;
const nameInput = (id: string) => within(presetCard(id)).getByPlaceholderText(/.*/) as HTMLInputElement;
const timeInput = (id: string) => presetCard(id).querySelector('input[type="time"]') as HTMLInputElement;

describe("setup", () => {
  it("with no schedules shows only the add panel, without Cancel, tabs or run picker", async () => {
    core([]);
    open();
    await screen.findByRole("heading", { name: "You don't have any briefings yet" });
    expect(screen.queryByRole("tablist")).toBeNull();
    expect(screen.queryByRole("button", { name: "Cancel" })).toBeNull();
    expect(screen.queryByText("Showing")).toBeNull();
    expect(createButton("Custom").className).toContain("button--secondary");
    expect(createButton("Morning").className).toContain("button--primary");
  });

  it("a failed load offers Try again", async () => {
    const fake = core([], { list_briefing_schedules: rejectWith("disk") });
    open();
    await screen.findByText("Couldn't load your briefings.");
    fake.answers.set("list_briefing_schedules", [morning]);
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await waitFor(() => expect(tabs().length).toBe(1));
  });

  it("creates from a preset with the cleaned, cut name; custom falls back to Custom", async () => {
    const fake = core([], { create_briefing_schedule: (a: Record<string, unknown>) => ({ ...schedule(), ...a }) });
    open();
    await screen.findByRole("heading", { name: "You don't have any briefings yet" });
    fake.answers.set("list_briefing_schedules", [morning]);
    fireEvent.change(nameInput("custom"), { target: { value: "   " } });
    fireEvent.change(timeInput("custom"), { target: { value: "06:05" } });
    fireEvent.click(createButton("Custom"));
    await waitFor(() => expect(tabs().length).toBe(1));
    const sent = fake.callsOf("create_briefing_schedule")[0];
    expect(sent).toMatchObject({ label: "Custom", hour: 6, minute: 5, enabled: true, trayStatusEnabled: false, desktopNotificationsEnabled: false });
    expect(String(sent.id)).toMatch(/^[0-9a-f-]{36}$/);
    await waitFor(() => expect(briefingScheduleGate.isOpen()).toBe(true));
    expect(gateRefreshes(fake)).toBe(1);
    expect(tabs()[0].getAttribute("aria-selected")).toBe("true");

    fireEvent.click(screen.getByRole("button", { name: "Add another briefing" }));
    fireEvent.change(nameInput("morning"), { target: { value: "x".repeat(80) } });
    fireEvent.click(createButton("Morning"));
    await waitFor(() => expect(fake.callsOf("create_briefing_schedule").length).toBe(2));
    expect(fake.callsOf("create_briefing_schedule")[1].label).toBe("x".repeat(60));
  });

  it("+ Add takes the focus to the add form's heading, and its Cancel back to + Add", async () => {
    core([morning]);
    open();
    const add = await screen.findByRole("button", { name: "Add another briefing" });
    add.focus();
    fireEvent.click(add);
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("heading", { name: "Add a briefing" })));
    fireEvent.click(within(screen.getByRole("region", { name: "Add a briefing" })).getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("button", { name: "Add another briefing" })));
  });

  it.each([
    ["morning", "", "07:30", false],
    ["morning", "Morning", "7:30", false],
    ["morning", "Morning", "24:00", false],
    ["custom", "", "09:00", true],
  ])("%s named %j at %s can be created: %s", async (id, name, time, enabled) => {
    core([]);
    open();
    await screen.findByRole("heading", { name: "You don't have any briefings yet" });
    fireEvent.change(nameInput(id), { target: { value: name } });
    // A time input keeps only full times; the text goes in as typed.
    Object.defineProperty(timeInput(id), "value", { value: time, configurable: true, writable: true });
    fireEvent.change(timeInput(id), { target: { value: time } });
    expect(createButton(id === "custom" ? "Custom" : "Morning").disabled).toBe(!enabled);
  });

  it("a failed creation shows the error above the tabs", async () => {
    core([], { create_briefing_schedule: rejectWith("disk full") });
    open();
    await screen.findByRole("heading", { name: "You don't have any briefings yet" });
    fireEvent.click(createButton("Midday"));
    await screen.findByText("Couldn't create that briefing. Try again.");
  });
});

describe("tabs and selection", () => {
  it("sorts by time, names each tab, and re-clicking the selected one keeps the editor", async () => {
    core([evening, morning]);
    open();
    await waitFor(() => expect(tabs().map((t) => t.getAttribute("aria-label"))).toEqual(["Morning at 7:30 AM", "Evening at 8:30 PM"]));
    fireEvent.click(await screen.findByRole("button", { name: /^Edit schedule for / }));
    const selected = tabs().find((t) => t.getAttribute("aria-selected") === "true")!;
    fireEvent.click(selected);
    expect(screen.getByRole("button", { name: /^Close settings for / })).toBeTruthy();
    const other = tabs().find((t) => t !== selected)!;
    fireEvent.click(other);
    expect(screen.queryByRole("button", { name: /^Close settings for / })).toBeNull();
    expect(other.getAttribute("aria-selected")).toBe("true");
  });

  it("a focus request selects its schedule; one for a deleted schedule keeps the selection", async () => {
    core([morning, evening]);
    const { rerenderWith } = open();
    await waitFor(() => expect(tabs().length).toBe(2));
    rerenderWith({ focusRequest: { scheduleId: "s-evening", nonce: 1 } });
    await waitFor(() => expect(screen.getByRole("tab", { name: "Evening at 8:30 PM" }).getAttribute("aria-selected")).toBe("true"));
    rerenderWith({ focusRequest: { scheduleId: "gone", nonce: 2 } });
    await new Promise((r) => setTimeout(r, 10));
    expect(screen.getByRole("tab", { name: "Evening at 8:30 PM" }).getAttribute("aria-selected")).toBe("true");
  });

  it("a generated signal reloads the latest checkpoints of listed schedules", async () => {
    const fake = core([morning, evening]);
    const { rerenderWith } = open();
    await waitFor(() => expect(fake.callsOf("latest_briefing_checkpoint").length).toBe(2));
    rerenderWith({ generated: { scheduleIds: ["s-evening", "unknown"], nonce: 5 } });
    await waitFor(() => expect(fake.callsOf("latest_briefing_checkpoint").length).toBe(3));
    expect(fake.callsOf("latest_briefing_checkpoint")[2]).toEqual({ scheduleId: "s-evening" });
  });
});

describe("editor", () => {
  async function openEditor(answers: Record<string, unknown> = {}, list = [morning]) {
    const fake = core(list, answers);
    const view = open();
    fireEvent.click(await screen.findByRole("button", { name: "Edit schedule for Morning at 7:30 AM" }));
    const editor = screen.getByRole("region", { name: "Settings for Morning" });
    return { fake, editor, view };
  }
  const save = (editor: HTMLElement) => within(editor).getByRole("button", { name: "Save" }) as HTMLButtonElement;

  it("Save stays off until the cleaned name or the time differs, then sends only the change", async () => {
    const { fake, editor } = await openEditor({ update_briefing_schedule: { ...morning, label: "Early" } });
    const [name, time] = within(editor).getAllByRole("textbox").concat([editor.querySelector('input[type="time"]') as HTMLInputElement]);
    fireEvent.change(name, { target: { value: "Morning   " } });
    expect(save(editor).disabled).toBe(true);
    fireEvent.change(time, { target: { value: "07:30" } });
    expect(save(editor).disabled).toBe(true);
    fireEvent.change(name, { target: { value: " Early " } });
    fireEvent.click(save(editor));
    await waitFor(() => expect(screen.queryByRole("region", { name: /^Settings for / })).toBeNull());
    expect(fake.callsOf("update_briefing_schedule")).toEqual([{ id: "s-morning", label: "Early" }]);
    expect(screen.getByRole("tab", { name: "Early at 7:30 AM" })).toBeTruthy();
    expect(gateRefreshes(fake)).toBe(0);
  });

  it.each([
    ["no schedule with id s-morning", "This briefing was deleted elsewhere, so this change wasn't saved."],
    ["write failed", "Couldn't save that change. Try again."],
  ])("a failed update (%s) shows %s", async (error, text) => {
    const { editor } = await openEditor({ update_briefing_schedule: rejectWith(error) });
    fireEvent.click(within(editor).getByRole("button", { name: "Pause" }));
    await within(editor).findByText(text);
  });

  it("pausing a schedule with tray status clears it and refreshes the gate; Escape closes the editor", async () => {
    const fake = core([{ ...morning, trayStatusEnabled: true }], { update_briefing_schedule: { ...morning, trayStatusEnabled: true, enabled: false } });
    open();
    fireEvent.click(await screen.findByRole("button", { name: "Edit schedule for Morning at 7:30 AM" }));
    fireEvent.click(screen.getByRole("button", { name: "Pause" }));
    await screen.findByRole("button", { name: "Resume" });
    await waitFor(() => expect(fake.callsOf("clear_tray_briefing_status")).toEqual([{ scheduleId: "s-morning" }]));
    expect(fake.callsOf("update_briefing_schedule")).toEqual([{ id: "s-morning", enabled: false }]);
    await waitFor(() => expect(gateRefreshes(fake)).toBe(1));
    expect(screen.getByText("Resume this briefing to generate one now.")).toBeTruthy();
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("region", { name: /^Settings for / })).toBeNull();
  });

  it("deleting the selected of three selects the first remaining and says so", async () => {
    const fake = core([evening, morning, midday], { delete_briefing_schedule: true });
    open();
    await waitFor(() => expect(tabs().length).toBe(3));
    fireEvent.click(screen.getByRole("tab", { name: "Morning at 7:30 AM" }));
    fireEvent.click(screen.getByRole("button", { name: "Edit schedule for Morning at 7:30 AM" }));
    fireEvent.click(screen.getByRole("button", { name: "Delete" }));
    const dialog = screen.getByRole("alertdialog", { name: 'Delete "Morning"?' });
    expect(within(dialog).getByText("This can't be undone. Your other briefings are unaffected.")).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "Delete" }));
    await screen.findByText("That briefing was deleted. Pick another one above, or create a new one.");
    expect(screen.getByRole("tab", { name: "Evening at 8:30 PM" }).getAttribute("aria-selected")).toBe("true");
    expect(fake.callsOf("clear_tray_briefing_status")).toEqual([{ scheduleId: "s-morning" }]);
    await waitFor(() => expect(gateRefreshes(fake)).toBe(1));
  });

  it("deleting the only schedule shows the setup panel with no notice", async () => {
    const { fake } = await openEditor({ delete_briefing_schedule: false });
    fireEvent.click(screen.getByRole("button", { name: "Delete" }));
    fireEvent.click(within(screen.getByRole("alertdialog")).getByRole("button", { name: "Delete" }));
    await screen.findByRole("heading", { name: "You don't have any briefings yet" });
    expect(screen.queryByText(/That briefing was deleted/)).toBeNull();
    // Nothing was deleted in the core: the gate and the tray are left alone.
    expect(gateRefreshes(fake)).toBe(0);
    expect(fake.callsOf("clear_tray_briefing_status")).toEqual([]);
  });
});

describe("the run picker names the run shown beneath it", () => {
  afterEach(() => vi.useRealTimers());
  const picker = () => screen.findByRole("button", { name: /^Choose a briefing run\. Currently showing / });

  it.each([
    ["a briefing generated before today's slot", null, "generate", "Jun 10, 6:00 AM"],
    ["today's run", checkpoint({ generatedAt: new Date(2026, 5, 10, 7, 31).getTime(), occurrenceKey: "" }), "today", "Jun 10, 7:31 AM"],
    ["yesterday's run, offered but not shown", checkpoint({ generatedAt: new Date(2026, 5, 9, 7, 31).getTime(), occurrenceKey: "old" }), "none", "No briefing yet"],
  ])("%s", async (_name, latest, step, label) => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date(2026, 5, 10, 6, 0));
    const cp = latest && latest.occurrenceKey === "" ? { ...latest, occurrenceKey: todayOccurrenceKey(morning, Date.now()) } : latest;
    core([morning], {
      latest_briefing_checkpoint: cp,
      get_briefing_records_by_ids: [],
      query_briefing_records: [],
      list_open_briefing_actions: [],
      record_briefing_checkpoint: null,
    });
    open();
    if (step === "generate") {
      await picker();
      fireEvent.click(await screen.findByRole("button", { name: "Generate briefing now for Morning at 7:30 AM" }));
    }
    if (step !== "none") await screen.findByRole("article", { name: "Morning briefing" });
    else await screen.findByRole("heading", { name: "No briefing yet" });
    await waitFor(async () => expect((await picker()).textContent).toContain(label));
    expect(document.body.textContent).not.toMatch(step === "none" ? /Morning briefing/ : /No briefing yet/);
  });
});

describe("run picker", () => {
  const today = new Date();
  const thisMonthStart = new Date(today.getFullYear(), today.getMonth(), 1).getTime();
  const key = (d: Date) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;

  it("opens on this month; next is off, previous stops at the earliest run's month; days load per month", async () => {
    const fake = core([morning], { earliest_briefing_checkpoint_ms: thisMonthStart - 86_400_000, briefing_run_days: [key(today)] });
    open();
    const button = await screen.findByRole("button", { name: "Choose a briefing run. Currently showing No briefing yet" });
    await waitFor(() => expect(fake.callsOf("earliest_briefing_checkpoint_ms").length).toBe(1));
    fireEvent.click(button);
    const dialog = screen.getByRole("dialog", { name: "Browse past briefings" });
    expect((within(dialog).getByRole("button", { name: "Next month" }) as HTMLButtonElement).disabled).toBe(true);
    await waitFor(() => expect(fake.callsOf("briefing_run_days")[0]).toMatchObject({ startMs: thisMonthStart, tzOffsetMinutes: -today.getTimezoneOffset() }));
    await within(dialog).findByRole("button", { name: `Briefing on ${key(today)}` });
    fireEvent.click(within(dialog).getByRole("button", { name: "Previous month" }));
    expect((within(dialog).getByRole("button", { name: "Previous month" }) as HTMLButtonElement).disabled).toBe(true);
    expect(fake.callsOf("briefing_run_days").length).toBe(2);
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("dialog", { name: "Browse past briefings" })).toBeNull();
    expect(document.activeElement).toBe(button);
  });

  it("lists a day's runs newest first, names deleted schedules, and jumps to a chosen run", async () => {
    const older = checkpoint({ id: "cp-old", generatedAt: Date.now() - 7_200_000, newRecordIds: [] });
    const newer = checkpoint({ id: "cp-new", generatedAt: Date.now() - 3_600_000, newRecordIds: [] });
    const orphan = { ...checkpoint({ id: "cp-x", generatedAt: Date.now() - 5_400_000 }), scheduleId: "deleted" };
    const fake = core([morning], {
      briefing_run_days: [key(today)],
      briefing_checkpoints_on_day: [older, orphan, newer],
      get_briefing_records_by_ids: [],
    });
    open();
    fireEvent.click(await screen.findByRole("button", { name: /^Choose a briefing run/ }));
    fireEvent.click(await screen.findByRole("button", { name: `Briefing on ${key(today)}` }));
    const runs = await screen.findAllByRole("button", { name: / · / });
    expect(runs.map((r) => r.textContent?.split(" · ")[0])).toEqual(["Morning", "Deleted briefing", "Morning"]);
    expect(fake.callsOf("briefing_checkpoints_on_day")[0]).toEqual({ day: key(today), tzOffsetMinutes: -today.getTimezoneOffset() });
    fireEvent.click(runs[0]);
    expect(screen.queryByRole("dialog", { name: "Browse past briefings" })).toBeNull();
    fireEvent.click(await screen.findByRole("button", { name: "Back to today" }));
    await waitFor(() => expect(screen.queryByRole("button", { name: "Back to today" })).toBeNull());
  });

  it("moves by keyboard inside the month and chooses with Enter", async () => {
    const first = new Date(today.getFullYear(), today.getMonth(), 1);
    const fake = core([morning], { briefing_run_days: [key(first)], briefing_checkpoints_on_day: [] });
    open();
    fireEvent.click(await screen.findByRole("button", { name: /^Choose a briefing run/ }));
    const dialog = screen.getByRole("dialog", { name: "Browse past briefings" });
    await within(dialog).findByRole("button", { name: `Briefing on ${key(first)}` });
    const grid = within(dialog).getByRole("grid");
    const focusable = () => grid.querySelector<HTMLButtonElement>('button[tabindex="0"]')!.dataset.day;
    expect(focusable()).toBe(key(today));
    fireEvent.keyDown(grid, { key: "ArrowUp" });
    fireEvent.keyDown(grid, { key: "ArrowUp" });
    fireEvent.keyDown(grid, { key: "ArrowUp" });
    fireEvent.keyDown(grid, { key: "ArrowUp" });
    fireEvent.keyDown(grid, { key: "ArrowUp" });
    fireEvent.keyDown(grid, { key: "Home" });
    fireEvent.keyDown(grid, { key: "ArrowLeft" });
    expect(focusable()).toBe(key(first));
    fireEvent.keyDown(grid, { key: "Enter" });
    await within(dialog).findByText("No briefings on this day.");
    expect(fake.callsOf("briefing_checkpoints_on_day")[0].day).toBe(key(first));
    // No later month to page to.
    fireEvent.keyDown(grid, { key: "PageDown" });
    expect(within(dialog).getByText(key(first))).toBeTruthy();
  });

  it("a failed month shows its alert and enables no day", async () => {
    core([morning], { briefing_run_days: rejectWith("disk") });
    open();
    fireEvent.click(await screen.findByRole("button", { name: /^Choose a briefing run/ }));
    await screen.findByText("Couldn't load which days have briefings.");
    const dialog = screen.getByRole("dialog", { name: "Browse past briefings" });
    expect(within(dialog).getAllByRole("button").filter((b) => b.hasAttribute("data-day") && !(b as HTMLButtonElement).disabled)).toEqual([]);
  });
});

describe("demonstration mode", () => {
  it("shows the sample schedules from memory, with no editor, add or run picker", async () => {
    const fake = core([]);
    const { rerenderWith } = open({ demoMode: true });
    await waitFor(() => expect(tabs().map((t) => t.getAttribute("aria-label"))).toEqual(["Morning at 7:30 AM", "Evening at 8:30 PM"]));
    expect(screen.queryByRole("button", { name: "Add another briefing" })).toBeNull();
    expect(screen.queryByRole("button", { name: /^Edit schedule/ })).toBeNull();
    expect(screen.queryByText("Showing")).toBeNull();
    await screen.findByRole("region", { name: "Needs you" });
    expect(screen.queryByText(/^Open in /)).toBeNull();
    expect(fake.calls.filter((c) => c.name !== "list_briefing_schedules")).toEqual([]);
    // Leaving demonstration mode loads the real schedules again.
    await act(async () => rerenderWith({ demoMode: false }));
    await screen.findByRole("heading", { name: "You don't have any briefings yet" });
  });
});
