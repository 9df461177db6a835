import { beforeEach, describe, expect, it } from "vitest";
import type { ActivityItem } from "../../triage/pipeline/activity";
import { MESSAGE_GONE } from "../../triage/pipeline/replayBacklog";
import { noteSettled, resetSettledLedgerForTests, SETTLED_KEY } from "../../triage/pipeline/settledLedger";
import { followOutcomes } from "./planOutcomes";
import type { CleanAction, Plan } from "./engine";

beforeEach(() => {
  localStorage.clear();
  resetSettledLedgerForTests();
});

const SCANNED_AT = Date.parse("2026-12-17T10:00:00Z");
// Outcomes are dated when recorded: a replayed preview keeps its old time.
const after = SCANNED_AT + 60_000;

const entry = (seq: number, fields: Partial<CleanAction> = {}) =>
  ({ accountId: "a", seq, uid: seq, uidValidity: 7, messageId: `<m${seq}@x.example>`, from: "n@x.example", ruleAction: "archive", ...fields }) as CleanAction;
const planOf = (actions: CleanAction[]): Plan => ({ actions, scannedMessages: actions.map((a) => ({ ...a }) as unknown as Plan["scannedMessages"][number]) });
const item = (fields: Partial<ActivityItem>): ActivityItem => ({ id: `i${Math.random()}`, accountId: "a", action: "archived", timestamp: new Date(0), ...fields });

describe("a saved plan follows outcomes recorded since", () => {
  // What the live pipeline, a replay or another run recorded for the
  // planned message, and whether that settles its entry.
  it.each([
    ["archived by live mail's rules", item({ uid: 1, uidValidity: 7 }), "archived"],
    // Copies of one mail share a Message-ID: a UID says which was handled.
    ["another copy of the mail trashed", item({ action: "trashed", uid: 9, uidValidity: 7, messageId: "<m1@x.example>" }), null],
    ["trashed, known by its Message-ID without a UID", item({ action: "trashed", messageId: "<m1@x.example>" }), null],
    ["found gone from the inbox", item({ action: "error", error: MESSAGE_GONE, uid: 1, uidValidity: 7 }), "gone"],
    ["unsubscribed", item({ action: "unsubscribed", uid: 1, uidValidity: 7 }), "unsubscribed"],
    ["a failed action", item({ action: "error", error: "Folder Archive does not exist", uid: 1, uidValidity: 7 }), null],
    ["a preview", item({ previewed: true, uid: 1, uidValidity: 7 }), null],
    ["allowed", item({ action: "allowed", uid: 1, uidValidity: 7 }), null],
    ["a failed unsubscribe left in place", item({ action: "allowed", unsubscribeFailureReason: "no form", uid: 1, uidValidity: 7 }), null],
    ["cancelled", item({ action: "cancelled", uid: 1, uidValidity: 7 }), null],
    ["archived before the scan", { ...item({ uid: 1, uidValidity: 7 }), recordedAt: SCANNED_AT - 60_000 }, null],
    ["the same UID under another UIDVALIDITY", item({ uid: 1, uidValidity: 8 }), null],
    ["the same UID without a UIDVALIDITY", item({ uid: 1 }), null],
    ["the same UID in another account", item({ accountId: "b", uid: 1, uidValidity: 7 }), null],
  ] as const)("%s", (_name, recorded, settled) => {
    noteSettled(recorded, (recorded as { recordedAt?: number }).recordedAt ?? after);
    const plan = planOf([entry(1), entry(2)]);
    const next = followOutcomes(plan, SCANNED_AT);
    expect(next.actions.map((a) => a.seq)).toEqual(settled ? [2] : [1, 2]);
    expect(next.scannedMessages[0].applied).toBe(settled ?? undefined);
    if (!settled) expect(next).toBe(plan);
  });

  // Mail known by the provider's API id (no UID) is settled by that id.
  it("settles mail known by its API id", () => {
    noteSettled(item({ action: "trashed", messageId: "api-1" }), after);
    const plan = planOf([entry(1, { uid: undefined, uidValidity: undefined, messageId: "api-1" }), entry(2, { uid: undefined, uidValidity: undefined, messageId: "api-2" })]);
    expect(followOutcomes(plan, SCANNED_AT).actions.map((a) => a.seq)).toEqual([2]);
  });

  it("holds across a restart and keeps the newest messages when full", () => {
    for (let i = 1; i <= 5_001; i += 1) noteSettled(item({ uid: i, uidValidity: 7 }), after + i);
    resetSettledLedgerForTests();
    expect(Object.keys(JSON.parse(localStorage.getItem(SETTLED_KEY)!))).toHaveLength(5_000);
    const next = followOutcomes(planOf([entry(1), entry(2), entry(5_001)]), SCANNED_AT);
    expect(next.actions.map((a) => a.seq)).toEqual([1]);
  });
});
