import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { BriefingView, type BriefingViewProps } from "./BriefingView";
import { coreBackend } from "../screen/backend";
import {
  composeBriefing,
  defaultBriefingDeps,
  releaseGenerationLock,
  tryAcquireGenerationLock,
  type BriefingBodyProps,
  type BriefingDeps,
} from "./types";
import { setTransportForTests } from "../../shared/channel";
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

function BodyProbe({ text, blocks }: BriefingBodyProps) {
  return <div data-testid="body">{`${text}|${blocks ?? "no blocks"}`}</div>;
}

function renderView(over: Partial<BriefingViewProps> = {}, depsOver: Partial<BriefingDeps> = {}) {
  const deps: BriefingDeps = {
    ...defaultBriefingDeps,
    generateBriefing: vi.fn(),
    summarizeBriefing: vi.fn(async () => null),
    BriefingBody: BodyProbe,
    ...depsOver,
  };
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
    backend: coreBackend(deps),
    deps,
    onGenerated: vi.fn(),
    onViewStaleCheckpoint: vi.fn(),
    onClearJump: vi.fn(),
    onOpenLink: vi.fn(),
    ...over,
  };
  const view = render(<BriefingView {...props} />);
  return { props, deps, view };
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
    installFakeChannel();
    const { deps } = renderView({ schedule: schedule({ enabled: false }) });
    fireEvent.click(generateButton());
    expect(deps.generateBriefing).not.toHaveBeenCalled();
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

describe("Generate now", () => {
  it("refuses while the scheduler holds the schedule", () => {
    installFakeChannel();
    const { deps } = renderView();
    expect(tryAcquireGenerationLock("s-morning")).toBe(true);
    fireEvent.click(generateButton());
    expect(screen.getByText("This briefing is already generating in the background. Try again in a moment.")).toBeTruthy();
    expect(deps.generateBriefing).not.toHaveBeenCalled();
  });

  it("shows the new briefing, stores the summary and stays generating until the records arrive", async () => {
    const now = Date.now();
    const items = [action("g1", { ts: now - HOUR, actionSummary: "Reply to Ada", from: "Ada <ada@example.com>" })];
    const composed = { ...composeBriefing("s-morning", now - DAY, now, items), checkpointId: "cp-new" };
    const period = deferred<unknown>();
    const fake = installFakeChannel({
      query_briefing_records: () => period.promise,
      list_open_briefing_actions: [],
      set_briefing_checkpoint_summary: true,
    });
    const summary = deferred<string | null>();
    const { deps, props } = renderView(
      {},
      { generateBriefing: vi.fn(async () => composed), summarizeBriefing: vi.fn(() => summary.promise) },
    );
    fireEvent.click(generateButton());
    await screen.findByText("Reply to Ada");
    expect(screen.getByText(/^Summarizing/)).toBeTruthy();
    expect(props.onGenerated).toHaveBeenCalledTimes(1);
    const [, , key] = vi.mocked(deps.generateBriefing).mock.calls[0];
    expect(key).toMatch(/^\d{4}-\d{2}-\d{2}T07:30$/);
    expect(vi.mocked(deps.summarizeBriefing).mock.calls[0][0]).toMatchObject({
      scheduleId: "s-morning",
      items: [{ from: "Ada <ada@example.com>", actionSummary: "Reply to Ada" }],
    });
    expect(generateButton().textContent).toBe("Generating…");
    expect(tryAcquireGenerationLock("s-morning")).toBe(false);

    summary.resolve("Ada is waiting on you.");
    await screen.findByText("Ada is waiting on you.");
    await waitFor(() => expect(fake.callsOf("set_briefing_checkpoint_summary")).toEqual([{ id: "cp-new", summary: "Ada is waiting on you." }]));
    await waitFor(() => expect(props.onGenerated).toHaveBeenCalledTimes(2));
    period.resolve([]);
    await waitFor(() => expect(generateButton().textContent).toBe("Generate now"));
    expect(tryAcquireGenerationLock("s-morning")).toBe(true);
  });

  it("a failed generation says so and releases the lock", async () => {
    installFakeChannel();
    renderView({}, { generateBriefing: vi.fn(async () => Promise.reject("no records")) });
    fireEvent.click(generateButton());
    await screen.findByText("Couldn't generate a briefing right now. Try again.");
    expect(tryAcquireGenerationLock("s-morning")).toBe(true);
    expect(errors).toHaveBeenCalledWith("Failed to generate briefing:", "no records");
  });

  it("a history answer that lands after a generation is dropped", async () => {
    const late = deferred<unknown>();
    installFakeChannel({ get_briefing_records_by_ids: () => late.promise, query_briefing_records: [], list_open_briefing_actions: [] });
    const now = Date.now();
    const composed = { ...composeBriefing("s-morning", now - DAY, now, [action("fresh", { ts: now - HOUR })]), checkpointId: "x" };
    renderView({ latest: { status: "loaded", checkpoint: checkpoint({ newRecordIds: ["old"] }) } }, { generateBriefing: vi.fn(async () => composed) });
    fireEvent.click(generateButton());
    await screen.findByText("Do fresh");
    late.resolve([action("old")]);
    await new Promise((r) => setTimeout(r, 20));
    expect(screen.queryByText("Do old")).toBeNull();
  });
});

describe("reader and explanation", () => {
  const cp = checkpoint({ newRecordIds: ["r1"] });

  it("reads the stored text, with blocks when fetched on opening, and retries a failure", async () => {
    let bodyAnswer: unknown = rejectWith("locked");
    const fake = installFakeChannel({
      get_briefing_records_by_ids: [action("r1", { subject: "Lease renewal" })],
      get_briefing_body: () => (typeof bodyAnswer === "function" ? (bodyAnswer as () => unknown)() : bodyAnswer),
    });
    renderView({ latest: { status: "loaded", checkpoint: cp } });
    fireEvent.click(await screen.findByRole("button", { name: "Read the message" }));
    const dialog = await screen.findByRole("dialog", { name: "Lease renewal" });
    await within(dialog).findByText("Couldn't read the stored message text. Try again.");
    bodyAnswer = { id: "r1", ts: 0, text: "Hello", blocks: "[{\"type\":\"paragraph\"}]" };
    fireEvent.click(within(dialog).getByRole("button", { name: "Try again" }));
    expect((await within(dialog).findByTestId("body")).textContent).toBe('Hello|[{"type":"paragraph"}]');
    expect(within(dialog).getByText(/^From Sender r1 · /)).toBeTruthy();
    // The preload failed quietly, the reader asked again, then once more on Try again.
    expect(fake.callsOf("get_briefing_body").length).toBe(3);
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
    expect(within(dialog).getByText("Asks for payment")).toBeTruthy();
    expect(within(dialog).getByText("88%")).toBeTruthy();
    expect(within(dialog).getByText("2026-02-30")).toBeTruthy();
    expect(within(dialog).getByText("IMAP UID 42 (validity unknown)")).toBeTruthy();
    expect(within(dialog).getByText("Account: me@icloud.example")).toBeTruthy();
    expect(within(dialog).queryByText(/Some detail about this message is no longer available/)).toBeNull();
    fireEvent.click(within(dialog).getByText("Open in Apple Mail"));
    expect(props.onOpenLink).toHaveBeenCalledWith("message:%3Cr1%40mail.example%3E");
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
    expect(screen.queryByText("Open in Apple Mail")).toBeNull();
  });
});
