import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { BriefingView, type BriefingViewProps } from "./BriefingView";
import { coreBackend } from "../screen/backend";
import { releaseGenerationLock, tryAcquireGenerationLock } from "./types";
import { setTransportForTests } from "../../shared/channel";
import { startStandin, type Standin } from "../../../../tests/peers/standin/harness.mjs";
import { standins } from "../../../../tests/peers/standin/standins.mjs";
import { setModelEndpoints } from "../../triage/modelClient/endpoints";
import { clearProviderError, setProviderError } from "../../triage/modelClient/providerErrors";
import { setAttemptWaitForTests } from "../../triage/modelClient/modelClient";
import { defaultModelSettings } from "../../triage/settings/settings";
import { summaryBudget } from "../composition/summary";
import type { BriefingCheckpoint } from "./types";
import { installFakeChannel, rejectWith } from "../../testing/fakeChannel";
import { action, checkpoint, DAY, deferred, HOUR, record, schedule } from "../testing/fixtures";

let errors: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  errors = vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  setTransportForTests(null);
  releaseGenerationLock("s-morning");
});

function renderView(over: Partial<BriefingViewProps> = {}) {
  const props: BriefingViewProps = {
    schedule: schedule(),
    modelSettings: { provider: "anthropic" },
    latest: { status: "loaded", checkpoint: null },
    jump: null,
    editorOpen: false,
    onToggleEditor: vi.fn(),
    aliases: {},
    accounts: [{ id: "acct-1", provider: "icloud", email: "me@icloud.example" }],
    demoMode: false,
    backend: coreBackend,
    onGenerated: vi.fn(),
    onViewStaleCheckpoint: vi.fn(),
    onClearJump: vi.fn(),
    onOpenLink: vi.fn(),
    ...over,
  };
  const view = render(<BriefingView {...props} />);
  return { props, view };
}

const generateButton = () => screen.getByRole("button", { name: "Generate briefing now for Morning at 7:30 AM" });

describe("placeholder states", () => {
  it.each([
    [{ status: "loading" }, true, "Checking…", "Checking whether this has generated before…"],
    [{ status: "error" }, true, "Status unavailable", "Couldn't check whether this has generated before. Generating now shows you what's waiting either way."],
    [{ status: "loaded", checkpoint: null }, true, "No briefing yet", "This briefing hasn't generated yet. Generate one now to see what's waiting, or leave it to run at its scheduled time."],
    [{ status: "loaded", checkpoint: null }, false, "Paused", "This briefing hasn't generated yet. Generate one now to see what's waiting, or leave it to run at its scheduled time."],
  ] as const)("%j enabled=%s", (latest, enabled, title, text) => {
    installFakeChannel();
    const { view } = renderView({ latest, schedule: schedule({ enabled }) });
    expect(screen.getByRole("heading", { name: title })).toBeTruthy();
    expect(screen.getByText(text)).toBeTruthy();
    const picture = view.container.querySelector("img.briefing-picture");
    expect(!!picture).toBe(latest.status === "loaded");
    expect(screen.queryByText("Resume this briefing to generate one now.") !== null).toBe(!enabled);
    expect((generateButton() as HTMLButtonElement).disabled).toBe(!enabled);
  });

  it("does nothing on Generate now while paused", () => {
    const fake = installFakeChannel();
    renderView({ schedule: schedule({ enabled: false }) });
    fireEvent.click(generateButton());
    expect(fake.calls).toEqual([]);
  });
});

describe("a past run", () => {
  it("counts records compacted away and keeps the historical note", async () => {
    const cp = checkpoint({ newRecordIds: ["a", "b", "c"] });
    const fake = installFakeChannel({ get_briefing_records_by_ids: [] });
    renderView({ latest: { status: "loaded", checkpoint: cp } });
    await screen.findByText(/^3 of 3 records from this briefing are no longer available\./);
    expect(fake.callsOf("get_briefing_records_by_ids")).toEqual([{ ids: ["a", "b", "c"] }]);
    expect(screen.getByRole("heading", { name: "All quiet" })).toBeTruthy();
  });

  it("shows open and closed items, preloads bodies and hides the reader for a missing one", async () => {
    const now = Date.now();
    const cp = checkpoint({
      generatedAt: now - 2 * HOUR,
      periodStart: now - DAY,
      newRecordIds: ["n1", "n2", "q1"],
      carriedOverActionIds: ["w1"],
      counts: { newActions: 2, outstandingActions: 1, fyi: 0, filtered: 1, blocked: 0 },
      summary: "A stored model summary.",
    });
    const records = [
      action("n1", { ts: now - 5 * HOUR }),
      action("n2", { ts: now - 4 * HOUR, actionStatus: "completed", resolvedAt: now - HOUR }),
      record("q1", { disposition: "filtered", ts: now - 3 * HOUR }),
      action("w1", { ts: now - 3 * DAY, deadline: "2026-04-31" }),
    ];
    installFakeChannel({
      get_briefing_records_by_ids: records,
      get_briefing_body: ({ id }: Record<string, unknown>) => (id === "n1" ? { id, ts: 0, text: "Body n1", blocks: null } : null),
    });
    renderView({ latest: { status: "loaded", checkpoint: cp } });
    await screen.findByText("A stored model summary.");
    const needs = screen.getByRole("region", { name: "Needs you" });
    expect(within(needs).getByRole("heading").textContent).toBe("Needs you 1");
    expect(within(needs).getByText("Marked done")).toBeTruthy();
    expect(screen.getByText(/^This briefing's counts are what it reported/)).toBeTruthy();
    const waiting = screen.getByRole("region", { name: "Still waiting" });
    expect(within(waiting).getByText(/^Open since .* · 3 days$/)).toBeTruthy();
    expect(within(waiting).queryByText(/^Due /)).toBeNull();
    expect(screen.getByText("1 message never reached you. 1 filtered by your rules, 0 blocked outright.")).toBeTruthy();
    // The waiting item's body is known to be missing; the open new one's is not.
    await waitFor(() => expect(within(waiting).queryByRole("button", { name: "Read the message" })).toBeNull());
    expect(within(needs).getByRole("button", { name: "Read the message" })).toBeTruthy();
  });

  it("offers Try again after a failed load and loads the same run again", async () => {
    const cp = checkpoint({ newRecordIds: ["a"] });
    const fake = installFakeChannel({ get_briefing_records_by_ids: rejectWith("disk") });
    renderView({ latest: { status: "loaded", checkpoint: cp } });
    await screen.findByText("Couldn't load this briefing. Try again.");
    fake.answers.set("get_briefing_records_by_ids", [action("a")]);
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await screen.findByText("Do a");
    expect(errors).toHaveBeenCalledWith("Failed to load a past briefing:", "disk");
  });

  it("an earlier occurrence is stale: it offers that run and generating", async () => {
    const cp = checkpoint({ occurrenceKey: "2000-01-01T07:30", generatedAt: new Date(2026, 2, 4, 7, 31).getTime() });
    installFakeChannel({ get_briefing_records_by_ids: [] });
    const { props } = renderView({ latest: { status: "loaded", checkpoint: cp } });
    await screen.findByText(/^Nothing has generated for this run yet/);
    fireEvent.click(screen.getByRole("button", { name: "View Mar 4, 7:31 AM's briefing" }));
    expect(props.onViewStaleCheckpoint).toHaveBeenCalledWith(cp);
  });

  it("a jump shows Back to today", async () => {
    installFakeChannel({ get_briefing_records_by_ids: [] });
    const { props } = renderView({ jump: checkpoint({ newRecordIds: [] }) });
    fireEvent.click(await screen.findByRole("button", { name: "Back to today" }));
    expect(props.onClearJump).toHaveBeenCalled();
  });
});

describe("what a briefing covers", () => {
  const live = { id: "acct-1", provider: "icloud" as const, email: "me@icloud.example", mode: "live" };
  const learning = { id: "acct-2", provider: "gmail" as const, email: "new@gmail.example", mode: "learning" };
  const off = { id: "acct-3", provider: "outlook" as const, email: "old@outlook.example", mode: "live", enabled: false };
  const note = () => document.querySelector(".briefing__coverage")?.textContent ?? null;

  it.each([
    ["every account live", [live], "All quiet", /genuinely quiet period/, null],
    [
      "only a learning account",
      [learning],
      "Nothing briefed yet",
      /^There is nothing to report, and that isn't a quiet period: no mail was briefed at all\.$/,
      "Not in this briefing yet: new@gmail.example is in Learning Mode, so Tandrel only previews its mail and leaves it out of briefings until you switch it to Live.",
    ],
    [
      "a live, a learning and a turned-off account",
      [live, learning, off],
      "All quiet in the briefed accounts",
      /^Nothing in the accounts this briefing covers needed your attention/,
      "Not in this briefing yet: new@gmail.example is in Learning Mode, so Tandrel only previews its mail and leaves it out of briefings until you switch it to Live; old@outlook.example is turned off, so its mail isn't checked.",
    ],
  ])("an empty briefing with %s", async (_, accounts, title, paragraph, coverage) => {
    installFakeChannel({ get_briefing_records_by_ids: [] });
    renderView({ latest: { status: "loaded", checkpoint: checkpoint({ newRecordIds: [] }) }, accounts });
    const heading = await screen.findByRole("heading", { name: title });
    expect(heading.nextElementSibling?.textContent).toMatch(paragraph);
    expect(note()).toBe(coverage);
    // Each thing is said once, the live region apart.
    const seen = Array.from(document.querySelectorAll("article p, article h3")).map((p) => p.textContent ?? "");
    expect(new Set(seen).size).toBe(seen.length);
    expect(seen.join(" ").match(/None of your accounts/g)?.length ?? 0).toBe(accounts.some((a) => a.mode === "live") ? 0 : 1);
    if (coverage) {
      expect(document.body.textContent).not.toMatch(/genuinely quiet|Nothing needed you in this window/);
      expect(document.querySelector(".visually-hidden[aria-live]")?.textContent).toBe(heading.nextElementSibling?.textContent);
    }
  });

  it("a briefing with only quiet handling says which accounts it left out instead of that nothing needs you", async () => {
    installFakeChannel({ get_briefing_records_by_ids: [record("q1", { disposition: "filtered" })], get_briefing_body: null });
    renderView({
      latest: { status: "loaded", checkpoint: checkpoint({ newRecordIds: ["q1"], counts: { newActions: 0, outstandingActions: 0, fyi: 0, filtered: 1, blocked: 0 } }) },
      accounts: [live, learning],
    });
    await screen.findByText("Nothing in the accounts this briefing covers needs you or is still waiting right now.");
    expect(screen.queryByText("Nothing needs you or is still waiting right now.")).toBeNull();
    expect(note()).toMatch(/^Not in this briefing yet: new@gmail\.example is in Learning Mode/);
  });

  it.each([
    [
      "made while the account was in Learning Mode, now Live",
      { briefedAccounts: [], learningAccounts: ["new@gmail.example"], offAccounts: [] },
      { ...learning, mode: "live" },
      "Nothing briefed yet",
      /^Not in this briefing yet: new@gmail\.example is in Learning Mode/,
    ],
    [
      "made while the account was Live, now in Learning Mode",
      { briefedAccounts: ["new@gmail.example"], learningAccounts: [], offAccounts: [] },
      learning,
      "All quiet",
      null,
    ],
  ])("a briefing %s says what it covered then", async (_, then, now, title, coverage) => {
    installFakeChannel({ get_briefing_records_by_ids: [] });
    renderView({ latest: { status: "loaded", checkpoint: checkpoint({ newRecordIds: [], ...then }) }, accounts: [now] });
    await screen.findByRole("heading", { name: title });
    if (coverage) expect(note()).toMatch(coverage);
    else expect(note()).toBeNull();
  });

  it("the demo's briefing names no real account", async () => {
    installFakeChannel({ get_briefing_records_by_ids: [] });
    renderView({ latest: { status: "loaded", checkpoint: checkpoint({ newRecordIds: [] }) }, accounts: [learning], demoMode: true });
    await screen.findByRole("heading", { name: "All quiet" });
    expect(note()).toBeNull();
  });
});

describe("a briefing made while the model could not read mail", () => {
  afterEach(() => clearProviderError());
  const modelNote = () => document.querySelector(".briefing__model-problem")?.textContent ?? null;

  it.each([
    ["unreachable", "Made while the model couldn't be reached: Tandrel couldn't read new mail, so what needs you may be missing from this briefing."],
    ["invalid_key", "Made while the model's API key was refused: Tandrel couldn't read new mail, so what needs you may be missing from this briefing."],
    ["budget_exhausted", "Made while the hourly model budget was used up: Tandrel couldn't read new mail, so what needs you may be missing from this briefing."],
  ])("a past run made while the model was %s says so and never calls the period quiet", async (kind, text) => {
    installFakeChannel({ get_briefing_records_by_ids: [] });
    renderView({ latest: { status: "loaded", checkpoint: checkpoint({ newRecordIds: [], modelProblem: kind }) } });
    await screen.findByRole("heading", { name: "Nothing to show yet" });
    expect(modelNote()).toBe(text);
    expect(document.querySelector(".briefing__summary")?.textContent).toBe("Nothing in this briefing needs you yet.");
    expect(document.body.textContent).not.toMatch(/All quiet|genuinely quiet|Nothing needed you/);
    expect(document.body.textContent).toContain("That isn't a quiet period.");
  });

  it("Generate now while the model cannot be reached stores why with the run and says so", async () => {
    const fake = installFakeChannel({
      latest_briefing_checkpoint: null,
      query_briefing_records: [],
      list_open_briefing_actions: [],
      record_briefing_checkpoint: null,
    });
    setProviderError("ollama", "unreachable", "connection refused");
    renderView();
    fireEvent.click(generateButton());
    await screen.findByRole("heading", { name: "Nothing to show yet" });
    expect(modelNote()).toMatch(/^Made while the model couldn't be reached/);
    expect(fake.callsOf("record_briefing_checkpoint")[0].checkpoint).toMatchObject({ modelProblem: "unreachable" });
  });

  it("a run made while the model answered says nothing of it", async () => {
    installFakeChannel({ get_briefing_records_by_ids: [] });
    renderView({ latest: { status: "loaded", checkpoint: checkpoint({ newRecordIds: [] }) } });
    await screen.findByRole("heading", { name: "All quiet" });
    expect(modelNote()).toBeNull();
  });
});

describe("closing items", () => {
  const cp = checkpoint({ newRecordIds: ["only"] });

  it("marking the only item done keeps its row, zeroes the count, and Undo reopens it", async () => {
    const fake = installFakeChannel({
      get_briefing_records_by_ids: [action("only", { actionSummary: "Pay the invoice", from: "Ada <ada@example.com>" })],
      get_briefing_body: null,
      resolve_briefing_action: true,
      reopen_briefing_action: true,
    });
    renderView({ latest: { status: "loaded", checkpoint: cp } });
    fireEvent.click(await screen.findByRole("button", { name: 'Mark "Pay the invoice" from Ada as done' }));
    await screen.findByText("Nothing needs you or is still waiting right now.");
    expect(screen.getByRole("region", { name: "Needs you" }).querySelector("h3")?.textContent).toBe("Needs you 0");
    expect(fake.callsOf("resolve_briefing_action")[0].id).toBe("only");
    fireEvent.click(screen.getByRole("button", { name: 'Undo marking "Pay the invoice" from Ada as done' }));
    await screen.findByRole("button", { name: "Dismiss" });
    expect(fake.callsOf("reopen_briefing_action")).toEqual([{ id: "only" }]);
  });

  it.each([
    ["Mark done", "resolve_briefing_action", false, "Couldn't mark this as done. Try again."],
    ["Dismiss", "dismiss_briefing_action", rejectWith("gone"), "Couldn't dismiss this. Try again."],
  ])("%s answered %s shows the item's error", async (button, command, answer, text) => {
    installFakeChannel({ get_briefing_records_by_ids: [action("only")], get_briefing_body: null, [command]: answer });
    renderView({ latest: { status: "loaded", checkpoint: cp } });
    fireEvent.click(await screen.findByRole("button", { name: button }));
    await screen.findByText(text);
    expect(screen.getByRole("button", { name: "Dismiss" })).toBeTruthy();
  });

  it("a failed undo says so and keeps the closed row", async () => {
    installFakeChannel({
      get_briefing_records_by_ids: [action("only")],
      get_briefing_body: null,
      dismiss_briefing_action: true,
      reopen_briefing_action: false,
    });
    renderView({ latest: { status: "loaded", checkpoint: cp } });
    fireEvent.click(await screen.findByRole("button", { name: "Dismiss" }));
    fireEvent.click(await screen.findByRole("button", { name: /^Undo marking .* as dismissed$/ }));
    await screen.findByText("Couldn't undo that. It may have been changed in another window.");
    expect(screen.getByText("Dismissed")).toBeTruthy();
  });
});

describe("where the focus goes when an item closes", () => {
  const checks = () =>
    Array.from(document.querySelectorAll<HTMLElement>(".briefing-item:not(.briefing-item--closed) .briefing-item__check"));
  const headlines = () => Array.from(document.querySelectorAll(".briefing-item .briefing-item__headline")).map((h) => h.textContent);

  it.each([
    ["Dismiss on the first of three", "next", 0, "Dismiss", 'Mark "Do b" from Sender b as done'],
    ["Dismiss on the middle one", "next", 1, "Dismiss", 'Mark "Do c" from Sender c as done'],
    ["Dismiss on the last one", "previous", 2, "Dismiss", 'Mark "Do b" from Sender b as done'],
    ["Mark done on the last one", "previous", 2, "Mark done", 'Mark "Do b" from Sender b as done'],
    ["the round check on the first one", "next", 0, "check", 'Mark "Do b" from Sender b as done'],
  ])("%s goes to the %s item", async (_name, _where, index, press, expected) => {
    installFakeChannel({
      get_briefing_records_by_ids: ["a", "b", "c"].map((id, i) => action(id, { ts: Date.now() - (3 - i) * HOUR })),
      get_briefing_body: null,
      dismiss_briefing_action: true,
      resolve_briefing_action: true,
    });
    renderView({ latest: { status: "loaded", checkpoint: checkpoint({ newRecordIds: ["a", "b", "c"] }) } });
    await screen.findAllByRole("button", { name: "Dismiss" });
    expect(headlines()).toEqual(["Do a", "Do b", "Do c"]);
    const row = checks()[index].closest<HTMLElement>(".briefing-item")!;
    const control = press === "check" ? checks()[index] : within(row).getByRole("button", { name: press });
    control.focus();
    fireEvent.click(control);
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("button", { name: expected })));
  });

  it("skips an item already closed, goes to the list's heading when none is open, and Undo takes the focus back", async () => {
    installFakeChannel({
      get_briefing_records_by_ids: [action("a", { ts: Date.now() - 2 * HOUR }), action("b", { ts: Date.now() - HOUR })],
      get_briefing_body: null,
      dismiss_briefing_action: true,
      reopen_briefing_action: true,
    });
    renderView({ latest: { status: "loaded", checkpoint: checkpoint({ newRecordIds: ["a", "b"] }) } });
    const [first] = await screen.findAllByRole("button", { name: "Dismiss" });
    first.focus();
    fireEvent.click(first);
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("button", { name: 'Mark "Do b" from Sender b as done' })));
    const last = screen.getByRole("button", { name: "Dismiss" });
    last.focus();
    fireEvent.click(last);
    const heading = within(screen.getByRole("region", { name: "Needs you" })).getByRole("heading");
    await waitFor(() => expect(document.activeElement).toBe(heading));
    const undo = screen.getByRole("button", { name: 'Undo marking "Do b" from Sender b as dismissed' });
    undo.focus();
    fireEvent.click(undo);
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("button", { name: 'Mark "Do b" from Sender b as done' })));
  });

  it("a failed Dismiss leaves the focus on its button", async () => {
    installFakeChannel({ get_briefing_records_by_ids: [action("a")], get_briefing_body: null, dismiss_briefing_action: false });
    renderView({ latest: { status: "loaded", checkpoint: checkpoint({ newRecordIds: ["a"] }) } });
    const dismiss = await screen.findByRole("button", { name: "Dismiss" });
    dismiss.focus();
    fireEvent.click(dismiss);
    await screen.findByText("Couldn't dismiss this. Try again.");
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Dismiss" }));
  });
});

describe("Generate now", () => {
  let model: Standin;
  beforeAll(async () => {
    model = await startStandin(standins.model());
    setModelEndpoints({ anthropic: model.origin, openai: model.origin, ollama: model.origin });
    setAttemptWaitForTests(async (_ms, signal) => !signal.aborted);
  });
  afterAll(async () => {
    setAttemptWaitForTests(null);
    await model.close();
  });
  beforeEach(() => {
    model.reset();
    summaryBudget.reset();
  });
  const openai = { ...defaultModelSettings, provider: "openai", model: "gpt-4o-mini", apiKey: "k" };

  // The generation's own commands; `period` answers the enrichment's second query.
  function generationChannel(records: unknown[], period?: Promise<unknown>) {
    let queries = 0;
    return installFakeChannel({
      latest_briefing_checkpoint: null,
      query_briefing_records: () => (queries++ === 0 || !period ? records : period),
      list_open_briefing_actions: [],
      record_briefing_checkpoint: null,
      set_briefing_checkpoint_summary: true,
    });
  }

  it("refuses while the scheduler holds the schedule", () => {
    const fake = installFakeChannel();
    renderView();
    expect(tryAcquireGenerationLock("s-morning")).toBe(true);
    fireEvent.click(generateButton());
    expect(screen.getByText("This briefing is already generating in the background. Try again in a moment.")).toBeTruthy();
    expect(fake.calls).toEqual([]);
  });

  it("stores the slot's checkpoint, shows the model's summary and stays generating until the records arrive", async () => {
    const now = Date.now();
    const period = deferred<unknown>();
    const fake = generationChannel([action("g1", { ts: now - HOUR, actionSummary: "Reply to Ada", from: "Ada <ada@example.com>" })], period.promise);
    model.setState({ answer: JSON.stringify({ summary: "Ada is waiting on you." }) });
    model.fault({ path: "/v1/chat/completions", hold: "summary" });
    const { props } = renderView({ modelSettings: openai });
    fireEvent.click(generateButton());
    await screen.findByText("Reply to Ada");
    expect(screen.getByText(/^Summarizing/)).toBeTruthy();
    expect(props.onGenerated).toHaveBeenCalledTimes(1);
    const [{ checkpoint: stored }] = fake.callsOf("record_briefing_checkpoint") as { checkpoint: BriefingCheckpoint }[];
    expect(stored).toMatchObject({ scheduleId: "s-morning", newRecordIds: ["g1"], schemaVersion: 1 });
    expect(stored.occurrenceKey).toMatch(/^\d{4}-\d{2}-\d{2}T07:30$/);
    expect(generateButton().textContent).toBe("Generating…");
    expect(tryAcquireGenerationLock("s-morning")).toBe(false);

    await waitFor(() => expect(model.requests.filter((r) => r.method === "POST")).toHaveLength(1));
    expect(model.requests.find((r) => r.method === "POST")!.json.messages[0].content).toContain("1. [NEW] Ada <ada@example.com>: Reply to Ada");
    model.release("summary");
    await screen.findByText("Ada is waiting on you.");
    await waitFor(() => expect(fake.callsOf("set_briefing_checkpoint_summary")).toEqual([{ id: stored.id, summary: "Ada is waiting on you." }]));
    await waitFor(() => expect(props.onGenerated).toHaveBeenCalledTimes(2));
    period.resolve([]);
    await waitFor(() => expect(generateButton().textContent).toBe("Generate now"));
    expect(tryAcquireGenerationLock("s-morning")).toBe(true);
    // A manual briefing leaves the tray alone.
    expect(fake.calls.filter((c) => c.name.includes("tray"))).toEqual([]);
  });

  it("asks no summary without a model key, nor for a briefing with nothing to act on", async () => {
    const now = Date.now();
    generationChannel([action("g1", { ts: now - HOUR })]);
    renderView({ modelSettings: { ...openai, apiKey: "" } });
    fireEvent.click(generateButton());
    await screen.findByText("One thing needs you. Tandrel didn't filter or block anything.");
    cleanup();
    releaseGenerationLock("s-morning");
    generationChannel([record("q1", { ts: now - HOUR, disposition: "filtered" })]);
    renderView({ modelSettings: openai });
    fireEvent.click(generateButton());
    await screen.findByText("Tandrel handled 1 message without asking.");
    expect(screen.queryByText(/^Summarizing/)).toBeNull();
    expect(model.requests.filter((r) => r.method === "POST")).toEqual([]);
  });

  it("a failed generation says so and releases the lock", async () => {
    installFakeChannel({ latest_briefing_checkpoint: rejectWith("no records") });
    renderView();
    fireEvent.click(generateButton());
    await screen.findByText("Couldn't generate a briefing right now. Try again.");
    expect(tryAcquireGenerationLock("s-morning")).toBe(true);
    expect(errors).toHaveBeenCalledWith("Failed to generate briefing:", "no records");
  });

  it("a history answer that lands after a generation is dropped", async () => {
    const late = deferred<unknown>();
    const now = Date.now();
    const fake = generationChannel([action("fresh", { ts: now - HOUR })]);
    fake.answers.set("get_briefing_records_by_ids", () => late.promise);
    renderView({ latest: { status: "loaded", checkpoint: checkpoint({ newRecordIds: ["old"] }) } });
    fireEvent.click(generateButton());
    await screen.findByText("Do fresh");
    late.resolve([action("old")]);
    await new Promise((r) => setTimeout(r, 20));
    expect(screen.queryByText("Do old")).toBeNull();
  });
});

describe("reader and explanation", () => {
  const cp = checkpoint({ newRecordIds: ["r1"] });

  it("reads the stored blocks when fetched on opening, and retries a failure", async () => {
    let bodyAnswer: unknown = rejectWith("locked");
    const fake = installFakeChannel({
      get_briefing_records_by_ids: [action("r1", { subject: "Lease renewal" })],
      get_briefing_body: () => (typeof bodyAnswer === "function" ? (bodyAnswer as () => unknown)() : bodyAnswer),
    });
    renderView({ latest: { status: "loaded", checkpoint: cp } });
    fireEvent.click(await screen.findByRole("button", { name: "Read the message" }));
    const dialog = await screen.findByRole("dialog", { name: "Lease renewal" });
    await within(dialog).findByText("Couldn't read the stored message text. Try again.");
    const blocks = [
      { kind: "heading", level: 1, children: [{ kind: "text", text: "Renewal terms" }] },
      { kind: "paragraph", children: [{ kind: "link", text: "the form", href: "javascript:alert(1)" }, { kind: "text", text: " or mail office@lease.example" }] },
    ];
    bodyAnswer = { id: "r1", ts: 0, text: "Hello", blocks: JSON.stringify(blocks) };
    fireEvent.click(within(dialog).getByRole("button", { name: "Try again" }));
    expect((await within(dialog).findByRole("heading", { name: "Renewal terms" })).getAttribute("aria-level")).toBe("1");
    expect(within(dialog).queryByText("Hello")).toBeNull();
    // A link the reader would not open is dropped to text; an address becomes mail.
    expect(within(dialog).queryByRole("link", { name: "the form" })).toBeNull();
    expect(within(dialog).getByRole("link", { name: "office@lease.example" }).getAttribute("href")).toBe("mailto:office@lease.example");
    expect(within(dialog).getByText(/^From Sender r1 · /)).toBeTruthy();
    // The preload failed quietly, the reader asked again, then once more on Try again.
    expect(fake.callsOf("get_briefing_body").length).toBe(3);
  });

  it("shows a preloaded body as linked plain text, its blocks left for a later read", async () => {
    installFakeChannel({
      get_briefing_records_by_ids: [action("r1", { subject: "Lease renewal" })],
      get_briefing_body: { id: "r1", ts: 0, text: "Sign at https://lease.example/sign. Thanks", blocks: '[{"kind":"rule"}]' },
    });
    const { props } = renderView({ latest: { status: "loaded", checkpoint: cp } });
    const read = await screen.findByRole("button", { name: "Read the message" });
    await new Promise((r) => setTimeout(r, 20));
    fireEvent.click(read);
    const dialog = await screen.findByRole("dialog", { name: "Lease renewal" });
    const link = within(dialog).getByRole("link", { name: "https://lease.example/sign" });
    expect(link.getAttribute("rel")).toContain("noreferrer");
    expect(dialog.querySelector("hr")).toBeNull();
    fireEvent.click(link);
    expect(props.onOpenLink).toHaveBeenCalledWith("https://lease.example/sign");
  });

  it("explains with the full record, the account's alias and the provider's link", async () => {
    installFakeChannel({
      get_briefing_records_by_ids: [
        action("r1", { evidence: "  Matched invoices  ", actionEvidence: "Asks for payment", confidence: 87.6, uid: 42, category: "personal", deadline: "2026-02-30" }),
      ],
      get_briefing_body: null,
    });
    const { props } = renderView({ latest: { status: "loaded", checkpoint: cp }, aliases: { "acct-1": "me@icloud.example" } });
    fireEvent.click(await screen.findByRole("button", { name: "Why is this here?" }));
    const dialog = await screen.findByRole("dialog", { name: "Why is this here?" });
    expect(within(dialog).getByText("Matched invoices")).toBeTruthy();
    expect(within(dialog).getByText("Matched invoices").nextElementSibling?.textContent).toBe(
      "This is the step of Tandrel's own rule trace that settled what happened to this message.",
    );
    expect(within(dialog).getByText("Asks for payment")).toBeTruthy();
    expect(within(dialog).getByText("88%")).toBeTruthy();
    expect(within(dialog).getByText("2026-02-30")).toBeTruthy();
    expect(within(dialog).getByText("IMAP UID 42 (validity unknown)")).toBeTruthy();
    expect(within(dialog).getByText("Account: me@icloud.example")).toBeTruthy();
    expect(within(dialog).queryByText(/Some detail about this message is no longer available/)).toBeNull();
    fireEvent.click(within(dialog).getByText("Open in iCloud Mail"));
    expect(props.onOpenLink).toHaveBeenCalledWith("https://www.icloud.com/mail/");
  });

  it.each([
    ["gmail without a known address", { provider: "gmail", email: "" }, "<r1@mail.example>"],
    ["outlook without a Message-ID", { provider: "outlook", email: "me@example.com" }, ""],
  ] as const)("no link for %s", async (_, account, messageId) => {
    installFakeChannel({ get_briefing_records_by_ids: [action("r1", { messageId })], get_briefing_body: null });
    renderView({ latest: { status: "loaded", checkpoint: cp }, accounts: [{ id: "acct-1", ...account }], aliases: { "acct-1": "  " } });
    await screen.findByText("Do r1");
    expect(screen.queryByText(/^Open in /)).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Why is this here?" }));
    const dialog = await screen.findByRole("dialog", { name: "Why is this here?" });
    expect(within(dialog).getByText(/^Tandrel couldn't build a link to open this message from here\./)).toBeTruthy();
    expect(within(dialog).getByText("Account: acct-1")).toBeTruthy();
  });

  it("a Gmail account's item never opens in another service", async () => {
    installFakeChannel({ get_briefing_records_by_ids: [action("r1")], get_briefing_body: null });
    const { props } = renderView({
      latest: { status: "loaded", checkpoint: cp },
      accounts: [{ id: "acct-1", provider: "gmail", email: "me@gmail.example" }],
    });
    fireEvent.click(await screen.findByText("Open in Gmail"));
    const url = new URL(vi.mocked(props.onOpenLink).mock.calls[0][0]);
    expect(url.searchParams.get("authuser")).toBe("me@gmail.example");
    expect(screen.queryByText("Open in Outlook")).toBeNull();
    expect(screen.queryByText("Open in iCloud Mail")).toBeNull();
  });
});
