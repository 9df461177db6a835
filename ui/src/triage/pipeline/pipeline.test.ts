// The decision pipeline in its hook, against a fake core and the model
// stand-in: the queue, de-duplication, learning against live, the replay of
// a backlog, execution failures and what each outcome records.
import { act, renderHook, waitFor } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startStandin, type Standin } from "../../../../tests/peers/standin/harness.mjs";
import { standins } from "../../../../tests/peers/standin/standins.mjs";
import { installFakeChannel, type FakeChannel } from "../../testing/fakeChannel";
import { setTransportForTests } from "../../shared/channel";
import type { Account } from "../../shared/types";
import { clearDiagnosticsForTests, listDiagnostics } from "../../diagnostics/store";
import { decideMessage as realDecide, type Decision, type DecisionInput } from "../decision/decideMessage";
import { setModelEndpoints } from "../modelClient/endpoints";
import { setAttemptWaitForTests } from "../modelClient/modelClient";
import { clearProviderError } from "../modelClient/providerErrors";
import { applyRuleOverrides, ruleCatalog, type CustomRule, type ListEntry } from "../rules/rules";
import { defaultInterfaceSettings, defaultModelSettings, type InterfaceSettings } from "../settings/settings";
import { COOLDOWN_KEY, resetCooldownForTests } from "../execution/execution";
import { decisionTrace } from "../signals";
import { ACTIVITY_KEY, type ActivityItem } from "./activity";
import { defaultPipelineServices, FORECAST_CONCURRENCY, type GoLiveForecast, type NewMailEvent, type PipelineConfig, type PipelineServices } from "./pipeline";
import { PROCESSED_KEY, processedKey, resetProcessedStoreForTests } from "./processedStore";
import {
  flushReplayBacklog,
  MESSAGE_GONE,
  REPLAY_BACKLOG_DONE_KEY,
  REPLAY_BACKLOG_KEY,
  REPLAY_BACKLOG_LIMIT,
  resetReplayBacklogForTests,
  unfinishedReplays,
} from "./replayBacklog";
import { rowBadge, statusLine } from "../../activity/activityText";
import { keptMessageRefs, previewActivityItems } from "../../accounts/onboarding/wizardLogic";
import { buildScannedMessage, type InboxMessage, type ScannedMessage } from "../../unsubscribe/inboxScan/scannedMessage";
import { resetBlocklistStateForTests } from "../signals/blocklist";
import { applyPlan, planMessage, type CleanAction } from "../../unsubscribe/inboxCleaner/engine";
import { resetSentThreadStateForTests } from "../signals/sentThread";
import { resetSettledLedgerForTests, settledSince } from "./settledLedger";
import { useDecisionPipeline } from "./useDecisionPipeline";
import { goLiveSummary } from "../../app/goLive";
import { owedRetryDelay, setOwedRetryTimerForTests } from "./owedRetry";
import { isUndecided, resetUndecidedForTests } from "./undecided";
import { journalUnread, journalsWritten, resetJournalsForTests, setJournalRetryForTests, type JournalName } from "../../shared/storage/journals";
import { fakeJournals } from "../../testing/fakeJournals";
import { loadPipelineJournals } from "./storedJournals";
import { resetActivityStoreForTests } from "./activityStore";
import { resetUnsubscribedRecordForTests, saveUnsubscribedRecord, subscriptionEntryOf } from "../../unsubscribe/unsubscribedRecord";
import { bulkUnsubscribe } from "../../unsubscribe/subscriptions/bulkUnsubscribe";
import { unsubscribeHistory } from "../../unsubscribe/subscriptions/unsubscribeHistory";
import { groupSubscriptionCandidates } from "../../unsubscribe/subscriptionIdentity/grouping";
import { KEPT_LIST_FROM, keptListCases, protectionFor } from "../../testing/keptListForms";

let s: Standin;
let fake: FakeChannel;
let briefingCalls: { name: string; args: unknown[] }[];
let busy: string[];

beforeAll(async () => {
  s = await startStandin(standins.model());
  setModelEndpoints({ anthropic: s.origin, openai: s.origin, ollama: s.origin });
});
afterAll(() => s.close());
beforeEach(() => {
  s.reset();
  localStorage.clear();
  resetProcessedStoreForTests();
  resetUndecidedForTests();
  resetReplayBacklogForTests();
  resetJournalsForTests();
  resetActivityStoreForTests();
  resetSentThreadStateForTests();
  resetCooldownForTests();
  resetUnsubscribedRecordForTests();
  resetSettledLedgerForTests();
  clearProviderError();
  clearDiagnosticsForTests();
  setAttemptWaitForTests(async (_ms, signal) => !signal.aborted);
  briefingCalls = [];
  busy = [];
  s.setState({ answer: '{"category":"cold_email","confidence":95,"reasoning":"A sales pitch"}' });
  fake = installFakeChannel({
    frontend_ready: null,
    apply_mail_action: null,
    record_analytics_event: null,
    message_exists_in_sent: null,
    send_auto_reply: { success: true, providerMessageId: "sent-1" },
  });
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  setAttemptWaitForTests(null);
  setJournalRetryForTests(null);
  setOwedRetryTimerForTests(null);
  setTransportForTests(null);
});

const account = (fields: Partial<Account> = {}): Account => ({
  id: "ic",
  provider: "icloud",
  email: "me@icloud.example",
  status: "connected",
  enabled: true,
  mode: "live",
  ...fields,
});
const gmail = account({ id: "gm", provider: "gmail", email: "me@gmail.example" });

let seq = 0;
const mail = (fields: Partial<NewMailEvent> = {}): NewMailEvent => {
  seq++;
  return {
    accountId: "ic",
    seq,
    uid: seq,
    uidValidity: 77,
    from: "Rep <rep@vendor.example>",
    subject: `Quick question ${seq}`,
    to: "me@icloud.example",
    body: "Open to a call this week?",
    messageId: `<pitch${seq}@vendor.example>`,
    inboundAuthenticated: true,
    ...fields,
  };
};

// A list message the heuristics call a newsletter without the model.
const newsletter = (fields: Partial<NewMailEvent> = {}) =>
  mail({
    from: "Weekly <news@letters.example>",
    subject: "This week",
    listId: "<weekly.letters.example>",
    unsubscribeLinks: ["https://letters.example/unsub", ""],
    ...fields,
  });

// Newsletters archive and mark read; cold outreach archives.
const rules = applyRuleOverrides(
  ruleCatalog.map((r) => ({ ...r })),
  { newsletter: { enabled: true, markAsRead: true } },
);
const settings: InterfaceSettings = { ...defaultInterfaceSettings, spamhausEnabled: false };

function config(accounts: Account[], fields: Partial<PipelineConfig> = {}): PipelineConfig {
  return {
    modelSettings: { ...defaultModelSettings, provider: "anthropic", apiKey: "sk-ant-test" },
    rules,
    customRules: [],
    allowlist: [],
    blockedSenders: [],
    syncedContacts: [],
    accounts,
    settings,
    unsubscribeProtection: [],
    beginSidebarActivity: (kind) => {
      busy.push(`+${kind}`);
      return () => busy.push(`-${kind}`);
    },
    ...fields,
  };
}

function services(fields: Partial<PipelineServices> = {}): PipelineServices {
  const note =
    (name: string, answer: (...args: unknown[]) => unknown = () => undefined) =>
    async (...args: unknown[]) => {
      briefingCalls.push({ name, args });
      return answer(...args);
    };
  return {
    ...defaultPipelineServices(),
    recordBriefingForDecision: note("record", (input) => ({ id: (input as { id: string }).id })) as PipelineServices["recordBriefingForDecision"],
    maybeExtractBriefingSignals: note("extract") as PipelineServices["maybeExtractBriefingSignals"],
    maybeCaptureBriefingBody: note("capture") as PipelineServices["maybeCaptureBriefingBody"],
    recordBriefingActionOutcome: note("outcome") as PipelineServices["recordBriefingActionOutcome"],
    briefingGate: { isOpen: () => true },
    ...fields,
  };
}

async function mount(initial: PipelineConfig, svc: PipelineServices = services()) {
  const hook = renderHook(({ cfg }) => useDecisionPipeline(cfg, svc), { initialProps: { cfg: initial } });
  await waitFor(() => expect(fake.callsOf("frontend_ready")).toHaveLength(1));
  expect(fake.log.indexOf("listen:mail:new")).toBeLessThan(fake.log.indexOf("invoke:frontend_ready"));
  return hook;
}

const deliver = (...events: NewMailEvent[]) => act(() => events.forEach((e) => fake.emit("mail:new", e)));
const mailCommands = () => fake.callsOf("apply_mail_action").map((a) => `${a.action}${a.markAsRead ? "+read" : ""} uid=${a.uid}`);
const modelPosts = () => s.requests.filter((r) => r.method === "POST").length;
const logged = () => fake.callsOf("record_analytics_event");
const calls = (name: string) => briefingCalls.filter((c) => c.name === name).map((c) => c.args);
const settle = () => act(() => new Promise((r) => setTimeout(r, 50)));

// A decision that needs no model: the allow-listed route.
const allowDecision = async (input: DecisionInput): Promise<Decision> => ({
  route: "allowlisted",
  classification: null,
  resolution: null,
  shouldUnsubscribe: false,
  plannedActions: [],
  trace: decisionTrace(input.from, input.subject, "allowed", []),
});

describe("decision pipeline", () => {
  it("archives a live cold pitch the model classified and records it everywhere", async () => {
    const { result } = await mount(config([account()]));
    const m = mail();
    await deliver(m);
    await waitFor(() => expect(result.current.activity).toHaveLength(1));
    const item = result.current.activity[0];
    expect(item).toMatchObject({
      id: `ic-uid-77-${m.uid}`,
      action: "archived",
      category: "cold_email",
      confidence: 95,
      matchedRuleId: "cold",
      previewed: false,
    });
    expect(item.replay).toBeUndefined();
    expect(modelPosts()).toBe(1);
    expect(mailCommands()).toEqual([`archive uid=${m.uid}`]);
    expect(logged()).toEqual([
      {
        id: `ic-uid-77-${m.uid}:archived`,
        ts: item.timestamp.getTime(),
        accountId: "ic",
        action: "archived",
        matchedRuleId: "cold",
        category: "cold_email",
        confidence: 95,
        activityItemId: item.id,
        messageKey: `ic uid 77 ${m.uid}`,
      },
    ]);
    expect(calls("record")[0][0]).toMatchObject({ id: `ic:uid:77:${m.uid}`, accountId: "ic", uid: m.uid, from: m.from });
    expect(calls("extract")[0][0]).toMatchObject({ record: { id: `ic:uid:77:${m.uid}` }, scheduleGateOpen: true, accountEmail: "me@icloud.example" });
    expect(calls("capture")[0][0]).toMatchObject({ record: { id: `ic:uid:77:${m.uid}` }, body: m.body });
    expect(result.current.accountMetrics.ic).toMatchObject({ ruleMatches: 1, errors: 0 });
    expect(busy).toEqual(["+checking_mail", "+applying_rules", "-applying_rules", "-checking_mail"]);
    expect(JSON.parse(localStorage.getItem(ACTIVITY_KEY) as string)[0].action).toBe("archived");
  });

  // A single-part message arrives as its encoded text and the fields that say how to read it.
  it("reads an event's body by its content headers, for the model and for the briefing", async () => {
    await mount(config([account()]));
    const text = "Grüße aus Zürich: das Treffen ist am Montag um zehn Uhr.";
    const contentHeaders = "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64";
    const m = mail({ body: btoa(String.fromCharCode(...new TextEncoder().encode(text))), contentHeaders });
    await deliver(m);
    await waitFor(() => expect(modelPosts()).toBe(1));
    const prompt = s.requests.find((r) => r.method === "POST")!.body;
    expect(prompt).toContain(text);
    expect(prompt).not.toContain("This email has no readable text");
    await waitFor(() => expect(calls("capture")).toHaveLength(1));
    expect(calls("capture")[0][0]).toMatchObject({ body: m.body, contentHeaders });
    expect(calls("extract")[0][0]).toMatchObject({ body: m.body, contentHeaders });
  });

  it("previews in learning mode and replays the backlog on go-live without asking the model again", async () => {
    const learning = account({ mode: "learning" });
    const hook = await mount(config([learning]));
    const m = mail();
    await deliver(m);
    await waitFor(() => expect(hook.result.current.activity).toHaveLength(1));
    const item = hook.result.current.activity[0];
    expect(item).toMatchObject({ action: "archived", previewed: true, replay: { unsubscribeLinks: [] } });
    expect((item.replay as { classification: { category: string } }).classification.category).toBe("cold_email");
    expect(fake.callsOf("apply_mail_action")).toHaveLength(0);
    expect(calls("record")).toHaveLength(0);
    expect(calls("extract")[0][0]).toMatchObject({ record: null });
    // Logged with its planned action, marked as a preview.
    expect(logged()).toMatchObject([{ action: "archived", previewed: true }]);
    const posts = modelPosts();
    expect(posts).toBe(1);

    hook.rerender({ cfg: config([{ ...learning, mode: "live" }]) });
    await act(async () => hook.result.current.replayLearningBacklog("ic"));
    await waitFor(() => expect(hook.result.current.activity[0].previewed).toBe(false));
    expect(hook.result.current.activity[0].replay).toBeUndefined();
    expect(hook.result.current.activity[0].action).toBe("archived");
    expect(mailCommands()).toEqual([`archive uid=${m.uid}`]);
    expect(modelPosts()).toBe(posts);
    expect(calls("record")[0][0]).toMatchObject({ id: `ic:uid:77:${m.uid}` });
    // The action carried out is a record of its own, no longer a preview.
    expect(logged()).toHaveLength(2);
    expect(logged()[1]).toMatchObject({ action: "archived" });
    expect(logged()[1].previewed).toBeUndefined();
    expect(busy.filter((b) => b.endsWith("applying_rules"))).toEqual(["+applying_rules", "-applying_rules"]);
  });

  // A preview keeps only a cut of its body; the briefing record written on
  // go-live is read by the briefing's reader, so the message is read whole
  // for it while a briefing is on, and not otherwise.
  it.each([
    ["a briefing on", true, "Open to a call this week? (the whole message)"],
    ["no briefing", false, ""],
  ])("on go-live with %s the replayed record's text is the message's whole body", async (_name, gateOpen, captured) => {
    const fetched: unknown[] = [];
    const svc = services({
      briefingGate: { isOpen: () => gateOpen },
      fetchMessageBody: async (m) => {
        fetched.push(m.uid);
        return { body: "Open to a call this week? (the whole message)" };
      },
    });
    const learning = account({ mode: "learning" });
    const hook = await mount(config([learning]), svc);
    const m = mail();
    await deliver(m);
    await waitFor(() => expect(hook.result.current.activity).toHaveLength(1));
    expect(hook.result.current.activity[0].replay).toMatchObject({ bodyCut: true });
    hook.rerender({ cfg: config([{ ...learning, mode: "live" }]) });
    await act(async () => hook.result.current.replayLearningBacklog("ic"));
    await waitFor(() => expect(hook.result.current.activity[0].previewed).toBe(false));
    expect(calls("record")).toHaveLength(1);
    // What the replay hands the capture of its record's text.
    expect(calls("capture").at(-1)?.[0]).toMatchObject({ record: { id: `ic:uid:77:${m.uid}` }, body: captured });
    expect(fetched).toEqual(gateOpen ? [m.uid] : []);
  });

  // A Graph move renames its message: the Message-ID goes beside the API id,
  // live and from a preview replayed after a restart, for the core to find
  // a move it made already: a rule's own, or the one after an unsubscribe.
  // The record keeps it too, for the moves the Activity detail sends, also
  // once a preview of an older build that kept it only with its replay
  // record was carried out.
  it.each([
    ["move", "live", false],
    ["move", "replayed after a restart", true],
    ["unsubscribe", "live", false],
    ["unsubscribe", "replayed after a restart", true],
  ])("an Outlook %s %s carries the Message-ID", async (kind, _name, previewed) => {
    fake.answers.set("auto_unsubscribe", { success: true, finalAction: "unsubscribed", selectedUrl: "https://letters.example/unsub" });
    const outlook = account({ id: "ol", provider: "outlook", email: "me@outlook.example", mode: previewed ? "learning" : "live", autoUnsubscribeEnabled: true });
    const first = await mount(config([outlook]));
    const ids = { accountId: "ol", uid: undefined, uidValidity: undefined, messageId: "AAMkAGI2TG94AAA=", internetMessageId: "<pitch.ol@vendor.example>" };
    const m = kind === "move" ? mail(ids) : newsletter(ids);
    await deliver(m);
    await waitFor(() => expect(first.result.current.activity).toHaveLength(1));
    let hook = first;
    if (previewed) {
      flushReplayBacklog();
      first.unmount();
      // As an older build stored the preview: the header only in its replay record.
      const stored = (key: string, change: (v: { items?: ActivityItem[] } & ActivityItem[]) => unknown) => localStorage.setItem(key, JSON.stringify(change(JSON.parse(localStorage.getItem(key)!))));
      const older = ({ internetMessageId: _h, ...rest }: ActivityItem) => rest;
      stored(REPLAY_BACKLOG_KEY, (v) => ({ ...v, items: v.items!.map(older) }));
      stored(ACTIVITY_KEY, (v) => v.map(older));
      resetReplayBacklogForTests();
      hook = await mount(config([outlook]));
      hook.rerender({ cfg: config([{ ...outlook, mode: "live" }]) });
      await act(async () => hook.result.current.replayLearningBacklog("ol"));
    }
    const command = kind === "move" ? "apply_mail_action" : "auto_unsubscribe";
    await waitFor(() => expect(fake.callsOf(command)).toHaveLength(1));
    expect(fake.callsOf(command)[0]).toMatchObject({ messageId: m.messageId, internetMessageId: m.internetMessageId, ...(kind === "move" ? { action: "archive" } : {}) });
    await waitFor(() => expect(hook.result.current.activity[0]).toMatchObject({ previewed: false, messageId: m.messageId, internetMessageId: m.internetMessageId }));
  });

  it("keeps an event's content headers with its preview, for the body the replay reads", async () => {
    const learning = account({ mode: "learning" });
    const hook = await mount(config([learning]));
    const contentHeaders = "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64";
    const m = mail({ body: btoa("Open to a call this week about your roadmap?"), contentHeaders });
    await deliver(m);
    await waitFor(() => expect(hook.result.current.activity).toHaveLength(1));
    expect(hook.result.current.activity[0].replay).toMatchObject({ contentHeaders });
    hook.rerender({ cfg: config([{ ...learning, mode: "live" }]) });
    await act(async () => hook.result.current.replayLearningBacklog("ic"));
    await waitFor(() => expect(hook.result.current.activity[0].previewed).toBe(false));
    expect(calls("capture").at(-1)?.[0]).toMatchObject({ contentHeaders });
    // The setup's previews of a scan keep them as well.
    const scanned: ScannedMessage = { ...mail({ body: m.body, contentHeaders }), unsubscribeLinks: [], category: "cold_email", confidence: 95, matchedRuleId: "cold", ruleAction: "archive", ruleLabel: "Cold", markAsRead: false, shouldUnsubscribe: false, classificationStatus: "actionable", scanRoute: "evaluated" };
    expect(previewActivityItems([scanned], new Date(), [learning], undefined, [])[0].replay).toMatchObject({ contentHeaders });
  });

  // The setup's preview of its scan and the watcher's first catch-up decide
  // the same message of a learning account, in either order: a sender on
  // the block list or caught by the domain block list (a phishing domain)
  // is one item and one line of the action log.
  it.each([
    ["the block list", "setup's preview first", false],
    ["the block list", "catch-up first", false],
    ["the domain block list", "setup's preview first", true],
    ["the domain block list", "catch-up first", true],
  ])("a sender caught by %s, %s: one item, one action-log line", async (_list, order, spamhaus) => {
    resetBlocklistStateForTests();
    fake.answers.set("check_domain_blocklist", ({ domain }: Record<string, unknown>) => (domain === "paypa1-alerts.example" ? "listed" : "not_listed"));
    const learning = account({ mode: "learning" });
    const blockedSenders: ListEntry[] = spamhaus ? [] : [{ id: "blocked_1", domain: "paypa1-alerts.example" }];
    const cfg = config([learning], { blockedSenders, settings: { ...settings, spamhausEnabled: spamhaus } });
    const hook = await mount(cfg);
    const m = mail({ from: "PayPal Security <security@paypa1-alerts.example>", subject: "PayPal: unusual sign-in detected", body: "Verify your account within 24 hours.", inboundAuthenticated: false });
    const decision = await realDecide({ from: m.from, subject: m.subject, body: m.body, to: m.to, modelSettings: cfg.modelSettings, rules, customRules: [], allowlist: [], blockedSenders, syncedContacts: [], unsubscribeProtection: [], spamhausEnabled: spamhaus } as unknown as DecisionInput);
    const context = { accountEmails: [], protection: [], unsubscribedSenders: new Set<string>(), markAsReadNoMatterWhat: false, accountAutoUnsubscribe: false };
    const scanned = buildScannedMessage({ ...m, isRead: false } as unknown as InboxMessage, decision, "actionable", context);
    const previews = previewActivityItems([scanned], new Date(), [learning], undefined, []);
    if (order === "setup's preview first") act(() => hook.result.current.addActivityItems(previews));
    await deliver(m);
    await waitFor(() => expect(logged().length).toBeGreaterThan(0));
    await settle();
    if (order === "catch-up first") act(() => hook.result.current.addActivityItems(previews));
    await settle();
    expect(hook.result.current.activity.map((i) => [i.action, i.category, i.previewed, i.spamhausBlocked])).toEqual([["trashed", "blocked", true, spamhaus]]);
    expect(logged().map((l) => [l.action, l.messageKey, l.previewed])).toEqual([["blocked", "ic uid 77 " + m.uid, true]]);
  });

  it("shows a blocked sender of a learning account as trashed and sends nothing", async () => {
    const blocked: ListEntry[] = [{ id: "blocked_1", domain: "vendor.example" }];
    const { result } = await mount(config([account({ mode: "learning" })], { blockedSenders: blocked }));
    await deliver(mail());
    await waitFor(() => expect(result.current.activity).toHaveLength(1));
    expect(result.current.activity[0]).toMatchObject({
      action: "trashed",
      category: "blocked",
      confidence: 100,
      reasoning: "Sender domain is on your blocked list.",
      previewed: true,
    });
    expect((result.current.activity[0].replay as Record<string, unknown>).classification).toBeUndefined();
    expect(fake.callsOf("apply_mail_action")).toHaveLength(0);
    expect(modelPosts()).toBe(0);
    expect(logged()).toMatchObject([{ action: "blocked", previewed: true }]);
    expect(result.current.accountMetrics.ic.blocked).toBe(1);
  });

  it.each<[string, Account, Partial<NewMailEvent>, number]>([
    ["an iCloud message with the same UID is handled once", account(), { messageId: undefined }, 1],
    ["an iCloud message with only a Message-ID is handled twice", account(), { uid: undefined, uidValidity: undefined }, 2],
    ["a Gmail message with a Message-ID is handled once", gmail, { accountId: "gm", uid: undefined, uidValidity: undefined }, 1],
    ["a Gmail message without a Message-ID is handled twice", gmail, { accountId: "gm", uid: undefined, uidValidity: undefined, messageId: undefined }, 2],
    ["a message of a disabled account is ignored", account({ enabled: false }), {}, 0],
  ])("delivered twice, %s", async (_name, acc, fields, times) => {
    const svc = services({ decideMessage: allowDecision });
    const { result } = await mount(config([acc]), svc);
    const m = mail(fields);
    await deliver(m);
    await settle();
    await deliver({ ...m });
    await settle();
    expect(result.current.activity).toHaveLength(times);
    if (times === 0) expect(localStorage.getItem(PROCESSED_KEY)).toBeNull();
  });

  it("forgets the processed mark of a failed decision", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    let fail = true;
    const svc = services({
      decideMessage: async (input) => {
        if (fail) {
          fail = false;
          throw new Error("model exploded");
        }
        return allowDecision(input);
      },
    });
    const { result } = await mount(config([account()]), svc);
    const m = mail();
    await deliver(m);
    await settle();
    expect(result.current.activity).toHaveLength(0);
    expect(errors).toHaveBeenCalledWith("mail:new handler failed:", expect.objectContaining({ message: "model exploded" }));
    expect(JSON.parse(localStorage.getItem(PROCESSED_KEY) as string)).toEqual({});
    await deliver({ ...m });
    await waitFor(() => expect(result.current.activity).toHaveLength(1));
    expect(Object.keys(JSON.parse(localStorage.getItem(PROCESSED_KEY) as string))).toEqual([`ic uid 77 ${m.uid}`]);
  });

  it("marks a message processed for good only when a usable model decided it", async () => {
    const cases = [
      { name: "no model key", modelSettings: { ...defaultModelSettings, provider: "anthropic" as const, apiKey: "" }, decisions: 2 },
      { name: "a model key", modelSettings: { ...defaultModelSettings, provider: "anthropic" as const, apiKey: "sk-ant-test" }, decisions: 1 },
    ];
    for (const c of cases) {
      localStorage.clear();
      resetProcessedStoreForTests();
      let decided = 0;
      const svc = services({
        decideMessage: async (input) => {
          decided++;
          return defaultPipelineServices().decideMessage(input);
        },
      });
      const hook = await mount(config([account()], { modelSettings: c.modelSettings }), svc);
      const m = mail();
      await deliver(m);
      await waitFor(() => expect(hook.result.current.activity.length).toBeGreaterThan(0));
      await deliver({ ...m });
      await settle();
      expect(decided, c.name).toBe(c.decisions);
      const processed = Object.keys(JSON.parse(localStorage.getItem(PROCESSED_KEY) ?? "{}"));
      expect(processed, c.name).toEqual(c.decisions === 1 ? [`ic uid 77 ${m.uid}`] : []);
      hook.unmount();
      fake.log.length = 0;
      fake.calls.length = 0;
    }
  });

  it("lists a message decided again once, counts it once and logs each outcome once", async () => {
    const noKey = { ...defaultModelSettings, provider: "anthropic" as const, apiKey: "" };
    const hook = await mount(config([account()], { modelSettings: noKey }));
    const m = mail();
    // Announced again by every watcher restart while no model can decide it.
    for (let i = 0; i < 3; i++) {
      await deliver({ ...m });
      await settle();
    }
    expect(hook.result.current.activity.map((i) => i.action)).toEqual(["allowed"]);
    expect(hook.result.current.accountMetrics.ic.allowed).toBe(1);
    hook.rerender({ cfg: config([account()]) });
    await deliver({ ...m });
    await waitFor(() => expect(hook.result.current.activity[0]?.action).toBe("archived"));
    const other = mail();
    await deliver(other);
    await waitFor(() => expect(hook.result.current.activity).toHaveLength(2));
    await settle();
    expect(hook.result.current.activity.filter((i) => i.id === `ic-uid-77-${m.uid}`)).toHaveLength(1);
    expect(hook.result.current.accountMetrics.ic).toMatchObject({ allowed: 0, ruleMatches: 2 });
    expect(logged().map((l) => l.id)).toEqual([`ic-uid-77-${m.uid}:allowed`, `ic-uid-77-${m.uid}:archived`, `ic-uid-77-${other.uid}:archived`]);
    expect(JSON.parse(localStorage.getItem(ACTIVITY_KEY) as string)).toHaveLength(2);
  });

  // The core's log counts, of each message, its latest event that is not a
  // preview; Analytics then says what Activity and the account's counters say.
  const countedByTheLog = () => {
    const latest = new Map<string, string>();
    logged().forEach((e, n) => !e.previewed && latest.set(String(e.messageKey ?? `no key ${n}`), String(e.action)));
    return [...latest.values()].sort();
  };
  const at = (n: number) => new Date(1_800_000_000_000 + n * 1000);
  it.each<[string, ActivityItem[], string[]]>([
    [
      "an error, then the Inbox Cleaner archived it",
      [
        { id: "ic-uid-77-5", accountId: "ic", uid: 5, uidValidity: 77, action: "error", error: "Timed out", timestamp: at(1) },
        { id: "inbox-cleaner-ic:uid:77:5-archived", accountId: "ic", uid: 5, uidValidity: 77, action: "archived", timestamp: at(2) },
      ],
      ["archived"],
    ],
    [
      "unsubscribed, then its follow-up failed",
      [
        { id: "inbox-cleaner-ic:uid:77:6-unsubscribed", accountId: "ic", uid: 6, uidValidity: 77, action: "unsubscribed", timestamp: at(1) },
        { id: "inbox-cleaner-ic:uid:77:6-error", accountId: "ic", uid: 6, uidValidity: 77, action: "error", error: "No folder", timestamp: at(2) },
      ],
      ["error"],
    ],
    [
      "a Gmail message allowed, then archived by the Cleaner",
      [
        { id: "gm-18c2f0", accountId: "gm", messageId: "18c2f0", action: "allowed", timestamp: at(1) },
        { id: "inbox-cleaner-gm:18c2f0-archived", accountId: "gm", messageId: "18c2f0", action: "archived", timestamp: at(2) },
      ],
      ["archived"],
    ],
    [
      "two iCloud messages that share a Message-ID",
      [
        { id: "ic-uid-77-7", accountId: "ic", uid: 7, uidValidity: 77, messageId: "<same@x.example>", action: "error", timestamp: at(1) },
        { id: "ic-uid-77-8", accountId: "ic", uid: 8, uidValidity: 77, messageId: "<same@x.example>", action: "error", timestamp: at(2) },
      ],
      ["error", "error"],
    ],
    [
      "an iCloud message without a UID, failed and then archived",
      [
        { id: "ic-3-1700000000000", accountId: "ic", seq: 3, messageId: "<m3@x.example>", action: "error", error: "Timed out", timestamp: at(1) },
        { id: "ic-3-1700000000000", accountId: "ic", seq: 3, messageId: "<m3@x.example>", action: "archived", timestamp: at(2) },
      ],
      ["archived"],
    ],
  ])("the action log counts each message once, as Activity does: %s", async (_name, records, counted) => {
    const hook = await mount(config([account(), gmail]));
    for (const r of records) act(() => hook.result.current.addActivityItems([r]));
    await settle();
    expect(hook.result.current.activity.map((i) => i.action).sort()).toEqual(counted);
    expect(countedByTheLog()).toEqual(counted);
    const errors = Object.values(hook.result.current.accountMetrics).reduce((n, m) => n + (m.errors ?? 0), 0);
    expect(countedByTheLog().filter((a) => a === "error")).toHaveLength(errors);
  });

  it("loads a stored list that names a message twice with its newest item", async () => {
    const at = new Date(1_700_000_000_000).toISOString();
    localStorage.setItem(
      ACTIVITY_KEY,
      JSON.stringify([
        { id: "ic-uid-77-5", accountId: "ic", action: "archived", timestamp: at },
        { id: "ic-uid-77-6", accountId: "ic", action: "allowed", timestamp: at },
        { id: "ic-uid-77-5", accountId: "ic", action: "allowed", timestamp: at },
      ]),
    );
    const { result } = await mount(config([account()]), services({ decideMessage: allowDecision }));
    expect(result.current.activity.map((i) => `${i.id} ${i.action}`)).toEqual(["ic-uid-77-5 archived", "ic-uid-77-6 allowed"]);
    await deliver(mail());
    await waitFor(() => expect(result.current.activity).toHaveLength(3));
    await settle();
    expect(logged()).toHaveLength(1);
  });

  it("tells the core it is ready only once the page can decide", async () => {
    const hook = renderHook(({ ready }) => useDecisionPipeline(config([account()]), services(), ready), { initialProps: { ready: false } });
    await waitFor(() => expect(fake.log).toContain("listen:mail:new"));
    await settle();
    expect(fake.callsOf("frontend_ready")).toHaveLength(0);
    hook.rerender({ ready: true });
    await waitFor(() => expect(fake.callsOf("frontend_ready")).toHaveLength(1));
    hook.rerender({ ready: true });
    await settle();
    expect(fake.callsOf("frontend_ready")).toHaveLength(1);
  });

  it("decides three messages at once", async () => {
    s.fault({ path: "/v1/messages", hold: "model", times: 10 });
    const { result } = await mount(config([account()]));
    await deliver(mail(), mail(), mail(), mail(), mail());
    await waitFor(() => expect(modelPosts()).toBe(3));
    await settle();
    expect(modelPosts()).toBe(3);
    s.release("model");
    await waitFor(() => expect(modelPosts()).toBe(5));
    s.release("model");
    await waitFor(() => expect(result.current.activity).toHaveLength(5));
  });

  // The core answers the moves in the order its sets go out, not the order
  // they were asked; a kill may come while a set is under way.
  it("decides on while the moves of decided mail wait for the core, recording each outcome on its own and nothing as handled before its record", async () => {
    setJournalRetryForTests(1);
    const journals = fakeJournals();
    fake.answers.set("page_store", (a: Record<string, unknown>) => journals.command(a));
    await loadPipelineJournals();
    const held = new Map<number, (gone: boolean) => void>();
    // A message found gone is gone for its later commands too (the mark as read a failed move leaves).
    const gone = new Set<number>();
    fake.answers.set("apply_mail_action", (a: Record<string, unknown>) =>
      gone.has(Number(a.uid))
        ? Promise.reject(MESSAGE_GONE)
        : new Promise((resolve, reject) =>
            held.set(Number(a.uid), (isGone) => {
              if (isGone) gone.add(Number(a.uid));
              return isGone ? reject(MESSAGE_GONE) : resolve(null);
            }),
          ),
    );
    const first = await mount(config([account()]));
    const letters = Array.from({ length: 9 }, () => newsletter());
    await deliver(...letters);
    // Every one decided and its move asked for, none answered yet.
    await waitFor(() => expect(held.size).toBe(letters.length));
    expect(mailCommands().sort()).toEqual(letters.map((l) => `archive+read uid=${l.uid}`).sort());
    await journalsWritten();
    expect(first.result.current.activity).toEqual([]);
    expect(journals.entries("processed")).toEqual([]);
    const answer = (i: number, gone = false) => held.get(letters[i].uid as number)?.(gone);
    const key = (i: number) => `ic uid 77 ${letters[i].uid}`;
    // A set answered: one moved, one found gone, out of the order decided.
    await act(async () => {
      answer(6);
      answer(2, true);
    });
    await waitFor(() => expect(first.result.current.activity.map((i) => [i.uid, i.action])).toEqual([[letters[2].uid, "gone"], [letters[6].uid, "archived"]]));
    await waitFor(() => expect(journals.entries("processed").map(([k]) => k).sort()).toEqual([key(2), key(6)].sort()));
    // Killed with the rest under way: a restart holds the two records and
    // their marks, nothing of the others, which the watcher announces again.
    first.unmount();
    resetJournalsForTests();
    resetProcessedStoreForTests();
    resetActivityStoreForTests();
    resetReplayBacklogForTests();
    resetSettledLedgerForTests();
    resetUndecidedForTests();
    held.clear();
    fake.calls.length = 0;
    fake.answers.set("apply_mail_action", null);
    await loadPipelineJournals();
    const hook = await mount(config([account()]));
    expect(hook.result.current.activity.map((i) => i.uid)).toEqual([letters[2].uid, letters[6].uid]);
    await deliver(...letters);
    await waitFor(() => expect(hook.result.current.activity).toHaveLength(letters.length));
    expect(mailCommands().sort()).toEqual(letters.filter((_, i) => i !== 2 && i !== 6).map((l) => `archive+read uid=${l.uid}`).sort());
    await waitFor(() => expect(journals.entries("processed")).toHaveLength(letters.length));
    const byUid = new Map(hook.result.current.activity.map((i) => [i.uid, i.action]));
    for (const [i, l] of letters.entries()) expect(byUid.get(l.uid), `message ${i}`).toBe(i === 2 ? "gone" : "archived");
  });

  it("keeps the newest 100 items", async () => {
    const { result } = await mount(config([account()]), services({ decideMessage: allowDecision }));
    const events = Array.from({ length: 103 }, () => mail());
    await deliver(...events);
    await waitFor(() => expect(result.current.activity[0]?.subject).toBe(events[102].subject));
    expect(result.current.activity).toHaveLength(100);
    expect(result.current.activity[99].subject).toBe(events[3].subject);
    expect(JSON.parse(localStorage.getItem(ACTIVITY_KEY) as string)).toHaveLength(100);
    expect(result.current.accountMetrics.ic.allowed).toBe(103);
  });

  // The Subscriptions screen records each scanned message of a newsletter
  // at once: every one is acted on, whether or not the list shows it.
  it("settles and logs every message of a batch larger than the list", async () => {
    const { result } = await mount(config([account()]));
    const at = new Date(5);
    const items: ActivityItem[] = Array.from({ length: 130 }, (_, i) => ({
      id: `scan_unsub_ic-uid-41-${i}_5`,
      accountId: "ic",
      uid: i + 1,
      uidValidity: 41,
      action: "unsubscribed",
      timestamp: at,
    }));
    act(() => result.current.addActivityItems(items));
    expect(result.current.activity).toHaveLength(100);
    const unsettled = items.filter((i) => settledSince({ accountId: "ic", uid: i.uid as number, uidValidity: 41 }, 0) !== "unsubscribed");
    expect(unsettled.map((i) => i.uid)).toEqual([]);
    expect(new Set(logged().map((a) => a.activityItemId)).size).toBe(130);
  });

  // A live unsubscribe's page is visited while other records fill the list
  // (a Cleaner run, a busy inbox): its outcome is listed, logged and settled
  // though its record left the list meanwhile, unless a newer record of the
  // message is listed and stands for it; it is in the Unsubscribe History either way.
  it.each([
    ["nothing else of the message listed", false],
    ["a newer record of the message listed", true],
  ])("keeps a live unsubscribe's outcome whose record left the list while its page was visited: %s", async (_name, newer) => {
    let visited!: (answer: unknown) => void;
    fake.answers.set("auto_unsubscribe", () => new Promise((r) => (visited = r)));
    const { result } = await mount(config([account({ autoUnsubscribeEnabled: true })]));
    const m = newsletter();
    await deliver(m);
    await waitFor(() => expect(fake.callsOf("auto_unsubscribe")).toHaveLength(1));
    const id = `ic-uid-77-${m.uid}`;
    const others: ActivityItem[] = Array.from({ length: 100 }, (_, i) => ({ id: `other-${i}`, accountId: "ic", uid: 5000 + i, uidValidity: 77, action: "archived", timestamp: new Date() }));
    if (newer) others[0] = { id: "trashed-since", accountId: "ic", uid: m.uid, uidValidity: 77, action: "trashed", timestamp: new Date() };
    act(() => result.current.addActivityItems(others));
    expect(result.current.activity.some((i) => i.id === id)).toBe(false);
    await act(async () => visited({ success: true, finalAction: "unsubscribed", selectedUrl: "https://letters.example/unsub" }));
    await waitFor(() => expect(unsubscribeHistory().map((i) => i.id)).toEqual([id]));
    await settle();
    expect(result.current.activity[0]).toMatchObject(newer ? { id: "trashed-since", action: "trashed" } : { id, action: "unsubscribed" });
    expect(logged().filter((l) => l.activityItemId === id).map((l) => l.action)).toEqual(newer ? [] : ["unsubscribed"]);
    expect(settledSince({ accountId: "ic", uid: m.uid, uidValidity: 77 }, 0)).toBe(newer ? "trashed" : "unsubscribed");
  });

  it("counts an action the core carried out once, from the core's own report", async () => {
    const { result } = await mount(config([account()]));
    const at = new Date(5);
    // As the Inbox Cleaner records its moves and unsubscribes, and the wizard its previews.
    act(() =>
      result.current.addActivityItems([
        { id: "inbox-cleaner-1-archived", accountId: "ic", action: "archived", matchedRuleId: "newsletter", timestamp: at },
        { id: "inbox-cleaner-2-unsubscribed", accountId: "ic", action: "unsubscribed", timestamp: at },
        { id: "ic-uid-77-900", accountId: "ic", action: "trashed", previewed: true, timestamp: at },
      ]),
    );
    for (const kind of ["mail_action", "unsubscribe_tried", "unsubscribe_completed"]) act(() => fake.emit("account:metric", { accountId: "ic", kind }));
    expect(result.current.accountMetrics.ic).toMatchObject({ ruleMatches: 1, actionsTaken: 1, unsubscribeTried: 1, unsubscribeCompleted: 1 });
  });

  it("stores the whole list as it stands after every change", async () => {
    const { result } = await mount(config([account()]), services({ decideMessage: allowDecision }));
    const stored = () => localStorage.getItem(ACTIVITY_KEY);
    const events = [mail(), mail(), mail()];
    await deliver(...events);
    await waitFor(() => expect(result.current.activity).toHaveLength(3));
    expect(stored()).toBe(JSON.stringify(result.current.activity));
    const id = result.current.activity[1].id;
    act(() => result.current.updateActivityItem(id, { action: "archived", folder: "Archive" }));
    expect(stored()).toBe(JSON.stringify(result.current.activity));
    expect(JSON.parse(stored() as string)[1]).toMatchObject({ id, action: "archived", folder: "Archive" });
    act(() => result.current.addActivityItems([{ id: "ic-x", accountId: "ic", action: "allowed", timestamp: new Date(5) }]));
    expect(stored()).toBe(JSON.stringify(result.current.activity));
    act(() => result.current.clearActivity());
    expect(stored()).toBe("[]");
  });

  it("warns once above 2,000 waiting and frees a slot after the 135 s watchdog", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    let started = 0;
    const svc = services({
      decideMessage: () => {
        started++;
        return new Promise<Decision>(() => {});
      },
    });
    renderHook(() => useDecisionPipeline(config([account()]), svc));
    await act(async () => {
      for (let i = 0; i < 10; i++) await Promise.resolve();
    });
    expect(fake.listening("mail:new")).toBe(true);
    act(() => {
      for (let i = 0; i < 2_504; i++) fake.emit("mail:new", mail());
    });
    await act(async () => {
      for (let i = 0; i < 10; i++) await Promise.resolve();
    });
    expect(started).toBe(3);
    const overflow = warn.mock.calls.filter((c) => String(c[0]).includes("event queue exceeded"));
    expect(overflow).toEqual([["[tandrel] mail:new event queue exceeded 2000 items (currently 2001)"]]);
    await act(async () => vi.advanceTimersByTime(134_999));
    expect(errors.mock.calls.filter((c) => String(c[0]).includes("watchdog"))).toHaveLength(0);
    await act(async () => {
      vi.advanceTimersByTime(1);
      for (let i = 0; i < 10; i++) await Promise.resolve();
    });
    const fired = errors.mock.calls.filter((c) => String(c[0]).includes("watchdog")).map((c) => c[0]);
    expect(fired).toHaveLength(3);
    expect(fired[0]).toMatch(/^\[tandrel\] mail:new handler exceeded the 135000ms watchdog and was abandoned, freeing its queue slot: accountId=ic seq=\d+$/);
    expect(started).toBe(6);
  });

  it("carries out the plan while the briefing record is stored, and reports a failure to it once it is", async () => {
    fake.answers.set("apply_mail_action", () => Promise.reject("Message not found on the server"));
    let store: (() => void) | undefined;
    const svc = services({
      recordBriefingForDecision: (async (input: { id: string }) => {
        briefingCalls.push({ name: "record", args: [input] });
        await new Promise<void>((r) => (store = r));
        briefingCalls.push({ name: "stored", args: [] });
        return { id: input.id };
      }) as unknown as PipelineServices["recordBriefingForDecision"],
    });
    const { result } = await mount(config([account()]), svc);
    const m = mail();
    await deliver(m);
    await waitFor(() => expect(result.current.activity[0]?.action).toBe("error"));
    expect(fake.callsOf("apply_mail_action")).toHaveLength(1);
    expect(calls("outcome")).toEqual([]);
    expect(busy).not.toContain("-checking_mail");
    await act(async () => store?.());
    await waitFor(() => expect(busy).toContain("-checking_mail"));
    expect(briefingCalls.map((c) => c.name).filter((n) => n === "stored" || n === "outcome")).toEqual(["stored", "outcome"]);
    expect(calls("outcome")).toEqual([[{ id: `ic:uid:77:${m.uid}` }, { kind: "failed", note: "Action attempt failed: Message not found on the server" }]]);
  });

  it("shows a failed archive as an error and still sends the automatic reply", async () => {
    fake.answers.set("apply_mail_action", () => Promise.reject("Message not found on the server"));
    const acc = account({ autoReplyEnabled: true });
    const { result } = await mount(config([acc]));
    const m = mail();
    await deliver(m);
    await waitFor(() => expect(result.current.activity[0]?.autoReplied).toBe(true));
    expect(result.current.activity[0]).toMatchObject({ action: "error", error: "Message not found on the server", category: "cold_email" });
    expect(result.current.accountMetrics.ic.errors).toBe(1);
    expect(calls("outcome")).toEqual([[{ id: `ic:uid:77:${m.uid}` }, { kind: "failed", note: "Action attempt failed: Message not found on the server" }]]);
    expect(fake.callsOf("send_auto_reply")[0]).toMatchObject({ accountId: "ic", to: "rep@vendor.example", originalMessageId: m.messageId });
    expect(listDiagnostics().map((d) => [d.kind, d.status, d.title, d.detail])).toEqual([
      ["auto_reply", "success", "Auto-reply sent", "to: Rep <rep@vendor.example> · category: cold_email"],
    ]);
    expect(logged()).toMatchObject([{ action: "error" }]);
  });

  it("carries out the rest of the plan when the cooldown refuses the unsubscribe", async () => {
    localStorage.setItem(COOLDOWN_KEY, JSON.stringify({ domains: { "letters.example": Date.now() - 60_000 }, attempts: [Date.now() - 60_000] }));
    fake.answers.set("auto_unsubscribe", { success: true });
    const { result } = await mount(config([account({ autoUnsubscribeEnabled: true })]));
    const m = newsletter();
    await deliver(m);
    await waitFor(() => expect(result.current.activity[0]?.action).toBe("allowed"));
    const reason = 'Domain "letters.example" already had an automatic unsubscribe attempt 1 minute(s) ago, skipping until the 1-hour cooldown elapses.';
    expect(result.current.activity[0].unsubscribeSkippedReason).toBe(reason);
    expect(mailCommands()).toEqual([`label+read uid=${m.uid}`]);
    expect(fake.callsOf("auto_unsubscribe")).toHaveLength(0);
    expect(calls("outcome")).toEqual([[{ id: `ic:uid:77:${m.uid}` }, { kind: "skipped", note: `Unsubscribe skipped: ${reason}` }]]);
    expect(listDiagnostics()[0]).toMatchObject({ kind: "unsubscribe", status: "info", title: "Unsubscribe skipped", detail: `from: ${m.from} · ${reason}` });
    expect(busy).toContain("+unsubscribing");
  });

  // A list the user kept is never unsubscribed, whichever form its stored
  // key and its List-Id take: neither by live mail nor by the go-live replay
  // of its previews; a kept list's message still gets the rule's archive.
  describe.each(["live", "go-live"] as const)("a kept list, %s", (path) => {
    it.each(keptListCases)("$name", async ({ key, listId, kept }) => {
      fake.answers.set("auto_unsubscribe", { success: true, finalAction: "unsubscribed", selectedUrl: "https://letters.example/unsub" });
      const live = account({ autoUnsubscribeEnabled: true });
      const protection = { unsubscribeProtection: protectionFor(key) };
      const m = newsletter({ from: KEPT_LIST_FROM, listId });
      const hook = await mount(config([path === "live" ? live : { ...live, mode: "learning" }], protection));
      await deliver(m);
      if (path === "go-live") {
        await waitFor(() => expect(hook.result.current.learningBacklog().items).toHaveLength(1));
        hook.rerender({ cfg: config([live], protection) });
        await act(async () => hook.result.current.replayLearningBacklog("ic"));
        await waitFor(() => expect(hook.result.current.learningBacklog().items).toHaveLength(0));
      }
      await waitFor(() => expect(kept ? mailCommands().filter((c) => c.startsWith("archive")) : fake.callsOf("auto_unsubscribe")).toHaveLength(1));
      await settle();
      expect(fake.callsOf("auto_unsubscribe")).toHaveLength(kept ? 0 : 1);
    });
  });

  // One newsletter in many messages: one visit, and every other message of
  // the list gets what the first one's unsubscribe gave, whether they were
  // previewed and carried out at go-live or arrive live side by side.
  describe.each(["go-live", "live"] as const)("many messages of one list, %s", (path) => {
    const n = 9;
    it.each<[string, unknown, InterfaceSettings["unsubscribeFailureAction"], string, string | null]>([
      // The newsletter rule marks its mail read: what follows the unsubscribe does too.
      ["succeeds", { success: true, finalAction: "unsubscribed", selectedUrl: "https://letters.example/unsub" }, "leave", "archived", "archive+read"],
      ["was done on another screen", () => Promise.reject("visited again"), "leave", "archived", "archive+read"],
      ["fails, leaving mail", { success: true, finalAction: "left", reason: "The page did not confirm." }, "leave", "allowed", null],
      ["fails, trashing mail", { success: true, finalAction: "trashed", reason: "The page did not confirm." }, "trash", "trashed", "trash+read"],
      ["is refused", { success: false, reason: "Not unsubscribed: the sender failed authentication." }, "trash", "trashed", "trash+read"],
      ["is not attempted", () => Promise.reject("Unsubscribe backlog full: try again later."), "trash", "allowed", null],
    ])("an unsubscribe that %s", async (name, answer, onFailure, others, command) => {
      const elsewhere = name === "was done on another screen";
      if (elsewhere) saveUnsubscribedRecord(["list:<weekly.letters.example>"]);
      fake.answers.set("auto_unsubscribe", answer);
      const cfgSettings = { ...settings, unsubscribeFailureAction: onFailure };
      const live = account({ autoUnsubscribeEnabled: true });
      const list = Array.from({ length: n }, () => newsletter());
      let hook;
      if (path === "go-live") {
        hook = await mount(config([{ ...live, mode: "learning" }], { settings: cfgSettings }));
        const h = hook;
        await deliver(...list);
        await waitFor(() => expect(h.result.current.learningBacklog().items).toHaveLength(n));
        hook.rerender({ cfg: config([live], { settings: cfgSettings }) });
        await act(async () => h.result.current.replayLearningBacklog("ic"));
        await waitFor(() => expect(h.result.current.learningBacklog().items).toHaveLength(0));
      } else {
        hook = await mount(config([live], { settings: cfgSettings }));
        const h = hook;
        await deliver(...list);
        await waitFor(() => expect(h.result.current.activity.filter((i) => i.action !== "unsubscribing")).toHaveLength(n));
      }
      await settle();
      expect(fake.callsOf("auto_unsubscribe")).toHaveLength(elsewhere ? 0 : 1);
      const first = elsewhere ? null : fake.callsOf("auto_unsubscribe")[0].uid;
      // What each message got, listed or (a replay of an item no longer listed) only logged.
      const got = new Map<unknown, unknown>(logged().map((l) => [l.activityItemId, l.action]));
      for (const i of hook.result.current.activity) got.set(i.id, i.action);
      expect(list.filter((m) => m.uid !== first).map((m) => got.get(`ic-uid-77-${m.uid}`))).toEqual(Array(elsewhere ? n : n - 1).fill(others));
      const followers = mailCommands().filter((c) => !c.startsWith("label") && !c.endsWith(`uid=${first}`));
      expect(followers.sort()).toEqual(command ? list.filter((m) => m.uid !== first).map((m) => `${command} uid=${m.uid}`).sort() : []);
    });
  });

  // A copy whose sender failed authentication is refused for itself: the
  // list's genuine messages still get their own unsubscribe, not its fate.
  it("a forged copy's refusal does not decide the fate of its list's genuine mail", async () => {
    const refusal = "Not unsubscribed: the sender's mail is not authenticated. The message was trashed instead.";
    fake.answers.set("auto_unsubscribe", async (a: Record<string, unknown>) =>
      a.inboundAuthenticated === false
        ? { success: true, finalAction: "trashed", reason: refusal }
        : { success: true, finalAction: "unsubscribed", selectedUrl: "https://letters.example/unsub" },
    );
    const hook = await mount(config([account({ autoUnsubscribeEnabled: true })], { settings: { ...settings, unsubscribeFailureAction: "trash" } }));
    const forged = newsletter({ inboundAuthenticated: false });
    const genuine = [newsletter({ inboundAuthenticated: true }), newsletter({ inboundAuthenticated: true })];
    await deliver(forged, ...genuine);
    await waitFor(() => expect(hook.result.current.activity.filter((i) => i.action !== "unsubscribing")).toHaveLength(3));
    await settle();
    expect(fake.callsOf("auto_unsubscribe").map((c) => c.inboundAuthenticated)).toEqual([false, true]);
    const got = new Map(hook.result.current.activity.map((i) => [i.id, i.action]));
    expect(genuine.map((m) => got.get(`ic-uid-77-${m.uid}`)).sort()).toEqual(["archived", "unsubscribed"]);
    expect(mailCommands().filter((c) => c.startsWith("trash"))).toEqual([]);
  });

  // Two newsletters sent to the same others besides the reader are one
  // group there; one sender's unsubscribe works and one fails. Go-live
  // visits only the page of the one that failed.
  it("a group left by only one of its senders on the Subscriptions screen is visited at go-live for the other alone", async () => {
    fake.answers.set("auto_unsubscribe", { success: true, finalAction: "unsubscribed", selectedUrl: "https://two.example/unsub" });
    const learning = account({ mode: "learning", autoUnsubscribeEnabled: true });
    const hook = await mount(config([learning]));
    const to = "a@corp.example, b@corp.example";
    const [worked, failed] = ["Weekly <news@one.example>", "Daily <news@two.example>"].map((from) => newsletter({ listId: undefined, from, to }));
    await deliver(worked, failed);
    await waitFor(() => expect(hook.result.current.learningBacklog().items).toHaveLength(2));
    const candidates = groupSubscriptionCandidates([worked, failed], ["me@icloud.example"]);
    expect(candidates.map((c) => c.deliveryKind)).toEqual(["group"]);
    const unsubscribeSubscription = vi.fn(async (a: { sampleFrom: string }) =>
      a.sampleFrom.includes("one.example")
        ? { unsubscribedUrl: "https://one.example/unsub", trashedCount: 0, unsubscribeOk: true, error: null }
        : { unsubscribedUrl: null, trashedCount: 0, unsubscribeOk: false, error: "The page did not confirm." },
    );
    const outcome = await bulkUnsubscribe(candidates, {
      commands: { unsubscribeSubscription, cancelUnsubscribeSubscription: vi.fn(), updateAccountPreferences: vi.fn() } as never,
      modelSettings: defaultModelSettings,
      isLive: () => true,
    });
    expect(unsubscribeSubscription).toHaveBeenCalledTimes(2);
    saveUnsubscribedRecord(outcome.unsubscribed);
    act(() => hook.result.current.addActivityItems(outcome.items));
    hook.rerender({ cfg: config([{ ...learning, mode: "live" }]) });
    await act(async () => hook.result.current.replayLearningBacklog("ic"));
    await waitFor(() => expect(hook.result.current.learningBacklog().items).toHaveLength(0));
    await settle();
    expect(fake.callsOf("auto_unsubscribe").map((c) => c.uid)).toEqual([failed.uid]);
  });

  // An Inbox Cleaner run and live mail meet on one list while its page is
  // being visited: whichever came second waits, and nobody visits again.
  it.each(["live mail", "the Inbox Cleaner"] as const)("a list's page is visited once when %s starts its unsubscribe first", async (firstOne) => {
    const unsubscribed = { success: true, finalAction: "unsubscribed", selectedUrl: "https://letters.example/unsub", reason: null };
    let open!: () => void;
    const page = new Promise<void>((r) => (open = r));
    fake.answers.set("auto_unsubscribe", () => page.then(() => unsubscribed));
    const cleanerVisits: unknown[] = [];
    const live = account({ autoUnsubscribeEnabled: true });
    const hook = await mount(config([live]));
    const arriving = newsletter({ inboundAuthenticated: true });
    const scanned = { ...newsletter({ inboundAuthenticated: true }), category: "newsletter", confidence: 95, matchedRuleId: "newsletter", ruleAction: "archive", ruleLabel: null, markAsRead: false, shouldUnsubscribe: true } as CleanAction;
    const cleaner = () =>
      applyPlan(
        { mailActions: [], unsubscribes: [scanned] },
        {
          commands: {
            applyMailAction: async () => null,
            autoUnsubscribe: async (a) => (cleanerVisits.push(a), await page, unsubscribed as never),
            cancelAutomaticUnsubscribes: async () => null,
          },
          accounts: [live],
          settings: { ...settings, postUnsubscribeAction: null },
          modelSettings: defaultModelSettings,
          onActivity: (items) => hook.result.current.addActivityItems(items),
        },
      );
    let run: Promise<unknown>;
    if (firstOne === "live mail") {
      await deliver(arriving);
      await waitFor(() => expect(fake.callsOf("auto_unsubscribe")).toHaveLength(1));
      run = cleaner();
    } else {
      run = cleaner();
      await waitFor(() => expect(cleanerVisits).toHaveLength(1));
      await deliver(arriving);
    }
    await settle();
    open();
    await act(() => run);
    await waitFor(() => expect(hook.result.current.activity.filter((i) => i.action !== "unsubscribing")).toHaveLength(2));
    expect(fake.callsOf("auto_unsubscribe").length + cleanerVisits.length).toBe(1);
  });

  // A list's unsubscribe on the Subscriptions screen trashes nothing: its
  // previews keep their archive, carried out at go-live without a visit.
  // A newsletter sent to its own address (the reader in Bcc) or to others
  // besides is found there as a group, and is still not visited again.
  it.each<[string, Partial<NewMailEvent>]>([
    ["a list", {}],
    ["a newsletter addressed to itself", { listId: undefined, to: "Weekly <news@letters.example>" }],
    ["a newsletter addressed to two others", { listId: undefined, to: "a@corp.example, b@corp.example" }],
  ])("archives at go-live the previews of %s left on the Subscriptions screen", async (_name, fields) => {
    const learning = account({ mode: "learning", autoUnsubscribeEnabled: true });
    const hook = await mount(config([learning]));
    const list = [newsletter(fields), newsletter(fields)];
    await deliver(...list);
    await waitFor(() => expect(hook.result.current.learningBacklog().items).toHaveLength(2));
    const candidates = groupSubscriptionCandidates(list, ["me@icloud.example"]);
    const unsubscribeSubscription = vi.fn(async () => ({ unsubscribedUrl: "https://letters.example/unsub", trashedCount: 0, unsubscribeOk: true, error: null }));
    const outcome = await bulkUnsubscribe(candidates, {
      commands: { unsubscribeSubscription, cancelUnsubscribeSubscription: vi.fn(), updateAccountPreferences: vi.fn() } as never,
      modelSettings: defaultModelSettings,
      isLive: () => true,
    });
    saveUnsubscribedRecord(outcome.unsubscribed);
    act(() => hook.result.current.addActivityItems(outcome.items));
    expect(hook.result.current.learningBacklog().items).toHaveLength(2);
    hook.rerender({ cfg: config([{ ...learning, mode: "live" }]) });
    await act(async () => hook.result.current.replayLearningBacklog("ic"));
    await waitFor(() => expect(hook.result.current.learningBacklog().items).toHaveLength(0));
    expect(fake.callsOf("auto_unsubscribe")).toHaveLength(0);
    // The archive marks read only what the decision's own plan marked read.
    const readByPlan = (uid: unknown) => mailCommands().includes(`label+read uid=${uid}`);
    expect(mailCommands().filter((c) => c.startsWith("archive")).sort()).toEqual(list.map((m) => `archive${readByPlan(m.uid) ? "+read" : ""} uid=${m.uid}`).sort());
  });

  it.each<[string, unknown, Record<string, unknown>, string, [string, string] | null]>([
    ["succeeds", { success: true, selectedUrl: "https://letters.example/unsub" }, { action: "unsubscribed", unsubscribeUrl: "https://letters.example/unsub" }, "Unsubscribe succeeded", null],
    ["falls back to trash", { success: true, finalAction: "trashed", reason: "link dead" }, { action: "trashed", unsubscribeFailureReason: "link dead" }, "Unsubscribe fell back to trash", ["fellBackToTrash", "Unsubscribe fell back to trash: link dead"]],
    ["leaves the message", { success: true, finalAction: "left" }, { action: "allowed", unsubscribeFailureReason: "Automated unsubscribe failed." }, "Unsubscribe failed, message left in place", ["leftInPlace", "Unsubscribe failed, message left in place"]],
    ["is not registered", undefined, { action: "error", error: "command auto_unsubscribe not found" }, "Unsubscribe failed", ["failed", "Unsubscribe attempt failed: command auto_unsubscribe not found"]],
  ])("an unsubscribe that %s", async (_name, answer, fields, title, out) => {
    if (answer !== undefined) fake.answers.set("auto_unsubscribe", answer);
    const { result } = await mount(config([account({ autoUnsubscribeEnabled: true })]));
    await deliver(newsletter());
    await waitFor(() => expect(result.current.activity[0]?.action).not.toBe("unsubscribing"));
    expect(result.current.activity[0]).toMatchObject(fields);
    expect(listDiagnostics()[0].title).toBe(title);
    expect(calls("outcome").map((c) => [(c[1] as { kind: string }).kind, (c[1] as { note: string }).note])).toEqual(out ? [out] : []);
    expect(fake.callsOf("send_auto_reply")).toHaveLength(0);
  });

  // Without an action after the unsubscribe the rule's own archive runs
  // first: whatever the unsubscribe then gives, the message was archived.
  const refused = "Not unsubscribed: the sender failed authentication.";
  it.each<[string, unknown, unknown, Record<string, unknown>, string, number]>([
    ["is refused", { success: true, finalAction: "left", reason: `${refused} The message was left in place.` }, null, { action: "archived", unsubscribeFailureReason: refused }, "Archived · Unsubscribe failed", 0],
    ["fails", () => Promise.reject("browser crashed"), null, { action: "archived", unsubscribeFailureReason: "browser crashed" }, "Archived · Unsubscribe failed", 0],
    ["succeeds", { success: true, selectedUrl: "https://letters.example/unsub" }, null, { action: "unsubscribed" }, "Unsubscribed", 0],
    ["follows an archive that failed", { success: true, finalAction: "left" }, () => Promise.reject("Mailbox is read-only"), { action: "error", error: "Mailbox is read-only" }, "Error", 1],
    ["follows an archive that found it gone", { success: true, finalAction: "left" }, () => Promise.reject(MESSAGE_GONE), { action: "gone", reasoning: MESSAGE_GONE }, "No longer in the inbox", 0],
  ])("an unsubscribe that %s after the rule archived the newsletter", async (_name, answer, archive, fields, badge, errors) => {
    fake.answers.set("auto_unsubscribe", answer);
    if (archive) fake.answers.set("apply_mail_action", (a: Record<string, unknown>) => (a.action === "archive" ? (archive as () => Promise<never>)() : null));
    const { result } = await mount(config([account({ autoUnsubscribeEnabled: true })], { settings: { ...settings, postUnsubscribeAction: null } }));
    const m = newsletter();
    await deliver(m);
    await waitFor(() => expect(result.current.activity[0]?.action).not.toBe("unsubscribing"));
    await settle();
    expect(mailCommands()[0]).toBe(`archive+read uid=${m.uid}`);
    const item = result.current.activity[0];
    expect(item).toMatchObject(fields);
    expect(rowBadge(item)).toBe(badge);
    if (item.unsubscribeFailureReason) expect(statusLine(item)).not.toMatch(/left in place/);
    if (item.action === "archived") expect(listDiagnostics().map((d) => `${d.title} ${d.detail}`).join("\n")).not.toMatch(/left in place/);
    expect(result.current.accountMetrics.ic).toMatchObject({ ruleMatches: 1, allowed: 0, errors });
    expect(logged().map((l) => l.action)).toEqual(fields.action === "gone" ? [] : [fields.action]);
    // The briefing hears of the failure only when the message stayed.
    expect(calls("outcome").map((c) => (c[1] as { kind: string }).kind)).toEqual(errors ? ["failed"] : []);
  });

  it("keys iCloud items by UID, so two messages with one Message-ID are two items and one log line each", async () => {
    const { result } = await mount(config([account()]), services({ decideMessage: allowDecision }));
    const listCopy = mail({ messageId: "<same@vendor.example>" });
    const direct = mail({ messageId: "<same@vendor.example>" });
    await deliver(listCopy, direct);
    await waitFor(() => expect(result.current.activity).toHaveLength(2));
    expect(result.current.activity.map((i) => i.id).sort()).toEqual([`ic-uid-77-${listCopy.uid}`, `ic-uid-77-${direct.uid}`]);
    // Later changes of the list write nothing more for them.
    await deliver(mail(), mail(), mail());
    await waitFor(() => expect(result.current.activity).toHaveLength(5));
    await settle();
    const ids = logged().map((l) => l.id);
    expect(ids).toHaveLength(5);
    expect(new Set(ids).size).toBe(5);
  });

  // One unsubscribe of a newsletter found in many messages is one line of
  // the action log, keyed by its record so that a retry counts in its place;
  // the messages its clean-up trashed are each a line of their own.
  it.each<[string, number, number]>([
    ["that left the mail in the inbox", 0, 0],
    ["whose clean-up trashed the sender's mail", 30, 30],
  ])("logs an unsubscribe of 30 messages %s once", async (_name, trashedCount, trashedLines) => {
    const hook = await mount(config([account()]));
    const messages = Array.from({ length: 30 }, (_, i) => mail({ from: "Shop <deals@shop.example>", uid: 9_000 + i, unsubscribeLinks: ["https://shop.example/u"] }));
    const candidates = groupSubscriptionCandidates(messages, ["me@icloud.example"]);
    const outcome = await bulkUnsubscribe(candidates, {
      commands: { unsubscribeSubscription: vi.fn(async () => ({ unsubscribedUrl: "https://shop.example/u", trashedCount, unsubscribeOk: true, error: null })), cancelUnsubscribeSubscription: vi.fn(), updateAccountPreferences: vi.fn() } as never,
      modelSettings: defaultModelSettings,
      isLive: () => true,
    });
    act(() => hook.result.current.addActivityItems(outcome.items));
    await settle();
    const [record] = outcome.items;
    expect(logged().filter((l) => l.action === "unsubscribed")).toEqual([expect.objectContaining({ activityItemId: record.id, accountId: "ic", messageKey: `record ${record.id}` })]);
    const trashed = logged().filter((l) => l.action === "trashed");
    expect(trashed).toHaveLength(trashedLines);
    expect(new Set(trashed.map((l) => l.messageKey)).size).toBe(trashedLines);
  });

  // The clean-up trashes what is in the inbox when it runs, which need not
  // be what the scan saw: the page logs and settles what the core names as
  // trashed, a message the scan did not see among them, and no other. An
  // answer that names nothing is read as all the scanned mail trashed.
  it.each<[string, boolean]>([
    ["names what it trashed", true],
    ["names nothing", false],
  ])("logs the trashed lines of an unsubscribe whose answer %s", async (_name, names) => {
    const hook = await mount(config([account()]));
    const messages = Array.from({ length: 3 }, (_, i) => mail({ from: "Shop <deals@shop.example>", uid: 9_200 + i, uidValidity: 77, unsubscribeLinks: ["https://shop.example/u"] }));
    const trashed = [{ accountId: "ic", uid: 9_200, uidValidity: 77 }, { accountId: "ic", uid: 9_202, uidValidity: 77 }, { accountId: "ic", uid: 9_299, uidValidity: 77 }];
    const answer = { unsubscribedUrl: "https://shop.example/u", trashedCount: 3, unsubscribeOk: true, error: null, ...(names ? { trashed } : {}) };
    const outcome = await bulkUnsubscribe(groupSubscriptionCandidates(messages, ["me@icloud.example"]), {
      commands: { unsubscribeSubscription: vi.fn(async () => answer), cancelUnsubscribeSubscription: vi.fn(), updateAccountPreferences: vi.fn() } as never,
      modelSettings: defaultModelSettings,
      isLive: () => true,
    });
    act(() => hook.result.current.addActivityItems(outcome.items));
    await settle();
    const uids = names ? [9_200, 9_202, 9_299] : [9_200, 9_201, 9_202];
    const keyOf = (uid: number) => processedKey({ accountId: "ic", uid, uidValidity: 77 }, false);
    expect(logged().filter((l) => l.action === "trashed").map((l) => l.messageKey).sort()).toEqual(uids.map(keyOf).sort());
    for (const uid of [9_200, 9_201, 9_202, 9_299])
      expect(settledSince({ accountId: "ic", uid, uidValidity: 77 }, 0), `message ${uid}`).toBe(uids.includes(uid) ? "unsubscribed" : null);
  });

  // Retry from the Activity list unsubscribes again: its record counts
  // what it now says in place of the failure, once, as the action log does.
  it("counts a retried unsubscribe of many messages in place of its failure", async () => {
    const hook = await mount(config([account()]));
    const messages = Array.from({ length: 3 }, (_, i) => mail({ from: "Shop <deals@shop.example>", uid: 9_100 + i, unsubscribeLinks: ["https://shop.example/u"] }));
    const outcome = await bulkUnsubscribe(groupSubscriptionCandidates(messages, ["me@icloud.example"]), {
      commands: { unsubscribeSubscription: vi.fn(async () => ({ unsubscribedUrl: null, trashedCount: 0, unsubscribeOk: false, error: "refused" })), cancelUnsubscribeSubscription: vi.fn(), updateAccountPreferences: vi.fn() } as never,
      modelSettings: defaultModelSettings,
      isLive: () => true,
    });
    const [record] = outcome.items;
    act(() => hook.result.current.addActivityItems(outcome.items));
    expect(hook.result.current.accountMetrics.ic).toMatchObject({ unsubscribeTried: 1, unsubscribeCompleted: 0, errors: 1 });
    act(() => hook.result.current.updateActivityItem(record.id, { action: "unsubscribing", error: undefined }));
    act(() => hook.result.current.updateActivityItem(record.id, { action: "unsubscribed", leftInInbox: true }));
    await settle();
    expect(hook.result.current.accountMetrics.ic).toMatchObject({ unsubscribeTried: 1, unsubscribeCompleted: 1, errors: 0 });
    expect(new Set(logged().filter((l) => l.activityItemId === record.id).map((l) => l.messageKey))).toEqual(new Set([`record ${record.id}`]));
  });

  it("keys a Gmail item by the API id", async () => {
    const { result } = await mount(config([gmail]), services({ decideMessage: allowDecision }));
    await deliver(mail({ accountId: "gm", uid: undefined, uidValidity: undefined, messageId: "18c2f0a9d3b4e5f6" }));
    await waitFor(() => expect(result.current.activity).toHaveLength(1));
    expect(result.current.activity[0].id).toBe("gm-18c2f0a9d3b4e5f6");
  });

  // A verified reply that a sender-bound trash rule still catches: the
  // rule's action is what happened, and a failed move is a failure.
  it.each<[string, unknown, Record<string, unknown>, number]>([
    ["is trashed", null, { action: "trashed", matchedRuleId: "cr-vendor" }, 0],
    ["fails to move", () => Promise.reject("Message not found on the server"), { action: "error", error: "Message not found on the server", matchedRuleId: "cr-vendor" }, 1],
    // Moved by another client in the meantime: not a failure to fix, and no action done.
    ["is found gone", () => Promise.reject(MESSAGE_GONE), { action: "gone", reasoning: MESSAGE_GONE, matchedRuleId: "cr-vendor" }, 0],
  ])("a verified reply a trash rule matches %s", async (_name, answer, fields, errors) => {
    fake.answers.set("message_exists_in_sent", ["rep@vendor.example"]);
    if (answer) fake.answers.set("apply_mail_action", answer);
    const vendorRule = { id: "cr-vendor", description: "Vendor mail", action: "trash", enabled: true, senderConstraint: { email: "rep@vendor.example" } };
    const { result } = await mount(config([account()], { customRules: [vendorRule] }));
    const m = mail({ inReplyTo: "<root.1@icloud.example>", references: "<root.1@icloud.example>" });
    await deliver(m);
    await waitFor(() => expect(result.current.activity).toHaveLength(1));
    expect(result.current.activity[0]).toMatchObject(fields);
    expect(mailCommands()).toEqual([`trash uid=${m.uid}`]);
    expect(logged().map((l) => [l.action, l.matchedRuleId])).toEqual(fields.action === "gone" ? [] : [[fields.action, "cr-vendor"]]);
    expect(result.current.accountMetrics.ic).toMatchObject({ ruleMatches: 1, allowed: 0, errors });
    expect(modelPosts()).toBe(0);
  });

  // iCloud has no labels: the preview does not promise one and the live run
  // does not attempt one; Gmail labels as before.
  it.each<[string, Account, "learning" | "live", string, string[]]>([
    ["an iCloud preview", account({ mode: "learning" }), "learning", "allowed", []],
    ["an iCloud live run", account(), "live", "allowed", ["label+read uid=UID"]],
    ["a Gmail live run", gmail, "live", "labeled", ["label+read uid=null"]],
  ])("a label rule in %s", async (_name, acc, _mode, action, commands) => {
    const labelRules = applyRuleOverrides(
      ruleCatalog.map((r) => ({ ...r })),
      { newsletter: { enabled: true, markAsRead: true, action: "label", folder: "News" } },
    );
    const { result } = await mount(config([acc], { rules: labelRules }));
    const fields = acc.provider === "gmail" ? { accountId: "gm", uid: undefined, uidValidity: undefined, messageId: "18c2f0a9d3b4e5f7" } : {};
    const m = newsletter(fields);
    await deliver(m);
    await waitFor(() => expect(result.current.activity).toHaveLength(1));
    await settle();
    const item = result.current.activity[0];
    expect(item.action).toBe(action);
    expect(item.error).toBeUndefined();
    expect(mailCommands()).toEqual(commands.map((c) => c.replace("UID", String(m.uid))));
    expect(fake.callsOf("apply_mail_action").some((a) => a.labelName === "News")).toBe(acc.provider === "gmail");
    const steps = (item.debugTrace as { steps: { label: string; detail: string }[] }).steps;
    const capability = steps.find((st) => st.label === "Account capability");
    if (acc.provider === "icloud") expect(capability?.detail).toMatch(/has no labels → the label action was skipped/);
    else expect(capability).toBeUndefined();
  });

  it("replays every learning decision, not only the 100 the list shows, and survives a restart", async () => {
    const learning = account({ mode: "learning" });
    const first = await mount(config([learning]));
    const events = Array.from({ length: 130 }, () => mail());
    await deliver(...events);
    await waitFor(() => expect(modelPosts()).toBe(130), { timeout: 20_000 });
    await waitFor(() => expect(first.result.current.activity).toHaveLength(100));
    expect(first.result.current.learningBacklog().items.filter((i) => i.accountId === "ic")).toHaveLength(130);
    // A restart: the page goes, the backlog stays.
    flushReplayBacklog();
    first.unmount();
    resetReplayBacklogForTests();
    expect(JSON.parse(localStorage.getItem(REPLAY_BACKLOG_KEY) as string).items).toHaveLength(130);

    const hook = await mount(config([learning]));
    hook.rerender({ cfg: config([{ ...learning, mode: "live" }]) });
    await act(async () => hook.result.current.replayLearningBacklog("ic"));
    await waitFor(() => expect(fake.callsOf("apply_mail_action")).toHaveLength(130), { timeout: 20_000 });
    expect(new Set(fake.callsOf("apply_mail_action").map((a) => a.uid))).toEqual(new Set(events.map((e) => e.uid)));
    expect(modelPosts()).toBe(130);
    await waitFor(() => expect(hook.result.current.learningBacklog().items).toHaveLength(0));
    expect(hook.result.current.activity.every((i) => !i.previewed)).toBe(true);
    // One preview record and one action record per message.
    const live = logged().filter((l) => !l.previewed);
    expect(live).toHaveLength(130);
    expect(new Set(live.map((l) => l.id)).size).toBe(130);
  }, 60_000);

  it("the replay carries out an entry only once the one before is written off in the backlog's journal", async () => {
    // The core answers the backlog's writes late: a stop before the answer
    // would keep an entry the next start would carry out again.
    const journals = fakeJournals();
    const order: string[] = [];
    fake.answers.set("page_store", async (a: Record<string, unknown>) => {
      if (a.op === "write" && a.name === "backlog") await new Promise((r) => setTimeout(r, 20));
      const answer = journals.command(a);
      if (a.op === "write" && a.name === "backlog")
        for (const c of a.changes as unknown[][]) if (c.length === 1 && String(c[0]).startsWith("item ")) order.push(`written off ${String(c[0]).slice(5)}`);
      return answer;
    });
    fake.answers.set("apply_mail_action", (a: Record<string, unknown>) => void order.push(`archive ${a.uid}`));
    await loadPipelineJournals();
    const learning = account({ mode: "learning" });
    const hook = await mount(config([learning]));
    const [m1, m2] = [mail(), mail()];
    await deliver(m1, m2);
    await waitFor(() => expect(hook.result.current.learningBacklog().items).toHaveLength(2));
    hook.rerender({ cfg: config([{ ...learning, mode: "live" }]) });
    await act(async () => hook.result.current.replayLearningBacklog("ic"));
    await waitFor(() => expect(order).toHaveLength(4));
    const [first, second] = order[0] === `archive ${m1.uid}` ? [m1, m2] : [m2, m1];
    expect(order).toEqual([`archive ${first.uid}`, `written off ic-uid-77-${first.uid}`, `archive ${second.uid}`, `written off ic-uid-77-${second.uid}`]);
  });

  it("stores a message as handled only once the core took the preview its decision made, without waiting for the next change", async () => {
    setJournalRetryForTests(1);
    const journals = fakeJournals();
    fake.answers.set("page_store", (a: Record<string, unknown>) => journals.command(a));
    await loadPipelineJournals();
    journals.refuse({ op: "write", name: "backlog", times: "untilRestart" });
    const hook = await mount(config([account({ mode: "learning" })]));
    const m = mail();
    await deliver(m);
    await waitFor(() => expect(hook.result.current.learningBacklog().items).toHaveLength(1));
    await journalsWritten();
    expect(journals.entries("processed")).toEqual([]);
    journals.restarted();
    await waitFor(() => expect(journals.entries("processed").map(([k]) => k)).toEqual([`ic uid 77 ${m.uid}`]));
    expect(journals.entries("backlog").map(([k]) => k)).toContain(`item ic-uid-77-${m.uid}`);
  });

  it("shows the list and counters the core could read only on a later try, with what was decided meanwhile", async () => {
    setJournalRetryForTests(1);
    const journals = fakeJournals({
      activity: [["old", [1, { id: "old", accountId: "ic", action: "allowed", timestamp: new Date(0).toISOString(), subject: "Earlier" }]]],
      metrics: [["ic", { allowed: 3 }]],
    });
    journals.refuse({ op: "read", name: "activity", times: 3 });
    journals.refuse({ op: "read", name: "metrics", times: 3 });
    fake.answers.set("page_store", (a: Record<string, unknown>) => journals.command(a));
    await loadPipelineJournals();
    const hook = await mount(config([account()]), services({ decideMessage: allowDecision }));
    await deliver(mail({ subject: "Hello" }));
    await waitFor(() => expect(hook.result.current.activity.map((i) => i.subject)).toEqual(["Hello", "Earlier"]));
    expect(hook.result.current.accountMetrics.ic).toMatchObject({ allowed: 4 });
  });

  // What decides whether a message is decided may be in a journal the core
  // could read only on a later try: its processed mark, the user's keep (a
  // keep outlasts the 48 hours of a mark), its wait for a fresh decision.
  // Nothing is decided before that journal is read, and then as it says.
  const HOUR = 3_600_000;
  it.each<[string, JournalName, boolean, number, string[]]>([
    ["its processed mark, read on a later try", "processed", true, 0, []],
    ["the user's keep, read at once", "settled", false, 49 * HOUR, []],
    ["the user's keep, read on a later try", "settled", true, 49 * HOUR, []],
    ["its wait for a fresh decision, read on a later try", "undecided", true, 0, ["Held"]],
  ])("a message announced again is decided as %s says", async (_, name, late, later, expected) => {
    setJournalRetryForTests(1);
    const m = mail({ subject: "Held" });
    const key = `ic uid 77 ${m.uid}`;
    const lines: Record<string, [string, unknown][]> = {
      processed: [[key, { processedAtMs: Date.now(), version: 3 }]],
      settled: [[`ic:uid:77:${m.uid}`, { atMs: Date.now(), action: "kept" }]],
      undecided: [[key, { arrivedMs: Date.now() }]],
    };
    const journals = fakeJournals(name === "settled" ? lines : { processed: lines.processed, [name]: lines[name] });
    if (late) journals.refuse({ op: "read", name, times: "untilRestart" });
    fake.answers.set("page_store", (a: Record<string, unknown>) => journals.command(a));
    await loadPipelineJournals();
    const decided: string[] = [];
    const decide = async (input: DecisionInput) => {
      decided.push(input.subject);
      return allowDecision(input);
    };
    const hook = await mount(config([account()]), services({ decideMessage: decide, now: () => Date.now() + later }));
    await deliver(m);
    await settle();
    if (late) {
      expect(decided).toEqual([]);
      journals.restarted();
      await waitFor(() => expect(journalUnread(name)).toBe(false));
      await settle();
    }
    expect(decided).toEqual(expected);
    expect(hook.result.current.activity.map((i) => i.subject)).toEqual(expected);
  });

  it("decides mail announced while the journals are read only once they are: what they mark handled is not decided again, and nothing is stored before", async () => {
    const [handled, fresh] = [mail({ subject: "Handled before" }), mail({ subject: "New" })];
    const earlier = { id: "earlier", accountId: "ic", action: "allowed", timestamp: new Date(0).toISOString(), subject: "Earlier" };
    const journals = fakeJournals({
      processed: [[`ic uid 77 ${handled.uid}`, { processedAtMs: Date.now(), version: 3 }]],
      activity: [["earlier", [1, earlier]]],
      metrics: [["ic", { allowed: 1 }]],
    });
    let answer: (() => void) | undefined;
    fake.answers.set("page_store", (a: Record<string, unknown>) =>
      a.op === "read" ? new Promise((resolve) => (answer = () => resolve(journals.command(a)))) : journals.command(a),
    );
    const loaded = loadPipelineJournals();
    const decided: string[] = [];
    const decide = async (input: DecisionInput) => {
      decided.push(input.subject);
      return allowDecision(input);
    };
    const hook = renderHook(({ cfg }) => useDecisionPipeline(cfg, services({ decideMessage: decide })), { initialProps: { cfg: config([account()]) } });
    await waitFor(() => expect(fake.listening("mail:new")).toBe(true));
    await deliver(handled, fresh);
    await settle();
    expect(decided).toEqual([]);
    expect(hook.result.current.activity).toEqual([]);
    expect(hook.result.current.accountMetrics).toEqual({});
    expect(fake.callsOf("page_store").filter((a) => a.op === "write")).toEqual([]);
    expect(Object.keys(localStorage).filter((k) => k !== COOLDOWN_KEY)).toEqual([]);
    expect(fake.callsOf("frontend_ready")).toHaveLength(0);
    answer!();
    await loaded;
    await waitFor(() => expect(hook.result.current.activity.map((i) => i.subject)).toEqual(["New", "Earlier"]));
    expect(decided).toEqual(["New"]);
    expect(hook.result.current.accountMetrics.ic).toMatchObject({ allowed: 2 });
    await waitFor(() => expect(fake.callsOf("frontend_ready")).toHaveLength(1));
  });

  it("a screen's changes to the list made while the journals are read are applied once they are, in order, to what they hold", async () => {
    const earlier = { id: "earlier", accountId: "ic", action: "allowed", timestamp: new Date(0).toISOString(), subject: "Earlier" };
    const journals = fakeJournals({ activity: [["earlier", [1, earlier]]], metrics: [["ic", { allowed: 1 }]] });
    let answer: (() => void) | undefined;
    fake.answers.set("page_store", (a: Record<string, unknown>) =>
      a.op === "read" ? new Promise((resolve) => (answer = () => resolve(journals.command(a)))) : journals.command(a),
    );
    const loaded = loadPipelineJournals();
    const hook = renderHook(({ cfg }) => useDecisionPipeline(cfg, services()), { initialProps: { cfg: config([account()]) } });
    act(() => {
      hook.result.current.addActivityItems([{ id: "run", accountId: "ic", action: "unsubscribing", timestamp: new Date(5), subject: "Run" }]);
      hook.result.current.updateActivityItem("run", { action: "unsubscribed" });
    });
    expect(hook.result.current.activity).toEqual([]);
    await act(async () => {
      answer!();
      await loaded;
    });
    await waitFor(() => expect(hook.result.current.activity.map((i) => [i.subject, i.action])).toEqual([["Run", "unsubscribed"], ["Earlier", "allowed"]]));
  });

  it.each([
    ["under another id", "earlier"],
    ["under its own id", "same"],
  ])("a message the list and counters read late held a record of %s keeps one record, counted once", async (_, idOf) => {
    setJournalRetryForTests(1);
    const m = mail({ subject: "Hello" });
    const id = idOf === "same" ? `ic-uid-77-${m.uid}` : "earlier";
    const earlier = { id, accountId: "ic", uid: m.uid, uidValidity: 77, action: "allowed", category: "unclassified", counted: ["allowed"], timestamp: new Date(0).toISOString(), subject: "Earlier" };
    const journals = fakeJournals({ activity: [[id, [1, earlier]]], metrics: [["ic", { allowed: 3 }]] });
    journals.refuse({ op: "read", name: "activity", times: "untilRestart" });
    journals.refuse({ op: "read", name: "metrics", times: "untilRestart" });
    fake.answers.set("page_store", (a: Record<string, unknown>) => journals.command(a));
    await loadPipelineJournals();
    const hook = await mount(config([account()]), services({ decideMessage: allowDecision }));
    await deliver(m);
    await waitFor(() => expect(hook.result.current.activity.map((i) => i.subject)).toEqual(["Hello"]));
    // The core reads them from now on.
    journals.restarted();
    await waitFor(() => expect(journalUnread("activity") || journalUnread("metrics")).toBe(false));
    // The list reads ["Hello"] before the late read lands too: wait for both together.
    await waitFor(() => {
      expect(hook.result.current.activity.map((i) => i.subject)).toEqual(["Hello"]);
      expect(hook.result.current.accountMetrics.ic).toMatchObject({ allowed: 3 });
    });
    await journalsWritten();
    expect(journals.entries("activity").map(([k]) => k)).toEqual([`ic-uid-77-${m.uid}`]);
    expect(journals.entries("metrics")).toEqual([["ic", expect.objectContaining({ allowed: 3 })]]);
  });

  it("gives allow-listed learning decisions their briefing records on go-live", async () => {
    const learning = account({ mode: "learning" });
    const hook = await mount(config([learning]), services({ decideMessage: allowDecision }));
    const m = mail();
    await deliver(m);
    await waitFor(() => expect(hook.result.current.activity).toHaveLength(1));
    expect(calls("record")).toHaveLength(0);
    hook.rerender({ cfg: config([{ ...learning, mode: "live" }]) });
    await act(async () => hook.result.current.replayLearningBacklog("ic"));
    await waitFor(() => expect(calls("record")).toHaveLength(1));
    expect(calls("record")[0][0]).toMatchObject({ id: `ic:uid:77:${m.uid}` });
    expect(hook.result.current.activity[0]).toMatchObject({ action: "allowed", previewed: false });
  });

  it("counts what the bound pushed out of the backlog", async () => {
    const learning = account({ mode: "learning" });
    const hook = await mount(config([learning]), services({ decideMessage: allowDecision }));
    await deliver(...Array.from({ length: REPLAY_BACKLOG_LIMIT + 3 }, () => mail()));
    await waitFor(() => expect(hook.result.current.accountMetrics.ic?.allowed).toBe(REPLAY_BACKLOG_LIMIT + 3), { timeout: 20_000 });
    const backlog = hook.result.current.learningBacklog();
    expect(backlog.items).toHaveLength(REPLAY_BACKLOG_LIMIT);
    expect(backlog.dropped("ic")).toBe(3);
  }, 60_000);

  // The reply threads on the Message-ID header; the provider's own id goes
  // beside it for the provider's reply (a Graph id has no "@").
  it.each<[string, Account, Partial<NewMailEvent>, Record<string, unknown>]>([
    ["iCloud", account({ autoReplyEnabled: true }), { messageId: "<pitch.ic@vendor.example>" }, { originalMessageId: "<pitch.ic@vendor.example>", originalApiId: null }],
    [
      "Gmail",
      account({ id: "gm", provider: "gmail", email: "me@gmail.example", autoReplyEnabled: true }),
      { accountId: "gm", uid: undefined, uidValidity: undefined, messageId: "18c2f0a9d3b4e5f8", internetMessageId: "<pitch.gm@vendor.example>", threadId: "18c2f0a9d3b4e5f0" },
      { originalMessageId: "<pitch.gm@vendor.example>", originalApiId: "18c2f0a9d3b4e5f8", threadId: "18c2f0a9d3b4e5f0" },
    ],
    [
      "Outlook",
      account({ id: "ol", provider: "outlook", email: "me@outlook.example", autoReplyEnabled: true }),
      { accountId: "ol", uid: undefined, uidValidity: undefined, messageId: "AAMkAGI2TG93AAA=", internetMessageId: "<pitch.ol@vendor.example>" },
      { originalMessageId: "<pitch.ol@vendor.example>", originalApiId: "AAMkAGI2TG93AAA=" },
    ],
  ])("an automatic reply from %s names the message by both ids", async (_name, acc, fields, args) => {
    const { result } = await mount(config([acc]));
    await deliver(mail(fields));
    await waitFor(() => expect(result.current.activity[0]?.autoReplied).toBe(true));
    expect(fake.callsOf("send_auto_reply")[0]).toMatchObject({ accountId: acc.id, to: "rep@vendor.example", ...args });
  });

  // The Inbox Cleaner ran between the preview and go-live: what it carried
  // out, or found gone, is not replayed; the rest is, once.
  it("replays only the previews whose message nothing else has handled", async () => {
    const learning = account({ mode: "learning" });
    const hook = await mount(config([learning]));
    const [cleaned, gone, failed, twin] = [mail(), mail(), mail(), mail()];
    twin.messageId = cleaned.messageId; // a list copy: another message with the same Message-ID
    await deliver(cleaned, gone, failed, twin);
    await waitFor(() => expect(hook.result.current.learningBacklog().items).toHaveLength(4));
    const outcome = (m: NewMailEvent, fields: Partial<ActivityItem>): ActivityItem => ({
      id: `inbox-cleaner-ic:uid:77:${m.uid}-${fields.action}`,
      accountId: "ic",
      seq: m.seq,
      uid: m.uid,
      uidValidity: m.uidValidity,
      messageId: m.messageId,
      action: "archived",
      timestamp: new Date(),
      ...fields,
    });
    act(() =>
      hook.result.current.addActivityItems([
        outcome(cleaned, { action: "archived" }),
        outcome(gone, { action: "error", error: MESSAGE_GONE }),
        outcome(failed, { action: "error", error: "UID MOVE to Archive: NO [SERVERBUG] try later" }),
      ]),
    );
    const left = hook.result.current.learningBacklog().items;
    expect(left.map((i) => i.uid).sort()).toEqual([failed.uid, twin.uid].sort());
    expect((await hook.result.current.goLiveForecast("ic")).acting).toHaveLength(2);

    hook.rerender({ cfg: config([{ ...learning, mode: "live" }]) });
    await act(async () => hook.result.current.replayLearningBacklog("ic"));
    await waitFor(() => expect(hook.result.current.learningBacklog().items).toHaveLength(0));
    expect(mailCommands().sort()).toEqual([`archive uid=${failed.uid}`, `archive uid=${twin.uid}`].sort());
    // The briefing records keep the time their messages were handled.
    const previewedAt = new Map(left.map((i) => [i.uid, i.timestamp.getTime()]));
    for (const [input] of calls("record") as [{ uid: number; ts: number; replayed: boolean }][])
      expect(input).toMatchObject({ ts: previewedAt.get(input.uid), replayed: true });
  });

  // Going live, the rule's archive runs before the unsubscribe: the record
  // tells what the message went through.
  it.each<[string, unknown, Record<string, unknown>, string[]]>([
    ["the unsubscribe is refused", null, { action: "archived", unsubscribeFailureReason: refused }, ["archived"]],
    ["the message is gone", () => Promise.reject(MESSAGE_GONE), { action: "gone", reasoning: MESSAGE_GONE }, []],
  ])("a replayed newsletter when %s", async (_name, archive, fields, done) => {
    fake.answers.set("auto_unsubscribe", { success: true, finalAction: "left", reason: `${refused} The message was left in place.` });
    if (archive) fake.answers.set("apply_mail_action", archive);
    const learning = account({ mode: "learning", autoUnsubscribeEnabled: true });
    const cfg = (acc: Account) => config([acc], { settings: { ...settings, postUnsubscribeAction: null } });
    const hook = await mount(cfg(learning));
    await deliver(newsletter());
    await waitFor(() => expect(hook.result.current.activity[0]?.previewed).toBe(true));
    hook.rerender({ cfg: cfg({ ...learning, mode: "live" }) });
    await act(async () => hook.result.current.replayLearningBacklog("ic"));
    await waitFor(() => expect(hook.result.current.learningBacklog().items).toHaveLength(0));
    await settle();
    const item = hook.result.current.activity[0];
    expect(hook.result.current.activity).toHaveLength(1);
    expect(item).toMatchObject({ ...fields, previewed: false });
    expect(item.error).toBeUndefined();
    expect(statusLine(item) ?? "").not.toMatch(/left in place/);
    expect(hook.result.current.accountMetrics.ic).toMatchObject({ ruleMatches: 1, errors: 0 });
    expect(logged().filter((l) => l.previewed !== true).map((l) => l.action)).toEqual(done);
  });

  // A preview, then the Inbox Cleaner's outcome for the same message: one
  // record, one rule match, and the action log counts the outcome alone.
  it.each<[string, () => Promise<unknown>, string, number, string[]]>([
    ["archives it", async () => null, "archived", 0, ["archived"]],
    ["fails on it", () => Promise.reject("Mailbox is read-only"), "error", 1, ["error"]],
    ["finds it gone", () => Promise.reject(MESSAGE_GONE), "gone", 0, []],
  ])("a preview the Inbox Cleaner then %s is counted once", async (_name, archive, action, errors, done) => {
    const learning = account({ mode: "learning" });
    const hook = await mount(config([learning]));
    const m = mail();
    await deliver(m);
    await waitFor(() => expect(hook.result.current.activity[0]?.previewed).toBe(true));
    expect(hook.result.current.accountMetrics.ic).toMatchObject({ ruleMatches: 1, errors: 0 });
    const cleaned = { ...m, unsubscribeLinks: [], category: "cold_email", confidence: 95, matchedRuleId: "cold", ruleAction: "archive", ruleLabel: null, markAsRead: false, shouldUnsubscribe: false } as CleanAction;
    await act(() =>
      applyPlan(
        { mailActions: [cleaned], unsubscribes: [] },
        {
          commands: { applyMailAction: archive, autoUnsubscribe: async () => ({}) as never, cancelAutomaticUnsubscribes: async () => null },
          accounts: [learning],
          settings,
          modelSettings: defaultModelSettings,
          onActivity: (items) => hook.result.current.addActivityItems(items),
        },
      ),
    );
    await settle();
    const { activity, accountMetrics } = hook.result.current;
    expect(activity.map((i) => i.action)).toEqual([action]);
    expect(accountMetrics.ic).toMatchObject({ ruleMatches: 1, errors, allowed: 0 });
    // Previews are kept apart from what was done.
    expect(logged().filter((l) => l.previewed === true).map((l) => l.action)).toEqual(["archived"]);
    expect(logged().filter((l) => l.previewed !== true).map((l) => l.action)).toEqual(done);
  });

  // The calibration scan previewed two iCloud messages sharing a
  // Message-ID, and the watcher announced one of them again while learning.
  it("keeps the wizard's previews apart by UID and replays a message both saw once", async () => {
    const learning = account({ mode: "learning" });
    const hook = await mount(config([learning]));
    const [listCopy, direct] = [mail(), mail()];
    direct.messageId = listCopy.messageId;
    const scanned = [listCopy, direct].map(
      (m) => ({ ...m, unsubscribeLinks: [], category: "cold_email", confidence: 95, matchedRuleId: "cold_email", ruleAction: "archive", ruleLabel: null, markAsRead: false, shouldUnsubscribe: false, classificationStatus: "actionable", scanRoute: "evaluated" }) as ScannedMessage,
    );
    act(() => hook.result.current.addActivityItems(previewActivityItems(scanned, new Date(), [learning])));
    expect(hook.result.current.learningBacklog().items).toHaveLength(2);
    await deliver(direct);
    await waitFor(() => expect(hook.result.current.activity[0].debugTrace).toBeDefined());
    expect(hook.result.current.learningBacklog().items.map((i) => i.uid).sort()).toEqual([listCopy.uid, direct.uid].sort());

    hook.rerender({ cfg: config([{ ...learning, mode: "live" }]) });
    await act(async () => hook.result.current.replayLearningBacklog("ic"));
    await waitFor(() => expect(hook.result.current.learningBacklog().items).toHaveLength(0));
    expect(mailCommands().sort()).toEqual([`archive uid=${listCopy.uid}`, `archive uid=${direct.uid}`].sort());
  });

  // A spoofed newsletter's links must never be visited: the verdict the scan
  // or the watcher saw goes with the replay, and a record older than
  // verdicts goes as unknown, never as a failed authentication.
  it("sends each preview's sender verdict with its replayed unsubscribe", async () => {
    const learning = account({ mode: "learning" });
    fake.answers.set("auto_unsubscribe", { success: true, finalAction: "unsubscribed", selectedUrl: null, reason: null });
    const unsubscribeOnly = async (input: DecisionInput): Promise<Decision> => ({
      route: "evaluated",
      classification: { category: "newsletter", confidence: 95, reasoning: "", status: "ok" } as Decision["classification"],
      resolution: { activeRule: null, matchedRuleId: null, activityAction: "allowed", ruleAction: null, markAsRead: false },
      shouldUnsubscribe: true,
      plannedActions: [{ type: "unsubscribe" }],
      trace: decisionTrace(input.from, input.subject, "unsubscribed", []),
    });
    const hook = await mount(config([learning]), services({ decideMessage: unsubscribeOnly }));
    const verdicts = [false, undefined, true];
    // Senders of their own: one domain is unsubscribed from once an hour.
    const scanned = verdicts.map(
      (inboundAuthenticated, n) =>
        ({ ...newsletter({ inboundAuthenticated, from: `Weekly <news@letters${n}.example>`, listId: `<weekly.letters${n}.example>` }), unsubscribeLinks: ["https://letters.example/unsub"], category: "newsletter", confidence: 95, matchedRuleId: null, ruleAction: null, ruleLabel: null, markAsRead: false, shouldUnsubscribe: true, classificationStatus: "actionable", scanRoute: "evaluated" }) as ScannedMessage,
    );
    const previews = previewActivityItems(scanned, new Date(), [learning]);
    // One stored before previews kept the verdict.
    const lost: ActivityItem = { ...previews[2], id: "ic-uid-77-999", uid: 999, from: "Weekly <news@letters9.example>", replay: { ...previews[2].replay, listId: "<weekly.letters9.example>" } };
    delete lost.inboundAuthenticated;
    delete (lost.replay as Record<string, unknown>).inboundAuthenticated;
    act(() => hook.result.current.addActivityItems([...previews, lost]));
    hook.rerender({ cfg: config([{ ...learning, mode: "live" }]) });
    await act(async () => hook.result.current.replayLearningBacklog("ic"));
    await waitFor(() => expect(fake.callsOf("auto_unsubscribe")).toHaveLength(4));
    const sent = new Map(fake.callsOf("auto_unsubscribe").map((a) => [a.uid, a]));
    expect(scanned.map((m) => sent.get(m.uid)?.inboundAuthenticated)).toEqual([false, null, true]);
    // As the core receives it.
    expect(JSON.parse(JSON.stringify(sent.get(999)))).toHaveProperty("inboundAuthenticated", null);
  });

  it("writes off each replayed item before the next one starts", async () => {
    const learning = account({ mode: "learning" });
    const first = await mount(config([learning]));
    const events = [mail(), mail(), mail()];
    await deliver(...events);
    await waitFor(() => expect(first.result.current.learningBacklog().items).toHaveLength(3));
    flushReplayBacklog();
    // The second move never answers: the page stops while it runs.
    let moves = 0;
    fake.answers.set("apply_mail_action", () => (++moves === 2 ? new Promise(() => {}) : null));
    first.rerender({ cfg: config([{ ...learning, mode: "live" }]) });
    act(() => first.result.current.replayLearningBacklog("ic"));
    await waitFor(() => expect(moves).toBe(2));
    const carriedOut = fake.callsOf("apply_mail_action")[0].uid;
    first.unmount();
    resetReplayBacklogForTests();

    fake.answers.set("apply_mail_action", null);
    const hook = await mount(config([{ ...learning, mode: "live" }]));
    const owed = hook.result.current.learningBacklog().items.map((i) => i.uid);
    expect(owed).toHaveLength(2);
    expect(owed).not.toContain(carriedOut);
    await act(async () => hook.result.current.replayLearningBacklog("ic"));
    await waitFor(() => expect(hook.result.current.learningBacklog().items).toHaveLength(0));
    const uids = fake.callsOf("apply_mail_action").map((a) => a.uid);
    expect(uids.filter((u) => u === carriedOut)).toHaveLength(1);
    // Once all is written, the list of items written off is no longer needed.
    flushReplayBacklog();
    expect(localStorage.getItem(REPLAY_BACKLOG_DONE_KEY)).toBeNull();
  });

  it("keeps the record of what was carried out while the backlog cannot be written", async () => {
    const learning = account({ mode: "learning" });
    const first = await mount(config([learning]));
    await deliver(mail(), mail());
    await waitFor(() => expect(first.result.current.learningBacklog().items).toHaveLength(2));
    flushReplayBacklog();
    // The page's storage is full from here on for the backlog itself.
    const setItem = Storage.prototype.setItem;
    const full = vi.spyOn(Storage.prototype, "setItem").mockImplementation(function (this: Storage, key: string, value: string) {
      if (key === REPLAY_BACKLOG_KEY) throw new DOMException("full", "QuotaExceededError");
      setItem.call(this, key, value);
    });
    try {
      first.rerender({ cfg: config([{ ...learning, mode: "live" }]) });
      await act(async () => first.result.current.replayLearningBacklog("ic"));
      await waitFor(() => expect(first.result.current.learningBacklog().items).toHaveLength(0));
      flushReplayBacklog();
    } finally {
      full.mockRestore();
    }
    const carriedOut = fake.callsOf("apply_mail_action").map((a) => a.uid);
    expect(carriedOut).toHaveLength(2);
    first.unmount();
    resetReplayBacklogForTests();

    const hook = await mount(config([{ ...learning, mode: "live" }]));
    expect(hook.result.current.learningBacklog().items).toEqual([]);
  });

  // Read as empty, the backlog would end the replay with nothing carried
  // out, and the previews read later would wait for good. A keep made while
  // it was unread could not withdraw its preview: the replay asks the keep.
  it.each([
    ["", false],
    [", but for a message kept meanwhile", true],
  ])("a go-live whose backlog the core could read only on a later try carries it out once it is read%s", async (_, keepOne) => {
    setJournalRetryForTests(1);
    const journals = fakeJournals();
    fake.answers.set("page_store", (a: Record<string, unknown>) => journals.command(a));
    await loadPipelineJournals();
    const learning = account({ mode: "learning" });
    const first = await mount(config([learning]));
    const events = [mail(), mail()];
    await deliver(...events);
    await waitFor(() => expect(first.result.current.learningBacklog().items).toHaveLength(2));
    flushReplayBacklog();
    await journalsWritten();
    first.unmount();
    resetJournalsForTests();
    resetReplayBacklogForTests();
    resetProcessedStoreForTests();
    resetSettledLedgerForTests();
    resetUndecidedForTests();
    resetActivityStoreForTests();

    journals.refuse({ op: "read", name: "backlog", times: "untilRestart" });
    await loadPipelineJournals();
    const live = { ...learning, mode: "live" as const };
    const hook = await mount(config([live]));
    if (keepOne) act(() => hook.result.current.addActivityItems([], [{ id: "kept", accountId: "ic", uid: events[0].uid, uidValidity: 77, action: "allowed", timestamp: new Date() }]));
    act(() => hook.result.current.replayLearningBacklog("ic"));
    await settle();
    expect(fake.callsOf("apply_mail_action")).toEqual([]);
    journals.restarted();
    const due = (keepOne ? events.slice(1) : events).map((e) => e.uid);
    await waitFor(() => expect(fake.callsOf("apply_mail_action").map((a) => a.uid).sort()).toEqual(due.sort()));
    await waitFor(() => expect(hook.result.current.learningBacklog().items).toEqual([]));
    expect(unfinishedReplays()).toEqual([]);
  });

  it("takes over the previews a list stored before the backlog existed", async () => {
    const stored = [
      { id: "ic-uid-77-901", accountId: "ic", seq: 1, uid: 901, uidValidity: 77, action: "archived", timestamp: new Date(0).toISOString(), previewed: true, replay: { unsubscribeLinks: [] }, from: "a@x.example", subject: "s" },
      { id: "ic-uid-77-902", accountId: "ic", seq: 2, uid: 902, uidValidity: 77, action: "archived", timestamp: new Date(0).toISOString(), previewed: false, from: "a@x.example", subject: "s" },
    ];
    localStorage.setItem(ACTIVITY_KEY, JSON.stringify(stored));
    const hook = await mount(config([account({ mode: "learning" })]));
    expect(hook.result.current.learningBacklog().items.map((i) => i.id)).toEqual(["ic-uid-77-901"]);
  });

  it("is shown as not classified and decided once the model answers again: after the watchers announce the inbox again, and after a restart", async () => {
    fake.answers.set("restart_active_watchers", null);
    fake.answers.set("validate_model_config", null);
    const modelDown = () => s.fault({ path: "/v1/messages", status: 503, body: "overloaded", times: 3 });
    const itemOf = (hook: Awaited<ReturnType<typeof mount>>, m: NewMailEvent) => hook.result.current.activity.find((i) => i.messageId === m.messageId);

    modelDown();
    let hook = await mount(config([account()]));
    const first = mail();
    await deliver(first);
    await waitFor(() => expect(itemOf(hook, first)).toBeDefined());
    expect(itemOf(hook, first)).toMatchObject({ action: "unclassified", category: "unclassified" });
    const trace = itemOf(hook, first)?.debugTrace as { steps: { label: string; result: string }[] };
    expect(trace.steps.find((x) => x.label === "Classification")?.result).toBe("fail");
    expect(fake.callsOf("restart_active_watchers")).toHaveLength(0);

    // The model answers the next message: the watchers announce the inbox
    // again, and only the undecided message is asked about.
    const second = mail();
    await deliver(second);
    await waitFor(() => expect(fake.callsOf("restart_active_watchers")).toHaveLength(1));
    // Its own reason, not the network's.
    expect(fake.callsOf("restart_active_watchers")[0]).toEqual({ reason: "model_answers" });
    const asked = modelPosts();
    await deliver(first, second);
    await waitFor(() => expect(itemOf(hook, first)?.action).toBe("archived"));
    await settle();
    expect(modelPosts()).toBe(asked + 1);
    expect(hook.result.current.activity).toHaveLength(2);

    // Left undecided, then the page starts again: the watchers' catch-up
    // announces it again and it is decided.
    modelDown();
    const third = mail();
    await deliver(third);
    await waitFor(() => expect(itemOf(hook, third)?.action).toBe("unclassified"));
    hook.unmount();
    resetProcessedStoreForTests();
    resetUndecidedForTests();
    const started = fake.callsOf("frontend_ready").length;
    hook = renderHook(({ cfg }) => useDecisionPipeline(cfg, services()), { initialProps: { cfg: config([account()]) } });
    await waitFor(() => expect(fake.callsOf("frontend_ready").length).toBeGreaterThan(started));
    await deliver(first, second, third);
    await waitFor(() => expect(itemOf(hook, third)?.action).toBe("archived"));
    await settle();
    // Three failed attempts for it, one answer; none for the two decided ones.
    expect(modelPosts()).toBe(asked + 5);
    expect(hook.result.current.activity).toHaveLength(3);
  });

  // "Just these messages" on a card whose message the model left waiting:
  // neither its next announcement nor an Inbox Cleaner scan acts on it.
  // A fresh decision holds the message's claim while it runs; one that
  // throws gives it back, or the message would never be decided again.
  it("a message whose fresh decision threw is decided when it is announced again", async () => {
    fake.answers.set("restart_active_watchers", null);
    const hook = await mount(config([account()]));
    s.fault({ path: "/v1/messages", status: 503, body: "overloaded", times: 3 });
    const m = mail();
    await deliver(m);
    await waitFor(() => expect(hook.result.current.activity[0]?.action).toBe("unclassified"));
    hook.unmount();
    let calls = 0;
    const again = await mount(
      config([account()]),
      services({
        decideMessage: async (input) => {
          calls += 1;
          if (calls === 1) throw new Error("The decision broke off.");
          return allowDecision(input);
        },
      }),
    );
    await deliver(m);
    await settle();
    await deliver(m);
    await waitFor(() => expect(again.result.current.activity[0]?.action).toBe("allowed"));
    expect(calls).toBe(2);
  });

  it("a kept message stays kept though it was waiting for a fresh decision", async () => {
    fake.answers.set("restart_active_watchers", null);
    const hook = await mount(config([account()]));
    s.fault({ path: "/v1/messages", status: 503, body: "overloaded", times: 3 });
    const [kept, other] = [mail(), mail()];
    await deliver(kept);
    await waitFor(() => expect(hook.result.current.activity[0]?.action).toBe("unclassified"));
    expect(isUndecided(processedKey(kept, false)!, Date.now())).toBe(true);
    const ref = { id: `ic-uid-77-${kept.uid}`, accountId: "ic", uid: kept.uid, uidValidity: 77, messageId: kept.messageId, action: "allowed", timestamp: new Date() };
    act(() => hook.result.current.addActivityItems([], [ref]));
    // Nothing waits for the model on its behalf any more.
    expect(isUndecided(processedKey(kept, false)!, Date.now())).toBe(false);
    await deliver(kept);
    await settle();
    expect(mailCommands()).toEqual([]);

    const archive: Decision = {
      route: "evaluated",
      classification: { category: "cold_email", confidence: 95, reasoning: "", status: "ok" } as Decision["classification"],
      resolution: { activeRule: rules.find((r) => r.category === "cold_email")!, matchedRuleId: "cold_email", activityAction: "archived", ruleAction: "archive", markAsRead: false },
      shouldUnsubscribe: false,
      plannedActions: [{ type: "archive" }],
      trace: decisionTrace(kept.from, kept.subject, "archived", []),
    };
    const ctx = { accountEmails: ["me@icloud.example"], protection: [], unsubscribedSenders: new Set<string>(), markAsReadNoMatterWhat: false, accountAutoUnsubscribe: () => false };
    expect([kept, other].map((m) => planMessage(m, archive, ctx).action?.ruleAction ?? null)).toEqual([null, "archive"]);
  });

  it("decides mail that came before a model was chosen once one answers, as after an outage", async () => {
    fake.answers.set("restart_active_watchers", null);
    fake.answers.set("validate_model_config", null);
    const noKey = { ...defaultModelSettings, provider: "anthropic" as const, apiKey: "" };
    const hook = await mount(config([account()], { modelSettings: noKey }));
    const early = mail();
    await deliver(early);
    await waitFor(() => expect(hook.result.current.activity).toHaveLength(1));
    await settle();
    expect(fake.callsOf("restart_active_watchers")).toHaveLength(0);
    // The model is chosen and answers the next message: the inbox is
    // announced again and the early message decided.
    hook.rerender({ cfg: config([account()]) });
    const next = mail();
    await deliver(next);
    await waitFor(() => expect(fake.callsOf("restart_active_watchers")).toHaveLength(1));
    await deliver(early, next);
    await waitFor(() => expect(hook.result.current.activity.find((i) => i.messageId === early.messageId)?.action).toBe("archived"));
  });

  // A rule bound to the sender acts without the model: what it did is the
  // decision, counted once and never made again.
  it("a sender-bound rule that takes a message while the model is down is what happened to it", async () => {
    fake.answers.set("restart_active_watchers", null);
    const vendorRule = { id: "cr-vendor", description: "Vendor mail", action: "trash", enabled: true, senderConstraint: { email: "rep@vendor.example" } };
    const { result } = await mount(config([account()], { customRules: [vendorRule] }));
    s.fault({ path: "/v1/messages", status: 503, body: "overloaded", times: 10 });
    const m = mail();
    await deliver(m);
    await waitFor(() => expect(result.current.activity).toHaveLength(1));
    await settle();
    expect(result.current.activity[0]).toMatchObject({ action: "trashed", matchedRuleId: "cr-vendor" });
    expect(mailCommands()).toEqual([`trash uid=${m.uid}`]);
    expect(result.current.accountMetrics.ic).toMatchObject({ ruleMatches: 1, allowed: 0 });
    expect(isUndecided(processedKey(m, false)!, Date.now())).toBe(false);
  });
});

// The confirmation, when it opens, and the replay after it decide each
// preview with the same function: what it names is what the replay does.
describe("go-live confirmation against the replay", () => {
  const learning = account({ mode: "learning" });
  const live = { ...learning, mode: "live" as const };
  const withRule = (id: string, enabled: boolean) => rules.map((r) => (r.id === id ? { ...r, enabled } : r));
  const scannedOf = (m: NewMailEvent, fields: Partial<ScannedMessage> = {}): ScannedMessage =>
    ({
      ...m,
      unsubscribeLinks: m.unsubscribeLinks ?? [],
      category: "cold_email",
      confidence: 95,
      matchedRuleId: "cold",
      ruleAction: "archive",
      ruleLabel: "Cold",
      markAsRead: false,
      shouldUnsubscribe: false,
      classificationStatus: "actionable",
      scanRoute: "evaluated",
      ...fields,
    }) as ScannedMessage;
  // Past the part of the body a setup preview keeps.
  const longBody = `${"Hello there. ".repeat(600)}Please pay invoice 7731 today.`;
  const invoiceRule: CustomRule = { id: "invoices", description: "Body contains 'invoice 7731'", action: "archive", enabled: true };
  // A file attached after the part of the body a setup preview keeps.
  const attachedBody = `Content-Type: multipart/mixed; boundary="b"\n\n--b\nContent-Type: text/plain; charset=utf-8\n\n${"Hello there. ".repeat(600)}\n--b\nContent-Type: application/pdf\nContent-Disposition: attachment; filename="contract.pdf"\n\nAAAA\n--b--\n`;
  const bareRule: CustomRule = { id: "bare", description: "Emails without attachments", action: "trash", enabled: true };
  const reportRule: CustomRule = { id: "reports", description: "Mail about the quarterly report", action: "trash", enabled: true };
  // What the model stand-in settles once a decision asks it: the report rule.
  const modelPicks = (input: DecisionInput) =>
    input.cachedClassification || input.modelPass === false || !input.customRules.some((r) => r.id === reportRule.id)
      ? realDecide(input)
      : realDecide({ ...input, cachedClassification: { category: "unknown", confidence: 0, matchedCustomRuleId: "reports", status: "ok" } });

  type Case = {
    name: string;
    // Puts the previews in place while learning; answers the config at go-live.
    arrange: (hook: Awaited<ReturnType<typeof mount>>) => Promise<Partial<PipelineConfig>>;
    fetch?: () => Promise<string>;
    acting: number;
    again: number;
    done: string[];
  };
  const cases: Case[] = [
    {
      name: "a rule switched on after the preview",
      arrange: async (hook) => {
        hook.rerender({ cfg: config([learning], { rules: withRule("cold", false) }) });
        await deliver(mail({ uid: 501 }));
        await waitFor(() => expect(hook.result.current.learningBacklog().items).toHaveLength(1));
        return {};
      },
      acting: 1,
      again: 0,
      done: ["archive uid=501"],
    },
    {
      name: "a rule switched off after the preview",
      arrange: async (hook) => {
        await deliver(mail({ uid: 502 }));
        await waitFor(() => expect(hook.result.current.learningBacklog().items).toHaveLength(1));
        return { rules: withRule("cold", false) };
      },
      acting: 0,
      again: 0,
      done: [],
    },
    {
      name: "a sender already unsubscribed from",
      arrange: async (hook) => {
        const m = newsletter({ uid: 503 });
        act(() => hook.result.current.addActivityItems(previewActivityItems([scannedOf(m, { category: "newsletter", matchedRuleId: "newsletter", shouldUnsubscribe: true })], new Date(), [learning], undefined, [])));
        saveUnsubscribedRecord([subscriptionEntryOf(m, new Set(["me@icloud.example"]))!]);
        return { settings: { ...settings, autoUnsubscribeByDefault: true } };
      },
      acting: 1,
      again: 0,
      // The move that follows an unsubscribe, without a visit, marking read
      // as the rule's own mark as read before it.
      done: ["label+read uid=503", "archive+read uid=503"],
    },
    {
      name: "a kept message",
      arrange: async (hook) => {
        const s = scannedOf(mail({ uid: 504 }));
        act(() => hook.result.current.addActivityItems(previewActivityItems([s], new Date(), [learning], undefined, [])));
        const marks = { keptSenders: ["rep@vendor.example"], staySubscribedSenders: [] };
        act(() => hook.result.current.addActivityItems([], keptMessageRefs([s], new Date(), [learning], marks)));
        return {};
      },
      acting: 0,
      again: 0,
      done: [],
    },
    {
      name: "a rule the cached classification never weighed, left to the model",
      arrange: async (hook) => {
        const s = scannedOf(mail({ uid: 505, subject: "Numbers" }), { category: "unknown", matchedRuleId: null, ruleAction: null, shouldUnsubscribe: true });
        act(() => hook.result.current.addActivityItems(previewActivityItems([s], new Date(), [learning], undefined, [])));
        return { customRules: [reportRule] };
      },
      acting: 0,
      again: 1,
      done: ["trash uid=505"],
    },
    {
      name: "a rule on body text past what a setup preview keeps",
      arrange: async (hook) => {
        const s = scannedOf(mail({ uid: 506, body: longBody }), { category: "unknown", matchedRuleId: null, ruleAction: null, shouldUnsubscribe: true });
        act(() => hook.result.current.addActivityItems(previewActivityItems([s], new Date(), [learning], undefined, [])));
        return { customRules: [invoiceRule] };
      },
      fetch: async () => longBody,
      acting: 0,
      again: 1,
      done: ["archive uid=506"],
    },
    {
      name: "a rule on attachments past what a setup preview keeps",
      arrange: async (hook) => {
        const s = scannedOf(mail({ uid: 508, body: attachedBody }), { category: "unknown", matchedRuleId: null, ruleAction: null, shouldUnsubscribe: true });
        act(() => hook.result.current.addActivityItems(previewActivityItems([s], new Date(), [learning], undefined, [])));
        return { customRules: [bareRule] };
      },
      fetch: async () => attachedBody,
      acting: 0,
      again: 1,
      done: [],
    },
  ];

  it.each(cases)("$name", async ({ arrange, fetch, acting, again, done }) => {
    const fetched: unknown[] = [];
    const svc = services({
      decideMessage: modelPicks,
      fetchMessageBody: async (m) => {
        fetched.push(m);
        return fetch ? fetch() : Promise.reject(new Error("not asked for"));
      },
    });
    const hook = await mount(config([learning]), svc);
    const atGoLive = config([live], await arrange(hook));
    hook.rerender({ cfg: { ...atGoLive, accounts: [learning] } });
    const before = fake.calls.length;
    const forecast = await hook.result.current.goLiveForecast("ic");
    // Nothing done, fetched or asked while the dialog is open.
    expect(fake.calls.slice(before)).toEqual([]);
    expect(fetched).toEqual([]);
    expect({ acting: forecast.acting.length, again: forecast.again }).toEqual({ acting, again });

    hook.rerender({ cfg: atGoLive });
    await act(async () => hook.result.current.replayLearningBacklog("ic"));
    await waitFor(() => expect(hook.result.current.learningBacklog().items).toHaveLength(0));
    expect([...mailCommands(), ...fake.callsOf("auto_unsubscribe").map((a) => `visit uid=${a.uid}`)]).toEqual(done);
    // What the confirmation named is among what was done, a visit only where one was made.
    for (const a of forecast.acting) expect(done.some((d) => d.endsWith(`uid=${a.id.split("-").pop()}`))).toBe(true);
    expect(forecast.acting.some((a) => a.acts.includes("unsubscribe")), "a visit named").toBe(fake.callsOf("auto_unsubscribe").length > 0);
  });

  // Nine previews of five lists, the unsubscribe archiving what it leaves:
  // the confirmation names one unsubscribe for each list, the archives
  // apart, and, under the failure choice "Leave it", what stays should one fail.
  it.each([
    [true, "leave", "5 subscriptions to unsubscribe from, 9 to archive", 5, 9],
    [false, "leave", "5 subscriptions to unsubscribe from, 9 to archive", 5, 0],
    [true, "trash", "5 subscriptions to unsubscribe from, 9 to archive", 5, 9],
  ] as const)("names each list's unsubscribe once and its archives apart (pages answer %s, failure choice %s)", async (pagesWork, failureChoice, acts, visits, archives) => {
    const lists = [3, 2, 2, 1, 1];
    const unsubscribeThenArchive = async (input: DecisionInput): Promise<Decision> => ({
      route: "evaluated",
      classification: { category: "newsletter", confidence: 95, reasoning: "A digest", status: "ok" },
      resolution: { activeRule: rules.find((r) => r.id === "newsletter")!, matchedRuleId: "newsletter", activityAction: "unsubscribed", ruleAction: null, markAsRead: false },
      shouldUnsubscribe: true,
      plannedActions: [{ type: "unsubscribe", postAction: { type: "archive" } }],
      trace: decisionTrace(input.from, input.subject, "x", []),
    }) as Decision;
    fake.answers.set("auto_unsubscribe", () =>
      pagesWork
        ? { success: true, finalAction: "unsubscribed", selectedUrl: "https://letters.example/unsub", reason: null }
        : { success: false, finalAction: "left", selectedUrl: "https://letters.example/unsub", reason: "The page refused." },
    );
    const cfg = (a: Account) => config([a], { settings: { ...settings, unsubscribeFailureAction: failureChoice, postUnsubscribeAction: "archive" } });
    const hook = await mount(cfg(learning), services({ decideMessage: unsubscribeThenArchive }));
    const previews = lists.flatMap((n, l) =>
      Array.from({ length: n }, (_, i) =>
        scannedOf(newsletter({ uid: 700 + l * 10 + i, from: `List ${l} <news@list${l}.example>`, listId: `<l${l}.lists.example>`, unsubscribeLinks: [`https://list${l}.example/u`] }), {
          category: "newsletter",
          matchedRuleId: "newsletter",
          ruleAction: null,
          shouldUnsubscribe: true,
        }),
      ),
    );
    act(() => hook.result.current.addActivityItems(previewActivityItems(previews, new Date(), [learning], undefined, [])));
    await waitFor(() => expect(hook.result.current.learningBacklog().items).toHaveLength(9));
    hook.rerender({ cfg: cfg(live) });
    const forecast = await hook.result.current.goLiveForecast("ic");
    const text = goLiveSummary([live], () => forecast).text;
    expect(text).toContain(`across 9 messages (${acts})`);
    const leftNote = "Should an unsubscribe fail, its mail stays in the inbox as it is";
    if (failureChoice === "leave") expect(text).toContain(`${leftNote} (your choice "Leave it" for a failed unsubscribe): up to 9 messages.`);
    else expect(text).not.toContain(leftNote);

    await act(async () => hook.result.current.replayLearningBacklog("ic"));
    await waitFor(() => expect(hook.result.current.learningBacklog().items).toHaveLength(0));
    await settle();
    // What the dialog said: one page visited for each list.
    expect(new Set(fake.callsOf("auto_unsubscribe").map((a) => String(a.from))).size).toBe(visits);
    expect(fake.callsOf("auto_unsubscribe")).toHaveLength(visits);
    // Archived by the core after a visit, or by the page for a list already left.
    const archivedByVisit = pagesWork ? fake.callsOf("auto_unsubscribe").filter((a) => a.postAction === "archive").length : 0;
    expect(archivedByVisit + mailCommands().filter((c) => c.startsWith("archive")).length).toBe(archives);
  });

  // Each dry decision may wait on a Sent lookup: a few run at once, and the
  // count keeps the backlog's order whichever lookup answers first.
  it("decides the confirmation's previews a few at a time, in backlog order", async () => {
    let running = 0;
    let most = 0;
    const held: (() => void)[] = [];
    fake.answers.set("message_exists_in_sent", () => {
      most = Math.max(most, ++running);
      return new Promise((resolve) => held.push(() => (running--, resolve(null))));
    });
    const hook = await mount(config([learning]));
    const uids = Array.from({ length: 10 }, (_, i) => 601 + i);
    const replies = uids.map((uid) => scannedOf(mail({ uid, inReplyTo: `<t${uid}@icloud.example>`, references: `<t${uid}@icloud.example>` })));
    act(() => hook.result.current.addActivityItems(previewActivityItems(replies, new Date(), [learning], undefined, [])));
    const order = hook.result.current.learningBacklog().items.map((i) => i.id);
    expect(order).toHaveLength(uids.length);
    let forecast: GoLiveForecast | null = null;
    void hook.result.current.goLiveForecast("ic").then((f) => (forecast = f));
    for (const _ of uids) {
      await waitFor(() => expect(held.length).toBeGreaterThan(0));
      // The latest asked answers first.
      held.pop()?.();
    }
    await waitFor(() => expect(forecast).not.toBeNull());
    expect(most).toBe(FORECAST_CONCURRENCY);
    expect(fake.callsOf("message_exists_in_sent")).toHaveLength(uids.length);
    expect(forecast!.acting.map((a) => a.id)).toEqual(order);
  });

  // A message kept while the replay waits for its whole body is not acted on.
  it("a preview kept while its whole body is fetched", async () => {
    let hook: Awaited<ReturnType<typeof mount>>;
    const s = scannedOf(mail({ uid: 509, body: longBody }), { category: "unknown", matchedRuleId: null, ruleAction: null, shouldUnsubscribe: true });
    const svc = services({
      decideMessage: modelPicks,
      fetchMessageBody: async () => {
        const marks = { keptSenders: ["rep@vendor.example"], staySubscribedSenders: [] };
        act(() => hook.result.current.addActivityItems([], keptMessageRefs([s], new Date(), [learning], marks)));
        return longBody;
      },
    });
    hook = await mount(config([learning]), svc);
    act(() => hook.result.current.addActivityItems(previewActivityItems([s], new Date(), [learning], undefined, [])));
    hook.rerender({ cfg: config([live], { customRules: [invoiceRule] }) });
    expect(hook.result.current.learningBacklog().items).toHaveLength(1);
    await act(async () => hook.result.current.replayLearningBacklog("ic"));
    await settle();
    expect(hook.result.current.learningBacklog().items).toEqual([]);
    expect(mailCommands()).toEqual([]);
  });

  // Back in learning mode or disabled while the replay waits for a whole
  // body: nothing is done, and the preview waits for the account's next
  // go-live or for the account to be enabled again.
  it.each<[string, Account]>([
    ["went back to learning", learning],
    ["was disabled", { ...live, enabled: false }],
  ])("a preview whose account %s while its whole body is fetched", async (_, changed) => {
    let hook: Awaited<ReturnType<typeof mount>>;
    const previews = [511, 512].map((uid) => scannedOf(mail({ uid, body: longBody }), { category: "unknown", matchedRuleId: null, ruleAction: null, shouldUnsubscribe: true }));
    const rules = { customRules: [invoiceRule] };
    let fetches = 0;
    const svc = services({
      decideMessage: modelPicks,
      fetchMessageBody: async () => {
        fetches += 1;
        hook.rerender({ cfg: config([changed], rules) });
        return longBody;
      },
    });
    hook = await mount(config([learning]), svc);
    act(() => hook.result.current.addActivityItems(previewActivityItems(previews, new Date(), [learning], undefined, [])));
    hook.rerender({ cfg: config([live], rules) });
    await act(async () => hook.result.current.replayLearningBacklog("ic"));
    await settle();
    expect(mailCommands()).toEqual([]);
    // The next preview is not even fetched.
    expect(fetches).toBe(1);
    expect(hook.result.current.learningBacklog().items).toHaveLength(2);
    expect(unfinishedReplays()).toEqual(["ic"]);
  });

  // Changed while the replay's first move runs: that move is recorded,
  // nothing after it is sent, and the rest stays owed.
  it.each<[string, Account]>([
    ["goes back to learning", learning],
    ["is disabled", { ...live, enabled: false }],
  ])("a replay whose account %s during a move sends nothing after it", async (_, changed) => {
    const hook = await mount(config([learning]));
    const previews = [521, 522, 523].map((uid) => scannedOf(mail({ uid })));
    act(() => hook.result.current.addActivityItems(previewActivityItems(previews, new Date(), [learning], undefined, [])));
    hook.rerender({ cfg: config([live]) });
    fake.answers.set("apply_mail_action", () => {
      hook.rerender({ cfg: config([changed]) });
      return null;
    });
    await act(async () => hook.result.current.replayLearningBacklog("ic"));
    await settle();
    expect(mailCommands()).toHaveLength(1);
    expect(hook.result.current.learningBacklog().items).toHaveLength(2);
    expect(unfinishedReplays()).toEqual(["ic"]);
  });

  // Owed within the session: tried again after a minute, then two, four...
  // up to half an hour, without the busy pill or a line per try until it
  // acts, and carried out once.
  it("tries an owed preview again at a back-off, quietly, and carries it out once", async () => {
    expect([0, 1, 2, 4, 5, 9].map(owedRetryDelay)).toEqual([60_000, 120_000, 240_000, 960_000, 1_800_000, 1_800_000]);
    const delays: number[] = [];
    let due: (() => void) | null = null;
    setOwedRetryTimerForTests((ms, run) => {
      delays.push(ms);
      due = run;
      return () => (due = null);
    });
    const fire = () => {
      const run = due as (() => void) | null;
      due = null;
      run?.();
    };
    let fetches = 0;
    const svc = services({ decideMessage: modelPicks, fetchMessageBody: async () => (++fetches <= 3 ? Promise.reject("The server did not answer.") : longBody) });
    const hook = await mount(config([learning]), svc);
    const s = scannedOf(mail({ uid: 510, body: longBody }), { category: "unknown", matchedRuleId: null, ruleAction: null, shouldUnsubscribe: true });
    act(() => hook.result.current.addActivityItems(previewActivityItems([s], new Date(), [learning], undefined, [])));
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    hook.rerender({ cfg: config([live], { customRules: [invoiceRule] }) });
    await act(async () => hook.result.current.replayLearningBacklog("ic"));
    await waitFor(() => expect(delays).toEqual([60_000]));
    expect(busy).toEqual(expect.arrayContaining(["+applying_rules", "-applying_rules"]));
    expect(warn).toHaveBeenCalledTimes(1);
    busy.length = 0;
    for (const next of [120_000, 240_000]) {
      await act(async () => fire());
      await waitFor(() => expect(delays.at(-1)).toBe(next));
    }
    expect(fetches).toBe(3);
    expect(busy.filter((b) => b.endsWith("applying_rules"))).toEqual([]);
    expect(warn).toHaveBeenCalledTimes(1);
    expect(mailCommands()).toEqual([]);

    await act(async () => fire());
    await waitFor(() => expect(hook.result.current.learningBacklog().items).toEqual([]));
    await settle();
    expect(mailCommands()).toEqual(["archive uid=510"]);
    expect(busy.filter((b) => b.endsWith("applying_rules"))).toEqual(["+applying_rules", "-applying_rules"]);
    expect(unfinishedReplays()).toEqual([]);
    expect(delays).toHaveLength(3);
    expect(due).toBeNull();
    // A retry that comes late finds nothing left to do.
    await act(async () => hook.result.current.replayLearningBacklog("ic"));
    await settle();
    expect(mailCommands()).toEqual(["archive uid=510"]);
    expect(fetches).toBe(4);
  });

  // Owed while the body cannot be read; a message found gone is recorded gone.
  it.each([
    ["cannot be fetched", "The server did not answer.", true],
    ["is gone", MESSAGE_GONE, false],
  ])("a preview whose whole body %s", async (_, error, owed) => {
    const svc = services({ decideMessage: modelPicks, fetchMessageBody: async () => Promise.reject(error) });
    const hook = await mount(config([learning]), svc);
    const s = scannedOf(mail({ uid: 507, body: longBody }), { category: "unknown", matchedRuleId: null, ruleAction: null, shouldUnsubscribe: true });
    act(() => hook.result.current.addActivityItems(previewActivityItems([s], new Date(), [learning], undefined, [])));
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    hook.rerender({ cfg: config([live], { customRules: [invoiceRule] }) });
    await act(async () => hook.result.current.replayLearningBacklog("ic"));
    await settle();
    expect(mailCommands()).toEqual([]);
    expect(hook.result.current.learningBacklog().items.map((i) => i.uid)).toEqual(owed ? [507] : []);
    expect(hook.result.current.activity[0]).toMatchObject(owed ? { previewed: true } : { previewed: false, action: "gone" });
    expect(unfinishedReplays()).toEqual(owed ? ["ic"] : []);
    expect(warn.mock.calls.some(([line]) => String(line).includes("stays owed"))).toBe(owed);
  });
});
