// @vitest-environment node
// Node, like the web view, has gzip streams; the planner needs no page.
import { beforeEach, describe, expect, it } from "vitest";
import { keepRecords } from "../../testing/recordedActivity";
import type { Decision } from "../../triage/decision/decideMessage";
import { defaultInterfaceSettings, defaultModelSettings, type InterfaceSettings } from "../../triage/settings/settings";
import type { ActivityItem } from "../../triage/pipeline/activity";
import type { InboxMessage, ScannedMessage } from "../inboxScan/scannedMessage";
import {
  applyCounts,
  applyPlan,
  inboxCleanerMessageKey,
  markDone,
  planMessage,
  planScan,
  planScanInTasks,
  PLAN_SLICE,
  reapplyProtection,
  replaceInPlan,
  splitForApply,
  type CleanAction,
  type Plan,
  type PlanContext,
} from "./engine";
import type { AutoUnsubscribeAnswer, AutoUnsubscribeArgs, CleanerCommands, MailActionArgs } from "./commands";
import { decodeSavedScan, encodeSavedScan, subscriptionsViewOf } from "./savedScan";
import { fakeJournals } from "../../testing/fakeJournals";
import { installFakeChannel } from "../../testing/fakeChannel";
import { setTransportForTests } from "../../shared/channel";
import { resetJournalsForTests, setJournalRetryForTests } from "../../shared/storage/journals";
import { loadPipelineJournals } from "../../triage/pipeline/storedJournals";
import { isKept, noteKept, noteSettled, resetSettledLedgerForTests } from "../../triage/pipeline/settledLedger";
import { MESSAGE_GONE } from "../../triage/pipeline/replayBacklog";
import { lastFailedVisit, resetUnsubscribedRecordForTests, saveUnsubscribedRecord, subscriptionEntryOf, unsubscribedRecord } from "../unsubscribedRecord";

beforeEach(() => resetUnsubscribedRecordForTests());

let seq = 0;
const msg = (from: string, fields: Partial<InboxMessage> = {}): InboxMessage => ({
  accountId: "a",
  seq: ++seq,
  uid: seq,
  messageId: `<m${seq}@x.example>`,
  isRead: true,
  from,
  to: "me@home.example",
  subject: `s${seq}`,
  body: "",
  ...fields,
});

const newsletterRule = { id: "newsletter", category: "newsletter", label: "Newsletter", threshold: 80, action: "archive", enabled: true };
const decision = (fields: Partial<Decision> = {}): Decision => ({
  route: "evaluated",
  classification: { category: "newsletter", confidence: 90, reasoning: "r", status: "ok" },
  resolution: { activeRule: newsletterRule, matchedRuleId: "newsletter", activityAction: "archived", ruleAction: "archive" },
  shouldUnsubscribe: false,
  plannedActions: [],
  trace: { from: "", subject: "", finalAction: "archive", steps: [] },
  ...fields,
});
const noRule = (status: "ok" | "timed_out" | "failed" | "budget_exceeded" = "ok") =>
  decision({ resolution: null, classification: { category: "personal", confidence: 40, reasoning: "", status } });
const ctx = (fields: Partial<PlanContext> = {}): PlanContext => ({
  accountEmails: ["me@home.example"],
  protection: [],
  unsubscribedSenders: new Set(),
  markAsReadNoMatterWhat: false,
  accountAutoUnsubscribe: () => true,
  ...fields,
});
const link = { unsubscribeLinks: ["https://paper.example/u"], listUnsubscribe: true };

describe("planning a slice at a time", () => {
  const results = Array.from({ length: 2 * PLAN_SLICE + 3 }, (_, i) =>
    i % 7 === 0 ? null : { msg: msg(i % 3 === 0 ? "friend@home.example" : "News <news@paper.example>", link), decision: i % 3 === 0 ? noRule() : decision() },
  );

  it("makes the plan planScan makes, in order, asking between slices whether it is still wanted", async () => {
    let asked = 0;
    const plan = await planScanInTasks(results, ctx(), () => (asked += 1) > 0);
    expect(plan).toEqual(planScan(results, ctx()));
    expect(plan!.scannedMessages.map((r) => r.seq)).toEqual(results.flatMap((r) => (r ? [r.msg.seq] : [])));
    expect(asked).toBe(3);
  });

  // Planned before the core could read the kept marks, the scan would offer them all.
  it("plans nothing for a kept message whose mark the core could read only on a later try", async () => {
    const journals = fakeJournals({ settled: [["a:uid:1:900", { atMs: 1, action: "kept" }]] });
    journals.refuse({ op: "read", name: "settled", times: 2 });
    installFakeChannel({ page_store: (a: Record<string, unknown>) => journals.command(a) });
    setJournalRetryForTests(1);
    resetSettledLedgerForTests();
    try {
      await loadPipelineJournals();
      const kept = msg("News <news@paper.example>", { ...link, uid: 900, uidValidity: 1 });
      const plan = await planScanInTasks([{ msg: kept, decision: decision() }, ...results.slice(1, 3)], ctx());
      expect(plan!.actions.map((a) => a.uid)).toEqual(results.slice(1, 3).map((r) => r!.msg.uid));
    } finally {
      setJournalRetryForTests(null);
      setTransportForTests(null);
      resetJournalsForTests();
      resetSettledLedgerForTests();
    }
  });

  it("stops at the next slice once it is no longer wanted", async () => {
    let asked = 0;
    expect(await planScanInTasks(results, ctx(), () => (asked += 1) < 2)).toBeNull();
    expect(asked).toBe(2);
  });
});

describe("planner", () => {
  it("puts every decided message in the plan and every actionable one in a list", () => {
    const inputs = [
      [msg("News <news@paper.example>", link), decision()], // archive + unsubscribe
      [msg("friend@home.example"), noRule()], // allowed
      [msg("late@x.example"), noRule("timed_out")], // error
      [msg("budget@x.example"), noRule("budget_exceeded")], // error
      // An unsubscribe link but nothing to do (no bulk rule): proposed
      // actionable, must still land in the non-matching list.
      [msg("shop@store.example", { unsubscribeLinks: ["https://store.example/u"] }), noRule()],
      [msg("spam@bad.example"), decision({ route: "blocked", resolution: null })], // trash
    ] as const;
    const plan = planScan([...inputs.map(([m, d]) => ({ msg: m, decision: d })), null], ctx());
    expect(plan.scannedMessages.map((r) => r.classificationStatus)).toEqual(["actionable", "allowed", "timed_out", "failed", "allowed", "actionable"]);
    expect(plan.actions.map((a) => [a.ruleAction, a.shouldUnsubscribe])).toEqual([
      ["archive", true],
      ["trash", false],
    ]);
    // None falls between the lists: actions, non-matching, errors.
    const actionKeys = new Set(plan.actions.map(inboxCleanerMessageKey));
    for (const r of plan.scannedMessages) {
      const inActions = actionKeys.has(inboxCleanerMessageKey(r));
      expect(inActions).toBe(r.classificationStatus === "actionable");
    }
  });

  it.each<[string, Partial<PlanContext>, Decision, { ruleAction: string | null; shouldUnsubscribe: boolean } | null]>([
    ["a sender unsubscribed earlier with no rule goes to the trash", { unsubscribedSenders: new Set(["news@paper.example"]) }, decision({ resolution: null }), { ruleAction: "trash", shouldUnsubscribe: false }],
    [
      "the same sender protected gets nothing",
      { unsubscribedSenders: new Set(["news@paper.example"]), protection: [{ id: "p", key: "news@paper.example", name: "n", deliveryKind: "direct" }] },
      decision({ resolution: null }),
      null,
    ],
    [
      "below the rule's threshold: archived, not unsubscribed",
      {},
      decision({ classification: { category: "newsletter", confidence: 79, reasoning: "", status: "ok" } }),
      { ruleAction: "archive", shouldUnsubscribe: false },
    ],
    ["at the threshold with the account's unsubscribe on: unsubscribed", {}, decision({ classification: { category: "newsletter", confidence: 80, reasoning: "", status: "ok" } }), { ruleAction: "archive", shouldUnsubscribe: true }],
    ["the account's unsubscribe off", { accountAutoUnsubscribe: () => false }, decision(), { ruleAction: "archive", shouldUnsubscribe: false }],
  ])("%s", (_name, c, d, expected) => {
    const plan = planScan([{ msg: msg("News <news@paper.example>", link), decision: d }], ctx(c));
    if (expected === null) {
      expect(plan.actions).toEqual([]);
      expect(plan.scannedMessages[0].classificationStatus).toBe("allowed");
    } else expect(plan.actions[0]).toMatchObject(expected);
  });

  it("a protection entry added later clears the unsubscribe and drops what is left with nothing to do", () => {
    const plan = planScan(
      [
        { msg: msg("News <news@paper.example>", { ...link, listId: "<weekly.paper.example>" }), decision: decision({ resolution: { ...decision().resolution!, ruleAction: "archive" } }) },
        { msg: msg("News <news@paper.example>", link), decision: decision() },
      ],
      ctx(),
    );
    // Make the first an unsubscribe-only action.
    plan.actions[0] = { ...plan.actions[0], ruleAction: null };
    plan.scannedMessages[0] = { ...plan.scannedMessages[0], ruleAction: null };
    const next = reapplyProtection(plan, ["me@home.example"], [{ id: "p", key: "paper.example", name: "Paper", deliveryKind: "manual" }]);
    expect(next.actions.map((a) => [a.ruleAction, a.shouldUnsubscribe])).toEqual([["archive", false]]);
    expect(next.scannedMessages[0].classificationStatus).toBe("allowed");
  });

  it("the subscriptions view leaves out blocked, unsubscribed and protected senders", () => {
    const plan = planScan(
      [
        { msg: msg("A <a@one.example>", { unsubscribeLinks: ["https://one.example/u"] }), decision: decision() },
        { msg: msg("B <b@two.example>", { unsubscribeLinks: ["https://two.example/u"] }), decision: decision() },
        { msg: msg("C <c@three.example>", { unsubscribeLinks: ["https://three.example/u"] }), decision: decision({ route: "blocked", resolution: null }) },
        { msg: msg("D <d@sub.four.example>", { unsubscribeLinks: ["https://four.example/u"] }), decision: decision() },
      ],
      ctx(),
    );
    const view = subscriptionsViewOf(plan.scannedMessages, ["me@home.example"], [{ id: "p", key: "four.example", name: "", deliveryKind: "manual" }], new Set(["b@two.example"]));
    expect(view.map((c) => c.email)).toEqual(["a@one.example"]);
  });

  // Live mail and the Inbox Cleaner record a newsletter sent to its own
  // address, or to others besides the reader, by its sender; the scan finds
  // it as a group. Left by all its senders, it is not offered again; a
  // group only some of whose senders were left still is.
  it("the subscriptions view leaves out a group whose every sender was left", () => {
    const links = { unsubscribeLinks: ["https://five.example/u"] };
    const plan = planScan(
      [
        { msg: msg("E <news@five.example>", { ...links, to: "news@five.example" }), decision: decision() },
        { msg: msg("E <news@five.example>", { ...links, to: "news@five.example" }), decision: decision() },
        { msg: msg("F <f1@six.example>", { ...links, to: "a@corp.example, b@corp.example" }), decision: decision() },
        { msg: msg("G <f2@six.example>", { ...links, to: "a@corp.example, b@corp.example" }), decision: decision() },
        { msg: msg("H <h@seven.example>", { ...links, to: "team@seven.example" }), decision: decision() },
      ],
      ctx(),
    );
    const view = subscriptionsViewOf(plan.scannedMessages, ["me@home.example"], [], new Set(["news@five.example", "f1@six.example", "h@seven.example"]));
    // A group is its senders' subscriptions: left once each of them was.
    expect(view.map((c) => `${c.deliveryKind}:${c.email}`)).toEqual(["group:a@corp.example"]);
  });
});

describe("saved scan", () => {
  const plan = planScan([{ msg: msg("News <news@paper.example>", { ...link, body: "x".repeat(5000) }), decision: decision() }], ctx());
  const scan = { ...plan, days: 7, scannedAt: "2026-01-02T03:04:05.000Z" };
  it("a scan of megabytes that do not compress reads back whole", async () => {
    // Random bytes: the gzip output is as long as the input, and its Base64
    // spans many slices, with every remainder length at the end.
    let seed = 1;
    const noise = Array.from({ length: 300_001 }, () => String.fromCharCode(33 + ((seed = (seed * 1103515245 + 12345) % 2147483648) % 90))).join("");
    for (const extra of ["", "a", "ab"]) {
      const big = { ...scan, scannedMessages: [{ ...scan.scannedMessages[0], body: noise + extra }] };
      expect(await decodeSavedScan(await encodeSavedScan(big))).toEqual(big);
    }
  });

  it("reads back what it wrote, compressed", async () => {
    const text = await encodeSavedScan(scan);
    expect(JSON.parse(text).encoding).toBe("gzip");
    expect(text.length).toBeLessThan(JSON.stringify(scan).length);
    expect(await decodeSavedScan(text)).toEqual(scan);
  });
  it.each<[string, string | null, unknown]>([
    ["the raw envelope", JSON.stringify({ encoding: "raw", payload: JSON.stringify(scan) }), scan],
    ["the plain record the Subscriptions screen writes", JSON.stringify(scan), scan],
    ["an older record without scanned messages", JSON.stringify({ actions: plan.actions, days: 7, scannedAt: scan.scannedAt }), { ...scan, scannedMessages: plan.actions.map((a) => ({ ...a, classificationStatus: "actionable", scanRoute: "evaluated" })) }],
    ["damaged text", "{not json", null],
    ["a damaged gzip payload", JSON.stringify({ encoding: "gzip", payload: "AAAA" }), null],
    ["nothing", null, null],
    ["a message that is null", JSON.stringify({ ...scan, scannedMessages: [null] }), null],
    ["an action without its sender", JSON.stringify({ ...scan, actions: [{ ...plan.actions[0], from: 5 }] }), null],
  ])("%s", async (_name, text, expected) => {
    expect(await decodeSavedScan(text)).toEqual(expected);
  });
});

// A command layer that records the order of calls and the number in flight.
function fakeCommands(script: { mail?: (a: MailActionArgs) => unknown; unsubscribe?: (a: AutoUnsubscribeArgs) => AutoUnsubscribeAnswer | Promise<AutoUnsubscribeAnswer> } = {}) {
  const log: string[] = [];
  let inFlight = 0;
  const peak = { mail: 0, unsubscribe: 0 };
  const tick = () => new Promise((r) => setTimeout(r, 1));
  const commands: CleanerCommands = {
    async applyMailAction(a) {
      inFlight++;
      peak.mail = Math.max(peak.mail, inFlight);
      log.push(`mail:${a.action}:${a.seq}`);
      await tick();
      inFlight--;
      const r = script.mail?.(a);
      if (r instanceof Error) throw r.message;
      return null;
    },
    async autoUnsubscribe(a) {
      inFlight++;
      peak.unsubscribe = Math.max(peak.unsubscribe, inFlight);
      log.push(`unsubscribe:${a.seq}`);
      await tick();
      inFlight--;
      return (await script.unsubscribe?.(a)) ?? { success: true, finalAction: "unsubscribed", selectedUrl: a.unsubscribeLinks[0], reason: null };
    },
    async cancelAutomaticUnsubscribes() {
      log.push("cancel");
    },
  };
  return { commands, log, peak };
}

const action = (fields: Partial<CleanAction> = {}): CleanAction => {
  const m = msg("News <news@paper.example>", link);
  return {
    ...m,
    unsubscribeLinks: m.unsubscribeLinks!,
    category: "newsletter",
    confidence: 90,
    matchedRuleId: "newsletter",
    ruleAction: "archive",
    ruleLabel: "Newsletter",
    markAsRead: false,
    shouldUnsubscribe: false,
    debugTrace: { finalAction: "archive", steps: [] },
    ...fields,
  };
};

async function run(
  split: { mailActions: CleanAction[]; unsubscribes: CleanAction[] },
  c: ReturnType<typeof fakeCommands>,
  settings: Partial<InterfaceSettings> = {},
  provider: "gmail" | "icloud" = "gmail",
  isLive?: () => boolean,
  planSince?: number,
) {
  const items: ActivityItem[] = [];
  const outcome = await applyPlan(split, {
    commands: c.commands,
    accounts: [{ id: "a", provider, email: "me@home.example", status: "connected" }],
    settings: { ...defaultInterfaceSettings, postUnsubscribeAction: null, ...settings },
    modelSettings: defaultModelSettings,
    onActivity: (x) => keepRecords(items, x),
    isLive,
    planSince,
  });
  return { outcome, items };
}

describe("apply split", () => {
  it("keeps kept messages out and sends one unsubscribe per List-Id; the list's others get their mail action", () => {
    const list = { listId: "<weekly.paper.example>", shouldUnsubscribe: true };
    const [first, second, third, kept, plain] = [action(list), action(list), action({ ...list, listId: "<WEEKLY.paper.example>" }), action(), action({ ruleAction: null, markAsRead: true, isRead: false })];
    const split = splitForApply([first, second, third, kept, plain], new Set([inboxCleanerMessageKey(kept)]));
    expect(split.unsubscribes).toEqual([first]);
    expect(split.mailActions.map((a) => a.seq)).toEqual([second.seq, third.seq, plain.seq]);
    expect(split.mailActions.every((a) => !a.shouldUnsubscribe)).toBe(true);
    expect(split.kept).toEqual([kept]);
  });
});

describe("apply", () => {
  it("tells the core which senders failed authentication, so their links are never visited", async () => {
    const sent: (boolean | null | undefined)[] = [];
    const c = fakeCommands({
      unsubscribe: (a) => {
        sent.push(a.inboundAuthenticated);
        return { success: false, finalAction: "left", selectedUrl: null, reason: "refused" };
      },
    });
    const unsubs = [false, true, undefined].map((inboundAuthenticated, n) => action({ shouldUnsubscribe: true, inboundAuthenticated, from: `News <news@paper${n}.example>` }));
    const { items } = await run({ mailActions: [], unsubscribes: unsubs }, c);
    expect(sent.sort()).toEqual([false, null, true].sort());
    // Nothing known of the sender is kept as null, apart from a verdict lost.
    expect(items.map((i) => i.inboundAuthenticated).sort()).toEqual([false, null, true].sort());
  });

  it("runs every mail action before the first unsubscribe, four at a time, and sends what each action needs", async () => {
    const c = fakeCommands();
    const mails = [...Array.from({ length: 6 }, () => action()), action({ ruleAction: "label", folder: "  News  " }), action({ ruleAction: null, markAsRead: true, isRead: false })];
    const unsubs = Array.from({ length: 5 }, (_, n) => action({ shouldUnsubscribe: true, from: `News <news@paper${n}.example>` }));
    const calls: MailActionArgs[] = [];
    const inner = c.commands.applyMailAction;
    c.commands.applyMailAction = (a) => (calls.push(a), inner(a));
    const { outcome, items } = await run({ mailActions: mails, unsubscribes: unsubs }, c);
    const firstUnsub = c.log.findIndex((l) => l.startsWith("unsubscribe"));
    expect(c.log.slice(0, firstUnsub).length).toBe(mails.length);
    expect(c.peak).toEqual({ mail: 4, unsubscribe: 4 });
    expect(calls.find((a) => a.seq === mails[6].seq)).toMatchObject({ action: "label", labelName: "News", folder: undefined });
    expect(calls.find((a) => a.seq === mails[7].seq)).toMatchObject({ action: "label", labelName: undefined, markAsRead: true });
    // Each unsubscribed message was archived after it: 8 + 5 messages moved.
    expect(outcome).toMatchObject({ mailApplied: 13, unsubscribeApplied: 5, failures: [], summary: null });
    expect(items.filter((i) => i.action === "unsubscribed")).toHaveLength(5);
  });

  // Many messages of one sender in one run, or a sender already left on
  // another screen: the page is visited at most once, and every message
  // gets what that one visit gave.
  it.each<[string, string[], (a: AutoUnsubscribeArgs) => AutoUnsubscribeAnswer | Promise<AutoUnsubscribeAnswer>, Partial<InterfaceSettings>, number, string, string | null]>([
    ["succeeds", [], () => ({ success: true, finalAction: "unsubscribed", selectedUrl: "https://p/u", reason: null }), {}, 1, "archived", "mail:archive"],
    ["leaves the mail", [], () => ({ success: true, finalAction: "left", selectedUrl: null, reason: "No usable link." }), {}, 1, "allowed", null],
    ["fails with trash chosen", [], () => Promise.reject("boom"), { unsubscribeFailureAction: "trash" }, 1, "trashed", "mail:trash"],
    ["was done on the Subscriptions screen", ["news@paper.example"], () => Promise.reject("visited again"), {}, 0, "archived", "mail:archive"],
  ])("visits a sender's page once when its unsubscribe %s", async (_name, recorded, answer, settings, visits, others, command) => {
    saveUnsubscribedRecord(recorded);
    const c = fakeCommands({ unsubscribe: answer });
    const unsubs = Array.from({ length: 6 }, () => action({ shouldUnsubscribe: true }));
    const { outcome, items } = await run({ mailActions: [], unsubscribes: unsubs }, c, settings);
    expect(c.log.filter((l) => l.startsWith("unsubscribe"))).toHaveLength(visits);
    const visited = visits ? Number(c.log.find((l) => l.startsWith("unsubscribe"))!.split(":").pop()) : null;
    const rest = unsubs.filter((a) => a.seq !== visited);
    expect(rest.map((a) => items.find((i) => i.seq === a.seq)?.action)).toEqual(rest.map(() => others));
    expect(c.log.filter((l) => l.startsWith("mail:")).filter((l) => !l.endsWith(`:${visited}`)).sort()).toEqual(command ? rest.map((a) => `${command}:${a.seq}`).sort() : []);
    expect(outcome.unsubscribeSucceeded).toBe(others === "archived" && visits ? 1 : 0);
    expect(outcome.unsubscribe.done).toBe(unsubs.length);
  });

  // A Graph move renames its message: every command a run sends for an
  // Outlook message carries its Message-ID beside the Graph id, for the core
  // to find a move it made already, and so does each record it leaves for
  // the Activity detail. From the plan as the scan made it and from the
  // plan saved and read back.
  it.each([
    ["as scanned", false],
    ["from the saved plan", true],
  ])("an Outlook message's Message-ID goes with every command and record of a run %s", async (_name, saved) => {
    const outlook = (n: number, fields: Partial<InboxMessage> = {}) =>
      msg(`News <news@paper${n}.example>`, { uid: undefined, messageId: `AAMkAGI2TG94AA${n}=`, internetMessageId: `<issue.${n}@paper.example>`, ...fields });
    let plan = planScan(
      [
        { msg: outlook(1), decision: decision() }, // archive
        { msg: outlook(2, link), decision: decision() }, // unsubscribe, then archive
        { msg: outlook(3, { ...link, unsubscribeLinks: ["https://paper3.example/u"] }), decision: decision() }, // unsubscribe fails, trash
      ],
      ctx(),
    );
    if (saved) plan = (await decodeSavedScan(await encodeSavedScan({ ...plan, days: 7, scannedAt: "2026-01-02T03:04:05.000Z" })))!;
    const sent: (MailActionArgs | AutoUnsubscribeArgs)[] = [];
    const c = fakeCommands({
      mail: (a) => void sent.push(a),
      unsubscribe: (a) => {
        sent.push(a);
        return a.unsubscribeLinks[0].includes("paper3") ? Promise.reject("refused") : { success: true, finalAction: "unsubscribed", selectedUrl: a.unsubscribeLinks[0], reason: null };
      },
    });
    const { items } = await run(splitForApply(plan.actions, new Set()), c, { unsubscribeFailureAction: "trash" });
    expect(c.log.map((l) => l.replace(/:\d+$/, "")).sort()).toEqual(["mail:archive", "mail:archive", "mail:trash", "unsubscribe", "unsubscribe"]);
    const header = (messageId: unknown) => `<issue.${String(messageId).slice(-2, -1)}@paper.example>`;
    expect(sent.map((a) => a.internetMessageId)).toEqual(sent.map((a) => header(a.messageId)));
    expect(items.map((i) => i.action).sort()).toEqual(["archived", "trashed", "unsubscribed"]);
    expect(items.map((i) => i.internetMessageId)).toEqual(items.map((i) => header(i.messageId)));
  });

  it("runs one at a time with an iCloud account", async () => {
    const c = fakeCommands();
    await run({ mailActions: [action(), action(), action()], unsubscribes: [action({ shouldUnsubscribe: true }), action({ shouldUnsubscribe: true })] }, c, {}, "icloud");
    expect(c.peak).toEqual({ mail: 1, unsubscribe: 1 });
  });

  it("records failures as failures and goes on with the next message", async () => {
    const failing = action({ subject: "" });
    const c = fakeCommands({ mail: (a) => (a.seq === failing.seq ? new Error("UID MOVE failed") : null) });
    const { outcome, items } = await run({ mailActions: [failing, action()], unsubscribes: [] }, c);
    expect(outcome.mailApplied).toBe(1);
    expect(outcome.failures).toEqual(["(no subject): UID MOVE failed"]);
    expect(outcome.summary).toBe("Applied 1/2 mail actions and 0/0 unsubscribe actions. Some messages were not changed: (no subject): UID MOVE failed");
    expect(items.map((i) => i.action)).toEqual(expect.arrayContaining(["error", "archived"]));
    expect(items.find((i) => i.action === "error")?.error).toBe("UID MOVE failed");
  });

  it.each<[string, Partial<InterfaceSettings>, (a: AutoUnsubscribeArgs) => AutoUnsubscribeAnswer | Promise<AutoUnsubscribeAnswer>, string[], { action: string; reasoning?: string }, number]>([
    ["an answer left is applied and recorded as allowed with its reason", {}, () => ({ success: true, finalAction: "left", selectedUrl: null, reason: "No usable link." }), ["unsubscribe"], { action: "allowed", reasoning: "No usable link." }, 0],
    ["an answer trashed is recorded as trashed", {}, () => ({ success: true, finalAction: "trashed", selectedUrl: "https://p/u", reason: null }), ["unsubscribe"], { action: "trashed", reasoning: "Automated unsubscribe failed." }, 0],
    ["a failing command with leave leaves the message", { unsubscribeFailureAction: "leave" }, () => Promise.reject("Timed out waiting for an unsubscribe slot"), ["unsubscribe"], { action: "allowed", reasoning: "Automated unsubscribe failed. The message was left in place." }, 0],
    ["a failing command with trash trashes it", { unsubscribeFailureAction: "trash" }, () => Promise.reject("boom"), ["unsubscribe", "mail:trash"], { action: "trashed", reasoning: "Automated unsubscribe failed and the message was trashed instead." }, 0],
    ["a success runs the post-unsubscribe action", { postUnsubscribeAction: "move_to_folder", postUnsubscribeFolder: "Old" }, (a) => ({ success: true, finalAction: "unsubscribed", selectedUrl: a.unsubscribeLinks[0], reason: null }), ["unsubscribe", "mail:move_to_folder"], { action: "unsubscribed" }, 0],
  ])("%s", async (_name, settings, answer, calls, item, failures) => {
    const c = fakeCommands({ unsubscribe: answer });
    const a = action({ shouldUnsubscribe: true });
    const { outcome, items } = await run({ mailActions: [], unsubscribes: [a] }, c, settings);
    expect(c.log.map((l) => l.replace(/:\d+$/, ""))).toEqual(calls);
    expect(items[0]).toMatchObject(item);
    expect(outcome.unsubscribeApplied).toBe(1);
    expect(outcome.unsubscribeSucceeded).toBe(item.action === "unsubscribed" ? 1 : 0);
    expect(outcome.failures).toHaveLength(failures);
  });

  it("a failed fallback trash is a failure with both errors", async () => {
    const c = fakeCommands({ unsubscribe: () => Promise.reject("browser off") as never, mail: () => new Error("no such message") });
    const { outcome, items } = await run({ mailActions: [], unsubscribes: [action({ shouldUnsubscribe: true, subject: "Deals" })] }, c, { unsubscribeFailureAction: "trash" });
    expect(outcome.unsubscribeApplied).toBe(0);
    expect(outcome.failures).toEqual(["Deals: browser off | fallback trash: no such message"]);
    expect(items[0]).toMatchObject({ action: "error", error: "no such message", reasoning: "Automated unsubscribe failed and trashing the message also failed." });
  });

  // Two senders' newsletters to the same colleague and the user, and a
  // second issue of the first: the first sender's refusal is its own
  // mail's alone, under "Trash it" too; the other sender's page is opened,
  // and only the sender whose page worked is recorded as left.
  it.each([
    ["the first sender's page refuses", "paper", ["unsubscribe:paper", "unsubscribe:shop"], "news@paper.example"],
    ["the second sender's page refuses", "shop", ["unsubscribe:paper", "unsubscribe:shop"], "deals@shop.example"],
  ])("keeps two senders to one co-recipient apart when %s", async (_name, refusing, visits, refused) => {
    const group = "colleague@corp.example, me@home.example";
    const paper = (subject: string) => action({ shouldUnsubscribe: true, to: group, subject, unsubscribeLinks: ["https://paper.example/u"] });
    const shop = action({ shouldUnsubscribe: true, to: group, from: "Deals <deals@shop.example>", subject: "shop", unsubscribeLinks: ["https://shop.example/u"] });
    const c = fakeCommands({
      unsubscribe: (a) =>
        a.from.includes(refusing)
          ? { success: true, finalAction: "trashed", selectedUrl: null, reason: "The page refused." }
          : { success: true, finalAction: "unsubscribed", selectedUrl: a.unsubscribeLinks[0], reason: null },
    });
    const unsubscribes = [paper("paper"), shop, paper("paper again")];
    const { items } = await run({ mailActions: [], unsubscribes }, c, { unsubscribeFailureAction: "trash" }, "icloud");
    expect(c.log.filter((l) => l.startsWith("unsubscribe")).map((l) => `unsubscribe:${unsubscribes.find((u) => `unsubscribe:${u.seq}` === l)!.subject}`)).toEqual(visits);
    const bySubject = Object.fromEntries(items.map((i) => [i.subject, i.action]));
    expect(bySubject).toEqual(
      refusing === "paper" ? { paper: "trashed", shop: "unsubscribed", "paper again": "trashed" } : { paper: "unsubscribed", shop: "trashed", "paper again": "archived" },
    );
    expect(items.find((i) => i.subject === "shop")?.reasoning === "The page refused.").toBe(refusing === "shop");
    const left = refusing === "paper" ? "deals@shop.example" : "news@paper.example";
    expect([...unsubscribedRecord()]).toEqual([left]);
    expect(unsubscribedRecord().has(refused)).toBe(false);
  });

  it("a failing follow-up after a successful unsubscribe keeps the unsubscribe and reports the follow-up", async () => {
    const c = fakeCommands({ mail: () => new Error("message not found") });
    const { outcome, items } = await run({ mailActions: [], unsubscribes: [action({ shouldUnsubscribe: true, subject: "Deals" })] }, c, { postUnsubscribeAction: "archive" });
    expect(items.map((i) => i.action)).toEqual(["unsubscribed", "error"]);
    expect(outcome.unsubscribeApplied).toBe(1);
    expect(outcome.failures).toEqual(["Deals: after unsubscribing, archive failed: message not found"]);
  });

  // A stop while the follow-up runs must not lose an unsubscribe the core
  // already counted: it is on record, its message still owed the follow-up.
  it("records an unsubscribe as soon as its page answered, before what follows it", async () => {
    let recordedBeforeFollowUp: ActivityItem[] = [];
    const seen: ActivityItem[] = [];
    const c = fakeCommands({ mail: () => void (recordedBeforeFollowUp = [...seen]) });
    const items: ActivityItem[] = [];
    await applyPlan(
      { mailActions: [], unsubscribes: [action({ shouldUnsubscribe: true })] },
      {
        commands: c.commands,
        accounts: [{ id: "a", provider: "gmail", email: "me@home.example", status: "connected" }],
        settings: { ...defaultInterfaceSettings, postUnsubscribeAction: "archive" },
        modelSettings: defaultModelSettings,
        onActivity: (x) => {
          seen.push(...x);
          keepRecords(items, x);
        },
      },
    );
    expect(recordedBeforeFollowUp.map((i) => [i.action, i.leftInInbox])).toEqual([["unsubscribed", true]]);
    // The follow-up done, the same record says so.
    expect(items.map((i) => [i.id, i.action, i.leftInInbox, i.folder])).toEqual([[recordedBeforeFollowUp[0].id, "unsubscribed", undefined, undefined]]);
    expect(String(items[0].reasoning)).toMatch(/archived afterward/);
  });

  it("stops quietly once the run number changed", async () => {
    const c = fakeCommands();
    let live = true;
    const items: ActivityItem[] = [];
    const outcome = await applyPlan(
      { mailActions: [action(), action(), action(), action(), action(), action()], unsubscribes: [action({ shouldUnsubscribe: true })] },
      {
        commands: c.commands,
        accounts: [{ id: "a", provider: "icloud", email: "me@home.example", status: "connected" }],
        settings: defaultInterfaceSettings,
        modelSettings: defaultModelSettings,
        onActivity: (x) => {
          keepRecords(items, x);
          live = false;
        },
        isLive: () => live,
      },
    );
    expect(items).toHaveLength(1);
    expect(c.log).toEqual([expect.stringMatching(/^mail:archive/), expect.stringMatching(/^mail:archive/)].slice(0, c.log.length));
    expect(outcome.cancelled).toBe(true);
  });
});

describe("message identity", () => {
  it.each<[string, Partial<InboxMessage>, Partial<InboxMessage>, boolean]>([
    // A list copy and a direct Cc of one mail share the Message-ID header.
    ["two IMAP messages with one Message-ID", { uid: 10, uidValidity: 5, messageId: "<same@x.example>" }, { uid: 11, uidValidity: 5, messageId: "<same@x.example>" }, false],
    ["one UID under a new UIDVALIDITY", { uid: 10, uidValidity: 5 }, { uid: 10, uidValidity: 6 }, false],
    ["the same API id on two accounts", { uid: undefined, messageId: "18c2f0a1b2c3d4e5" }, { accountId: "b", uid: undefined, messageId: "18c2f0a1b2c3d4e5" }, false],
    ["one Graph id seen twice", { uid: undefined, messageId: "AAMkAGI2TG93AAA=" }, { uid: undefined, messageId: "AAMkAGI2TG93AAA=" }, true],
  ])("%s", (_name, a, b, same) => {
    expect(inboxCleanerMessageKey(msg("x@x.example", a)) === inboxCleanerMessageKey(msg("x@x.example", b))).toBe(same);
  });

  it("keeps a list copy and a direct copy with one Message-ID apart in the plan", () => {
    const list = msg("News <news@paper.example>", { ...link, messageId: "<same@paper.example>", uidValidity: 1 });
    const direct = msg("News <news@paper.example>", { messageId: "<same@paper.example>", uidValidity: 1 });
    const plan = planScan([{ msg: list, decision: decision() }, { msg: direct, decision: noRule() }], ctx());
    expect(plan.actions.map((a) => a.uid)).toEqual([list.uid]);
    const next = replaceInPlan(plan, [planMessage(direct, decision(), ctx())]);
    expect(next.actions.map((a) => a.uid)).toEqual([list.uid, direct.uid]);
  });
});

describe("replaceInPlan", () => {
  // What a replacement must give: the records swapped by key, the actions
  // those of the records in scan order.
  const expected = (plan: Plan, updates: { record: ScannedMessage; action: CleanAction | null }[]) => {
    const byKey = new Map(updates.map((u) => [inboxCleanerMessageKey(u.record), u]));
    const oldAction = new Map(plan.actions.map((a) => [inboxCleanerMessageKey(a), a]));
    return {
      scannedMessages: plan.scannedMessages.map((r) => byKey.get(inboxCleanerMessageKey(r))?.record ?? r),
      actions: plan.scannedMessages.flatMap((r) => {
        const u = byKey.get(inboxCleanerMessageKey(r));
        const a = u ? u.action : oldAction.get(inboxCleanerMessageKey(r));
        return a ? [a] : [];
      }),
    };
  };
  const messages = Array.from({ length: 120 }, (_, i) => msg(i % 3 === 0 ? "friend@home.example" : "News <news@paper.example>", link));
  const base = planScan(messages.map((m, i) => ({ msg: m, decision: i % 3 === 0 ? noRule() : decision() })), ctx());
  const promote = (i: number) => planMessage(messages[i], decision(), ctx());
  const demote = (i: number) => planMessage(messages[i], noRule(), ctx());

  it.each<[string, number[], (i: number) => ReturnType<typeof promote>]>([
    ["one action gained at the start", [0], promote],
    ["one action lost at the end", [119], demote],
    ["an action replaced by another", [1], promote],
    ["gains and losses spread over the plan", [3, 4, 57, 58, 90, 118], (i) => (i % 3 === 0 ? promote(i) : demote(i))],
    ["more changes than are moved one by one", Array.from({ length: 80 }, (_, i) => i), (i) => (i % 2 ? promote(i) : demote(i))],
  ])("%s", (_name, indices, update) => {
    const updates = indices.map(update);
    expect(replaceInPlan(base, updates)).toEqual(expected(base, updates));
  });

  it("stays right over a chain of replacements that reuse the lists' places", () => {
    let plan = base;
    let model = base;
    for (const i of [5, 6, 9, 5, 12, 0, 119, 6]) {
      const u = [i % 2 ? demote(i) : promote(i)];
      model = expected(model, u);
      plan = replaceInPlan(plan, u);
    }
    expect(plan).toEqual(model);
  });

  it("ignores a record that is not in the plan", () => {
    const stranger = planMessage(msg("x@y.example"), decision(), ctx());
    expect(replaceInPlan(base, [stranger])).toEqual(base);
  });
});

// A plan saved a while ago and applied now: live mail or the go-live replay
// archived one of its messages after it was saved, before its unsubscribe's
// visit or while it ran. Whatever the visit gives and whatever the failure
// choice, the message is left to what was done: no line of this run's over
// it, no failure, no second action, and it leaves the plan.
describe("a stale plan applied after one of its messages was archived", () => {
  beforeEach(() => resetSettledLedgerForTests());
  const savedAt = Date.now() - 60_000;
  const archivedByLiveMail = (a: CleanAction) =>
    noteSettled({ id: `live-${a.seq}`, accountId: a.accountId, uid: a.uid, uidValidity: a.uidValidity, action: "archived", timestamp: new Date() });
  // The core found the message gone when it came to trash it.
  const trashFoundGone = () => Promise.reject(`Automated unsubscribe failed and trashing the message also failed: ${MESSAGE_GONE}`);
  const left = () => ({ success: false, finalAction: "left" as const, selectedUrl: null, reason: "The page refused. The message was left in place." });
  const worked = () => ({ success: true, finalAction: "unsubscribed" as const, selectedUrl: null, reason: "Used one-click unsubscribe (RFC 8058). The email was left as-is." });
  it.each<{ name: string; archived: "visited" | "waiting"; when: "before" | "during"; settings: Partial<InterfaceSettings>; answer: () => AutoUnsubscribeAnswer | Promise<AutoUnsubscribeAnswer>; visitor?: string }>([
    { name: "Leave it: the page refuses", archived: "visited", when: "during", settings: { unsubscribeFailureAction: "leave" }, answer: left },
    { name: "Leave it: the call fails", archived: "visited", when: "during", settings: { unsubscribeFailureAction: "leave" }, answer: () => Promise.reject("browser off") },
    { name: "Trash it: the core finds it gone", archived: "visited", when: "during", settings: { unsubscribeFailureAction: "trash" }, answer: trashFoundGone },
    { name: "Leave it, for mail waiting on the visit", archived: "waiting", when: "during", settings: { unsubscribeFailureAction: "leave" }, answer: left, visitor: "allowed" },
    { name: "Trash it, for mail waiting on the visit", archived: "waiting", when: "during", settings: { unsubscribeFailureAction: "trash" }, answer: () => Promise.reject("browser off"), visitor: "trashed" },
    { name: "Archive after a visit that worked, for mail waiting on it", archived: "waiting", when: "during", settings: { postUnsubscribeAction: "archive" }, answer: worked, visitor: "unsubscribed" },
    { name: "Leave it, archived before the visit", archived: "visited", when: "before", settings: { unsubscribeFailureAction: "leave" }, answer: left },
  ])("$name", async ({ archived, when, settings, answer, visitor }) => {
    const [first, second] = [action({ shouldUnsubscribe: true, uidValidity: 7 }), action({ shouldUnsubscribe: true, uidValidity: 7 })];
    const target = archived === "visited" ? first : second;
    if (when === "before") archivedByLiveMail(target);
    const c = fakeCommands({
      unsubscribe: () => {
        if (when === "during") archivedByLiveMail(target);
        return answer();
      },
      // The server holds the archived message no longer in the inbox.
      mail: (a) => (a.seq === target.seq ? new Error(MESSAGE_GONE) : null),
    });
    const { outcome, items } = await run({ mailActions: [], unsubscribes: [first, second] }, c, settings, "icloud", undefined, savedAt);
    expect(items.filter((i) => i.seq === target.seq)).toEqual([]);
    expect(c.log.filter((l) => l.startsWith("mail:") && l.endsWith(`:${target.seq}`))).toEqual([]);
    expect(outcome.failures).toEqual([]);
    expect(outcome.done.get(inboxCleanerMessageKey(target))).toBe("archived");
    if (visitor) expect(items.filter((i) => i.seq === first.seq).map((i) => i.action)).toEqual([visitor]);
    expect(c.log.filter((l) => l.startsWith("unsubscribe"))).toEqual(when === "before" ? [`unsubscribe:${second.seq}`] : [`unsubscribe:${first.seq}`]);
    expect(outcome.unsubscribe.done).toBe(2);
  });

  // Gmail keeps a message's id whatever its labels: a follow-up sent after
  // live mail archived the message, or after the user kept it, would go through.
  it.each([
    ["archived by live mail", (a: CleanAction) => archivedByLiveMail(a), "Used one-click unsubscribe (RFC 8058).", undefined],
    ["kept by the user", (a: CleanAction) => noteKept([a]), "Used one-click unsubscribe (RFC 8058). The email was left as-is.", true],
  ] as const)("an unsubscribe that worked while its message was %s is recorded, and nothing follows it", async (_name, meanwhile, reasoning, leftInInbox) => {
    const a = action({ shouldUnsubscribe: true, uidValidity: 7 });
    const c = fakeCommands({
      unsubscribe: () => {
        meanwhile(a);
        return { success: true, finalAction: "unsubscribed", selectedUrl: null, reason: "Used one-click unsubscribe (RFC 8058). The email was left as-is." };
      },
    });
    const { outcome, items } = await run({ mailActions: [], unsubscribes: [a] }, c, { postUnsubscribeAction: "trash" }, "gmail", undefined, savedAt);
    expect(c.log.filter((l) => l.startsWith("mail:"))).toEqual([]);
    expect(items.map((i) => [i.action, i.reasoning, i.leftInInbox])).toEqual([["unsubscribed", reasoning, leftInInbox]]);
    expect(outcome).toMatchObject({ failures: [], unsubscribeSucceeded: 1, mailApplied: 0, cleaned: 1 });
    for (const i of items) noteSettled(i);
    expect(isKept(a)).toBe(leftInInbox === true);
  });

  it("a message settled before the plan was made is acted on as planned", async () => {
    const a = action({ shouldUnsubscribe: true, uidValidity: 7 });
    noteSettled({ id: "earlier", accountId: "a", uid: a.uid, uidValidity: 7, action: "archived", timestamp: new Date() }, savedAt - 1);
    const c = fakeCommands({ unsubscribe: left });
    const { items } = await run({ mailActions: [], unsubscribes: [a] }, c, {}, "gmail", undefined, savedAt);
    expect(items.map((i) => i.action)).toEqual(["allowed"]);
  });
});

describe("apply records what it did", () => {
  it.each<[string, Partial<InterfaceSettings>, Partial<CleanAction>, string]>([
    ["the post-unsubscribe setting", { postUnsubscribeAction: "archive" }, { ruleAction: null }, "Used one-click unsubscribe (RFC 8058). The email was archived afterward."],
    ["the rule's own action", {}, { ruleAction: "trash" }, "Used one-click unsubscribe (RFC 8058). The email was deleted afterward."],
    ["nothing after the unsubscribe", {}, { ruleAction: null }, "Used one-click unsubscribe (RFC 8058). The email was left as-is."],
  ])("an unsubscribe's reason names the move of %s", async (_name, settings, fields, reasoning) => {
    const c = fakeCommands({ unsubscribe: () => ({ success: true, finalAction: "unsubscribed", selectedUrl: null, reason: "Used one-click unsubscribe (RFC 8058). The email was left as-is." }) });
    const { items } = await run({ mailActions: [], unsubscribes: [action({ shouldUnsubscribe: true, ...fields })] }, c, settings);
    expect(items).toHaveLength(1);
    expect(items[0]).toMatchObject({ action: "unsubscribed", reasoning });
  });

  it("a cancel lets running work finish and record, starts nothing new, and keeps a stopped attempt planned", async () => {
    let live = true;
    const mails = [action(), action(), action(), action(), action(), action()];
    const unsubs = [action({ shouldUnsubscribe: true }), action({ shouldUnsubscribe: true })];
    const c = fakeCommands({
      // The cancel arrives while the first four mail actions run.
      mail: () => {
        live = false;
        return null;
      },
    });
    const { outcome, items } = await run({ mailActions: mails, unsubscribes: unsubs }, c, { unsubscribeFailureAction: "trash" }, "gmail", () => live);
    expect(c.log.filter((l) => l.startsWith("mail"))).toHaveLength(4);
    expect(items.map((i) => i.action)).toEqual(["archived", "archived", "archived", "archived"]);
    expect(outcome).toMatchObject({ cancelled: true, mailApplied: 4 });
    expect([...outcome.done.keys()]).toEqual(mails.slice(0, 4).map(inboxCleanerMessageKey));
    const plan = { scannedMessages: [...mails, ...unsubs].map((a) => ({ ...a, classificationStatus: "actionable" as const, scanRoute: "evaluated" as const })), actions: [...mails, ...unsubs] };
    const rest = markDone(plan, outcome.done);
    expect(rest.actions).toEqual([...mails.slice(4), ...unsubs]);
    expect(rest.scannedMessages.map((r) => r.applied)).toEqual(["archived", "archived", "archived", "archived", undefined, undefined, undefined, undefined]);
  });

  // Stopped by the Cleaner's own cancel (the run is no longer live) or by
  // the activity list's cancel of every automatic attempt (it still is).
  it.each([
    ["the Cleaner's cancel", true],
    ["a cancel of every attempt", false],
  ])("an attempt stopped by %s triggers no fallback trash, is recorded as cancelled and stays planned", async (_name, endsRun) => {
    let live = true;
    const c = fakeCommands({
      unsubscribe: () => {
        if (endsRun) live = false;
        return Promise.reject("Cancelled");
      },
    });
    const stopped = action({ shouldUnsubscribe: true });
    const { outcome, items } = await run({ mailActions: [], unsubscribes: [stopped] }, c, { unsubscribeFailureAction: "trash" }, "gmail", () => live);
    expect(c.log).toEqual([expect.stringMatching(/^unsubscribe:/)]);
    expect(items.map((i) => [i.action, i.reasoning])).toEqual([["cancelled", "The unsubscribe was cancelled. The message was left in place."]]);
    expect(outcome).toMatchObject({ unsubscribeApplied: 0, unsubscribeSucceeded: 0 });
    expect(outcome.done.size).toBe(0);
    const plan = { scannedMessages: [{ ...stopped, classificationStatus: "actionable" as const, scanRoute: "evaluated" as const }], actions: [stopped] };
    expect(markDone(plan, outcome.done).actions).toEqual([stopped]);
    // Live mail of the subscription is not held off by a failure that never was.
    expect(lastFailedVisit(subscriptionEntryOf(stopped, new Set(["me@home.example"]))!, stopped.from)).toBeUndefined();
  });

  it("counts every message the run changes, a list's older messages included", () => {
    const list = { listId: "<weekly.paper.example>", shouldUnsubscribe: true };
    const split = splitForApply([action(list), action(list), action({ ...list, ruleAction: null }), action({ shouldUnsubscribe: true, ruleAction: null, listId: "<other.example>" })], new Set());
    // The third has nothing left once its list's unsubscribe is under way.
    expect(split.mailActions).toHaveLength(1);
    expect(applyCounts(split, { postUnsubscribeAction: null })).toEqual({ emails: 2, unsubscribes: 2 });
    expect(applyCounts(split, { postUnsubscribeAction: "archive" })).toEqual({ emails: 3, unsubscribes: 2 });
  });

  // A saved plan's unsubscribe of a list left since (on any screen) visits
  // nothing: it is not offered as one, only what follows it is.
  it("does not offer an unsubscribe of a subscription already left", () => {
    saveUnsubscribedRecord([]);
    const list = { listId: "<weekly.paper.example>", shouldUnsubscribe: true };
    const split = splitForApply([action(list), action(list), action({ shouldUnsubscribe: true, listId: "<other.example>" })], new Set());
    const own = ["me@home.example"];
    expect(applyCounts(split, { postUnsubscribeAction: null }, own)).toEqual({ emails: 3, unsubscribes: 2 });
    saveUnsubscribedRecord(["list:weekly.paper.example"]);
    expect(applyCounts(split, { postUnsubscribeAction: null }, own)).toEqual({ emails: 3, unsubscribes: 1 });
  });

  // Nothing follows such an unsubscribe (no rule action, no setting), so its
  // wish to be read is carried out by no one: no email is claimed changed.
  it.each<[string, string[]]>([
    ["unsubscribes", []],
    ["finds the sender left before", ["news@paper.example"]],
  ])("claims no email changed when an unsubscribe with only mark-as-read %s", async (_name, recorded) => {
    saveUnsubscribedRecord(recorded);
    const c = fakeCommands();
    const split = { mailActions: [], unsubscribes: [action({ shouldUnsubscribe: true, ruleAction: null, markAsRead: true, isRead: false })] };
    expect(applyCounts(split, { postUnsubscribeAction: null }).emails).toBe(0);
    const { outcome } = await run(split, c);
    expect(c.log.filter((l) => l.startsWith("mail:"))).toEqual([]);
    expect(outcome).toMatchObject({ mailApplied: 0, mail: { total: 0, done: 0 } });
  });
});
