import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { InboxCleanerScreen, type InboxCleanerScreenProps } from "./InboxCleanerScreen";
import { installFakeChannel } from "../../testing/fakeChannel";
import { setTransportForTests } from "../../shared/channel";
import type { Decision } from "../../triage/decision/decideMessage";
import { defaultInterfaceSettings, defaultModelSettings } from "../../triage/settings/settings";
import type { InboxMessage } from "../inboxScan/scannedMessage";
import type { AutoUnsubscribeArgs, CleanerCommands, MailActionArgs } from "./commands";
import type { ActivityItem } from "../../triage/pipeline/activity";

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  setTransportForTests(null);
});

const rule = { id: "newsletter", category: "newsletter", label: "Newsletter", threshold: 80, action: "archive", enabled: true };
const matched: Decision = {
  route: "evaluated",
  classification: { category: "newsletter", confidence: 95, reasoning: "A weekly digest", status: "ok" },
  resolution: { activeRule: rule, matchedRuleId: "newsletter", activityAction: "archived", ruleAction: "archive" },
  shouldUnsubscribe: false,
  plannedActions: [],
  trace: { from: "", subject: "", finalAction: "archive", steps: [] },
};
const unmatched = (status: "ok" | "timed_out" = "ok"): Decision => ({
  ...matched,
  classification: { category: "personal", confidence: 30, reasoning: "A friend", status },
  resolution: null,
  trace: { from: "", subject: "", finalAction: "allowed", steps: [] },
});

let seq = 0;
const message = (from: string, fields: Partial<InboxMessage> = {}): InboxMessage => ({
  accountId: "a",
  seq: ++seq,
  uid: seq,
  messageId: `<c${seq}@x.example>`,
  isRead: true,
  from,
  to: "me@home.example",
  subject: `Subject ${seq}`,
  body: "",
  ...fields,
});

function setup(messages: InboxMessage[], decideFor: (m: { from: string }) => Decision, extra: Partial<InboxCleanerScreenProps> = {}) {
  installFakeChannel({ fetch_inbox_messages: messages });
  const calls: string[] = [];
  const commands: CleanerCommands = {
    applyMailAction: vi.fn(async (a: MailActionArgs) => void calls.push(`mail:${a.action}:${a.seq}`)),
    autoUnsubscribe: vi.fn(async (a: AutoUnsubscribeArgs) => {
      calls.push(`unsubscribe:${a.seq}`);
      return { success: true, finalAction: "unsubscribed" as const, selectedUrl: a.unsubscribeLinks[0], reason: null };
    }),
  };
  const activity: ActivityItem[] = [];
  const onSaveUnsubscribeProtection = vi.fn();
  const props: InboxCleanerScreenProps = {
    accounts: [{ id: "a", provider: "gmail", email: "me@home.example", status: "connected", autoUnsubscribeEnabled: true }],
    modelSettings: { ...defaultModelSettings, apiKey: "sk-test" },
    settings: { ...defaultInterfaceSettings, postUnsubscribeAction: null },
    rules: [rule],
    customRules: [],
    allowlist: [],
    blockedSenders: [],
    unsubscribeProtection: [],
    onSaveUnsubscribeProtection,
    unsubscribedSenders: new Set(),
    addActivityItems: (items) => activity.push(...items),
    isActive: true,
    commands,
    decide: async (input) => decideFor(input),
    ...extra,
  };
  const view = render(<InboxCleanerScreen {...props} />);
  return { ...view, props, calls, activity, commands, onSaveUnsubscribeProtection };
}

const scanInbox = async () => {
  fireEvent.click(screen.getByRole("button", { name: "Scan Inbox" }));
};

describe("Inbox Cleaner screen", () => {
  it.each([
    ["no model key", { modelSettings: { ...defaultModelSettings, apiKey: " " } }, "Go back and configure an AI model to use Inbox Cleaner."],
    ["no rule enabled", { rules: [{ ...rule, enabled: false }] }, "Go back and enable at least one rule to use Inbox Cleaner."],
  ])("shows only the notice with %s", (_name, extra, notice) => {
    setup([], () => matched, extra as Partial<InboxCleanerScreenProps>);
    expect(screen.getByRole("status").textContent).toBe(notice);
    expect(screen.queryByRole("button", { name: "Scan Inbox" })).toBeNull();
  });

  it("scans, shows one card per List-Id, and cleans: mail actions first, one unsubscribe per list", async () => {
    const list = Array.from({ length: 10 }, () =>
      message("Digest <digest@paper.example>", { listId: "<weekly.paper.example>", unsubscribeLinks: ["https://paper.example/u"] }),
    );
    const friend = message("Ann <ann@friends.example>");
    const { calls, activity } = setup([...list, friend], (m) => (m.from.includes("ann@") ? unmatched() : matched));
    await scanInbox();
    await screen.findByText("Matched messages");
    expect(screen.getByRole("region", { name: "Matched messages" }).querySelectorAll(".scan-card")).toHaveLength(1);
    expect(screen.getByRole("region", { name: "Non-matching messages" }).textContent).toContain("Ann <ann@friends.example>");
    const clean = screen.getByRole("button", { name: "Clean 1 unsub" });
    await act(async () => fireEvent.click(clean));
    await screen.findByText("✓ Inbox cleaned");
    // The other nine messages of the list are archived before the single
    // unsubscribe, whose message then gets its rule's action.
    expect(calls.slice(0, 9).every((c) => c.startsWith("mail:archive"))).toBe(true);
    expect(calls.slice(9)).toEqual([`unsubscribe:${list[0].seq}`, `mail:archive:${list[0].seq}`]);
    expect(activity.filter((i) => i.action === "unsubscribed")).toHaveLength(1);
    expect(screen.getByText("1 sender unsubscribed")).toBeTruthy();
    expect(screen.queryByText(/did not go through/)).toBeNull();
    expect(localStorage.getItem("inboxCleaner:lastScan")).toBeNull();
  });

  it("keeping every match turns the button into Keep All, which saves protection and runs no command", async () => {
    const m = message("Digest <digest@paper.example>", { unsubscribeLinks: ["https://paper.example/u"] });
    const { commands, onSaveUnsubscribeProtection } = setup([m], () => matched);
    await scanInbox();
    fireEvent.click(await screen.findByRole("button", { name: "Keep →" }));
    expect(screen.getByRole("region", { name: "Non-matching and kept messages" }).textContent).toContain("KEPT");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Keep All" })));
    await screen.findByText("✓ Inbox cleaned");
    expect(commands.applyMailAction).not.toHaveBeenCalled();
    expect(commands.autoUnsubscribe).not.toHaveBeenCalled();
    expect(onSaveUnsubscribeProtection.mock.calls[0][0]).toMatchObject([{ key: "digest@paper.example", deliveryKind: "direct", senderEmail: "digest@paper.example" }]);
  });

  it("a scan where every classification failed shows the error panel and retries", async () => {
    const msgs = [message("a@x.example"), message("b@x.example")];
    let failing = true;
    setup(msgs, () => (failing ? unmatched("timed_out") : matched));
    await scanInbox();
    await screen.findByText("2 messages classified");
    expect(screen.getByText("No messages from the past 1 days matched your rules.")).toBeTruthy();
    expect(screen.getByText("2 classification errors")).toBeTruthy();
    failing = false;
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Retry errors" })));
    await screen.findByText("Matched messages");
  });

  it("a failed fetch shows its text under the controls", async () => {
    setup([], () => matched);
    installFakeChannel({ fetch_inbox_messages: () => Promise.reject("IMAP login failed") });
    await scanInbox();
    expect((await screen.findByRole("alert")).textContent).toBe("IMAP login failed");
    expect(screen.getByRole("button", { name: "Scan Inbox" })).toBeTruthy();
  });

  it("a printable key typed outside a field goes to the matched search", async () => {
    setup([message("Digest <digest@paper.example>"), message("News <news@other.example>")], () => matched);
    await scanInbox();
    await screen.findByText("Matched messages");
    fireEvent.keyDown(window, { key: "n" });
    const search = screen.getByPlaceholderText("Search sender, subject, rule, action, folder, label, or account") as HTMLInputElement;
    expect(search.value).toBe("n");
    fireEvent.change(search, { target: { value: "other" } });
    await waitFor(() => expect(screen.getByText("1 of 2 shown")).toBeTruthy(), { timeout: 5000 });
  });

  it("a change of the allow list re-matches without asking the model again", async () => {
    const decide = vi.fn(async (input: { from: string; allowlist: { domain: string }[]; cachedClassification?: unknown }) =>
      input.allowlist.some((e) => input.from.includes(e.domain)) ? { ...unmatched(), route: "allowlisted" as const } : matched,
    );
    const { rerender, props } = setup([message("Digest <digest@paper.example>")], () => matched, { decide: decide as never });
    await scanInbox();
    await screen.findByText("Matched messages");
    decide.mockClear();
    rerender(<InboxCleanerScreen {...props} allowlist={[{ id: "x", domain: "paper.example" }]} />);
    await screen.findByText("1 message classified");
    expect(decide).toHaveBeenCalledTimes(1);
    expect(decide.mock.calls[0][0].cachedClassification).toMatchObject({ category: "newsletter", confidence: 95 });
  });
});
