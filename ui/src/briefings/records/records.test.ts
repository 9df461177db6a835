// @vitest-environment node
// The pipeline's briefing entry points against a fake core and the local
// model stand-in.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startStandin, type Standin } from "../../../../tests/peers/standin/harness.mjs";
import { standins } from "../../../../tests/peers/standin/standins.mjs";
import { installFakeChannel, rejectWith, type FakeChannel } from "../../testing/fakeChannel";
import { setModelEndpoints } from "../../triage/modelClient/endpoints";
import { setAttemptWaitForTests } from "../../triage/modelClient/modelClient";
import { pauseClassification, resumeClassification } from "../../triage/modelClient/budget";
import { defaultModelSettings, type ModelSettings } from "../../triage/settings/settings";
import {
  BriefingScheduleGate,
  briefingOutcomeFor,
  briefingRecordId,
  buildBriefingRecord,
  extractionBudget,
  maybeExtractBriefingSignals,
  recordBriefingActionOutcome,
  recordBriefingForDecision,
  type BriefingDecisionInput,
} from ".";
import { buildExtractionPrompt, normalizeExtractionAnswer, validDeadline } from "./extraction";
import type { BriefingRecord } from "../types";

const step = (result: string, detail: string) => ({ label: "step", result, detail });
const at = (label: string, result: string, detail: string) => ({ label, result, detail });
const decision = (over: Record<string, unknown> = {}) => ({
  route: "evaluated",
  classification: { category: "personal", confidence: 91, status: "classified" },
  resolution: { matchedRuleId: null },
  shouldUnsubscribe: false,
  plannedActions: [],
  trace: { from: "a", subject: "s", finalAction: "allowed", steps: [step("pass", "Personal mail")] },
  ...over,
});
const input = (over: Partial<BriefingDecisionInput> = {}): BriefingDecisionInput => ({
  id: "a1:uid:7:42",
  ts: 1_000,
  accountId: "a1",
  messageId: "m@x",
  uid: 42,
  uidValidity: 7,
  from: "Ann <ann@example.com>",
  subject: "Lunch?",
  decision: decision(),
  ...over,
});

let fake: FakeChannel;
beforeEach(() => {
  fake = installFakeChannel({ record_briefing_record: null, apply_briefing_outcome: true, apply_briefing_extraction: true });
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("record id", () => {
  it.each([
    ["iCloud with UID and validity", 42, 7, "m@x", false, "a1:uid:7:42"],
    ["Gmail without UID", undefined, undefined, "m@x", true, "a1:mid:m@x"],
    ["iCloud without UID", undefined, undefined, "m@x", false, null],
    ["UID without validity, trusted id", 42, undefined, "m@x", true, "a1:mid:m@x"],
    ["no UID, empty Message-ID", undefined, undefined, "", true, null],
  ])("%s", (_name, uid, validity, mid, trusted, want) => {
    expect(briefingRecordId("a1", uid, validity, mid, trusted)).toBe(want);
  });
});

describe("building the record", () => {
  it.each([
    ["blocked route", { route: "blocked", trace: { finalAction: "trash", steps: [] } }, "blocked", "trashed", false],
    ["allowlisted", { route: "allowlisted", shouldUnsubscribe: true }, "allowed", undefined, false],
    ["archive", { trace: { finalAction: "archive", steps: [] }, shouldUnsubscribe: true }, "filtered", "archived", true],
    ["trash", { trace: { finalAction: "trash", steps: [] } }, "filtered", "trashed", false],
    ["move", { trace: { finalAction: "move_to_folder", steps: [] } }, "filtered", "moved", false],
    ["quarantine", { trace: { finalAction: "quarantine", steps: [] } }, "filtered", "quarantined", false],
    ["label", { trace: { finalAction: "label", steps: [] } }, "allowed", "labeled", false],
    ["allowed", { trace: { finalAction: "allowed", steps: [] } }, "allowed", undefined, false],
  ])("%s", (_name, over, disposition, actionTaken, unsubscribed) => {
    const r = buildBriefingRecord(input({ decision: decision(over) }), 5)!;
    expect(r.disposition).toBe(disposition);
    expect(r.actionTaken).toBe(actionTaken);
    expect(r.unsubscribed).toBe(unsubscribed);
  });

  it("cleans From and Subject and keeps the classification and the rule", () => {
    const r = buildBriefingRecord(
      input({
        from: "Ann\u202E \t <ann@example.com>\u200B",
        subject: " Pay\u0007 now ",
        decision: decision({ resolution: { matchedRuleId: "newsletter" } }),
      }),
      5,
    )!;
    expect(r).toMatchObject({ from: "Ann <ann@example.com>", subject: "Pay now", category: "personal", confidence: 91 });
    expect(r.matchedRuleId).toBe("newsletter");
    expect(r).toMatchObject({ analysisSource: "deterministic", schemaVersion: 1, uid: 42, uidValidity: 7 });
    expect(r).not.toHaveProperty("needsAction");
    expect(r).not.toHaveProperty("actionStatus");
  });

  it.each([
    [
      "no rule matched: the resolution, not the classification before it",
      [at("Spamhaus DBL check", "fail", "not listed"), at("Model check", "pass", "key present"), at("Classification", "pass", "newsletter 80%"),
        at("Custom rule resolution", "skip", "none"), at("Active Stack resolution", "fail", "No enabled built-in rule matched this message → allowed")],
      "No enabled built-in rule matched this message → allowed",
    ],
    [
      "a custom rule, the catalogue skipped after it",
      [at("Classification", "pass", "work 90%"), at("Custom rule resolution", "pass", "Model suggested Boss"), at("Active Stack resolution", "skip", "Skipped")],
      "Model suggested Boss",
    ],
    [
      "a catalogue rule with the reply check after it",
      [at("Classification", "pass", "cold 90%"), at("Active Stack resolution", "pass", 'Matched rule "Cold email"'), at("Auto-reply check", "pass", "Will send")],
      'Matched rule "Cold email"',
    ],
    ["no model key", [at("Spamhaus DBL check", "fail", "not listed"), at("Model check", "fail", "no API key → fallback allow")], "no API key → fallback allow"],
    ["a listed sender", [at("Spamhaus DBL check", "pass", "listed → trashing")], "listed → trashing"],
    ["only skipped steps: the last", [step("skip", "one"), step("skip", "two")], "two"],
    ["301 characters", [step("pass", "x".repeat(301))], `${"x".repeat(299)}…`],
    ["exactly 300", [step("pass", "y".repeat(300))], "y".repeat(300)],
    ["no steps", [], undefined],
  ])("evidence: %s", (_name, steps, want) => {
    const r = buildBriefingRecord(input({ decision: decision({ trace: { finalAction: "allowed", steps } }) }), 5)!;
    expect(r.evidence).toBe(want);
  });
});

describe("recordBriefingForDecision", () => {
  it("stamps the record when it is written and sends it", async () => {
    vi.useFakeTimers({ now: 50_000, toFake: ["Date"] });
    const r = await recordBriefingForDecision(input({ ts: 1_000 }));
    expect(r?.ts).toBe(50_000);
    expect(fake.callsOf("record_briefing_record")).toEqual([{ record: r }]);
  });

  it("keeps the time a replayed decision's message was handled", async () => {
    vi.useFakeTimers({ now: 50_000, toFake: ["Date"] });
    const r = await recordBriefingForDecision(input({ ts: 1_000, replayed: true }));
    expect(r?.ts).toBe(1_000);
    expect(fake.callsOf("record_briefing_record")).toEqual([{ record: r }]);
  });

  it("still gives the record when the store refuses it", async () => {
    fake.answers.set("record_briefing_record", rejectWith("disk full"));
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const r = await recordBriefingForDecision(input());
    expect(r?.id).toBe("a1:uid:7:42");
    expect(error).toHaveBeenCalledWith("record_briefing_record failed:", "disk full");
  });

  it("writes nothing without an id", async () => {
    expect(await recordBriefingForDecision(input({ id: null }))).toBeNull();
    expect(fake.calls).toHaveLength(0);
  });
});

describe("outcomes", () => {
  it.each([
    ["all went well", {}, null],
    ["an action failed", { actionErrors: ["IMAP said no"] }, { kind: "failed", note: "Action attempt failed: IMAP said no" }],
    ["an action failed silently", { actionErrors: [""] }, { kind: "failed", note: "Action attempt failed: unknown error" }],
    ["unsubscribe failed live", { unsubscribe: { status: "failed", error: "timeout" } }, { kind: "failed", note: "Unsubscribe attempt failed: timeout" }],
    ["unsubscribe failed in replay", { unsubscribe: { status: "failed" }, replay: true }, { kind: "failed", note: "Action attempt failed: unknown error" }],
    ["skipped", { unsubscribe: { status: "skipped" } }, { kind: "skipped", note: "Unsubscribe skipped" }],
    ["skipped with reason", { unsubscribe: { status: "skipped", reason: "protected" } }, { kind: "skipped", note: "Unsubscribe skipped: protected" }],
    ["fell back", { unsubscribe: { status: "fellBackToTrash", reason: "no link" } }, { kind: "fellBackToTrash", note: "Unsubscribe fell back to trash: no link" }],
    ["fell back, no reason", { unsubscribe: { status: "fellBackToTrash" } }, { kind: "fellBackToTrash", note: "Unsubscribe fell back to trash" }],
    ["left in place", { unsubscribe: { status: "leftInPlace", reason: "403" } }, { kind: "leftInPlace", note: "Unsubscribe failed, message left in place: 403" }],
    // The unsubscribe's result is the only one that counts when the plan held one.
    ["unsubscribed despite a failed action", { unsubscribe: { status: "succeeded" }, actionErrors: ["x"] }, null],
  ])("%s", (_name, args, want) => {
    expect(briefingOutcomeFor(args as Parameters<typeof briefingOutcomeFor>[0])).toEqual(want);
  });

  it("sends one outcome for a record, nothing without one, and swallows failures", async () => {
    await recordBriefingActionOutcome({ id: "r1" }, { kind: "skipped", note: "Unsubscribe skipped" });
    await recordBriefingActionOutcome(null, { kind: "skipped", note: "x" });
    expect(fake.callsOf("apply_briefing_outcome")).toEqual([{ id: "r1", outcome: { kind: "skipped", note: "Unsubscribe skipped" } }]);
    fake.answers.set("apply_briefing_outcome", rejectWith("gone"));
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    await expect(recordBriefingActionOutcome({ id: "r1" }, { kind: "failed", note: "n" })).resolves.toBeUndefined();
    expect(error).toHaveBeenCalledWith("apply_briefing_outcome failed:", "gone");
  });
});

describe("schedule gate", () => {
  it("answers false first, opens after the refresh, and refreshes a minute after the last one finished", async () => {
    let now = 100_000;
    let enabled = true;
    const listSchedules = vi.fn(async () => [{ enabled }] as never);
    const gate = new BriefingScheduleGate({ listSchedules, now: () => now });
    expect(gate.isOpen()).toBe(false);
    await new Promise((r) => setTimeout(r, 0));
    expect(listSchedules).toHaveBeenCalledTimes(1);
    expect(gate.isOpen()).toBe(true);
    now += 59_999;
    enabled = false;
    gate.isOpen();
    expect(listSchedules).toHaveBeenCalledTimes(1);
    now += 1;
    expect(gate.isOpen()).toBe(true);
    await gate.refresh();
    expect(gate.isOpen()).toBe(false);
  });

  it("repeats a running refresh that was asked again, and closes on failure", async () => {
    let release!: () => void;
    const answers = [new Promise<never[]>((r) => (release = () => r([]))), Promise.resolve([{ enabled: true }])];
    const listSchedules = vi.fn(() => answers.shift() as Promise<never>);
    const gate = new BriefingScheduleGate({ listSchedules, now: () => 0 });
    const first = gate.refresh();
    const second = gate.refresh();
    release();
    await Promise.all([first, second]);
    expect(listSchedules).toHaveBeenCalledTimes(2);
    expect(gate.isOpen()).toBe(true);

    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const failing = new BriefingScheduleGate({ listSchedules: () => Promise.reject("no core"), now: () => 0 });
    await failing.refresh();
    expect(failing.isOpen()).toBe(false);
    expect(error).toHaveBeenCalledWith("BriefingScheduleGate refresh failed:", "no core");
  });
});

describe("extraction answer", () => {
  const now = Date.UTC(2024, 5, 15, 12);
  it.each([
    ["needsAction as a string", { needsAction: "true" }, { needsAction: false }],
    ["type with a blank", { actionType: "Pay " }, { actionType: "pay" }],
    ["unknown type", { actionType: "call" }, { actionType: "none" }],
    ["unknown importance", { importance: "urgent" }, { importance: "normal" }],
    ["importance upper case", { importance: " HIGH" }, { importance: "high" }],
    ["blank summary", { actionSummary: "   " }, { actionSummary: undefined }],
    ["long summary", { actionSummary: "s".repeat(150) }, { actionSummary: "s".repeat(120) }],
    ["summary not a string", { actionSummary: 5 }, { actionSummary: undefined }],
    ["evidence", { evidence: `"${"e".repeat(400)}` }, { actionEvidence: `"${"e".repeat(299)}` }],
  ])("%s", (_name, answer, want) => {
    const got = normalizeExtractionAnswer(answer, now) as unknown as Record<string, unknown>;
    for (const [k, v] of Object.entries(want)) expect(got[k]).toBe(v);
  });

  it.each([
    ["365 days ahead", "2025-06-15", true],
    ["366 days ahead (midnight within the limit)", "2025-06-16", true],
    ["367 days ahead", "2025-06-17", false],
    ["yesterday", "2024-06-14", true],
    ["not zero-padded", "2024-7-01", false],
    ["no 30 February", "2024-02-30", false],
    ["29 February of a leap year", "2024-02-29", true],
    ["month 13", "2024-13-01", false],
    ["padded with blanks", " 2024-07-01 ", true],
  ])("deadline %s", (_name, value, kept) => {
    expect(validDeadline(value, now) !== undefined).toBe(kept);
  });

  it("uses the model text of the body inside fresh markers", () => {
    const raw = "Content-Type: text/plain\r\n\r\nPlease sign the form by Friday, it is important to us.";
    const p = buildExtractionPrompt("Ann", "Form", raw, "0123456789abcdef");
    expect(p).toContain("BEGIN_UNTRUSTED_EMAIL 0123456789abcdef\nFrom: Ann\nSubject: Form\n\nPlease sign the form by Friday");
    expect(p).toContain("END_UNTRUSTED_EMAIL 0123456789abcdef\n\nRespond with JSON only");
    expect(p.split("\n\n")[0]).toMatch(/extract structured action metadata about it\. A marker is only genuine/);
  });
});

describe("maybeExtractBriefingSignals against the model stand-in", () => {
  let s: Standin;
  const settings: ModelSettings = { ...defaultModelSettings, provider: "anthropic", apiKey: "k-test" };
  const answer = JSON.stringify({ needsAction: true, actionSummary: "Sign the form", actionType: "submit", deadline: null, importance: "high", evidence: "by Friday" });
  const raw = "Content-Type: text/plain\r\n\r\nPlease sign the form by Friday, it is important to us.";
  const record = (over: Partial<BriefingRecord> = {}): BriefingRecord => ({
    ...buildBriefingRecord(input(), 1)!,
    ...over,
  });
  const extract = (over: Record<string, unknown> = {}) =>
    maybeExtractBriefingSignals({
      record: record(),
      scheduleGateOpen: true,
      accountId: "a1",
      from: "Ann",
      subject: "Form",
      to: "me@example.com",
      accountEmail: "me@example.com",
      body: raw,
      modelConfig: settings,
      ...over,
    });
  const posts = () => s.requests.filter((r) => r.method === "POST");

  beforeAll(async () => {
    s = await startStandin(standins.model());
    setModelEndpoints({ anthropic: s.origin, openai: s.origin, ollama: s.origin });
  });
  afterAll(() => s.close());
  beforeEach(() => {
    s.reset();
    s.setState({ answer });
    extractionBudget.reset();
    resumeClassification("a1");
    setAttemptWaitForTests(async (_ms, signal) => !signal.aborted);
  });
  afterEach(() => setAttemptWaitForTests(null));

  it("applies the checked answer to the record", async () => {
    expect(await extract()).toBe(true);
    expect(fake.callsOf("apply_briefing_extraction")).toEqual([
      { id: "a1:uid:7:42", fields: { needsAction: true, actionSummary: "Sign the form", actionType: "submit", importance: "high", actionEvidence: "by Friday" } },
    ]);
    expect(posts()).toHaveLength(1);
  });

  it.each([
    ["a filtered message", { record: record({ disposition: "filtered" }) }],
    ["a closed gate", { scheduleGateOpen: false }],
    ["a bulk category", { record: record({ category: "newsletter" }) }],
    ["an unclassified message", { record: record({ category: "unclassified" }) }],
    ["no record", { record: null }],
    ["a cloud provider without key", { modelConfig: { ...settings, apiKey: "  " } }],
  ])("asks nothing for %s", async (_name, over) => {
    expect(await extract(over)).toBe(false);
    expect(posts()).toHaveLength(0);
    expect(fake.callsOf("apply_briefing_extraction")).toHaveLength(0);
  });

  it("extracts a message without a category, and nothing while the account is paused", async () => {
    const { category: _c, ...uncategorised } = record();
    expect(await extract({ record: uncategorised })).toBe(true);
    pauseClassification("a1");
    expect(await extract()).toBe(false);
    expect(posts()).toHaveLength(1);
  });

  it("sends at most 50 extraction calls per account in an hour", async () => {
    for (let i = 0; i < 50; i++) expect(await extract()).toBe(true);
    expect(await extract()).toBe(false);
    expect(posts()).toHaveLength(50);
    expect(await extract({ accountId: "a2" })).toBe(true);
    expect(posts()).toHaveLength(51);
  });

  it("gives up after 45 s in all", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    s.fault({ path: "/v1/messages", hold: "never", times: 10 });
    const done = vi.fn();
    const pass = extract().then(done);
    await vi.waitFor(() => expect(posts()).toHaveLength(1), { interval: 5 });
    await vi.advanceTimersByTimeAsync(44_900);
    expect(done).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(200);
    await pass;
    expect(done).toHaveBeenCalledWith(false);
    expect(fake.callsOf("apply_briefing_extraction")).toHaveLength(0);
  });
});
