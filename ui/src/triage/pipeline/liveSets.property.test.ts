// Random orders of what happens to a burst of live mail whose moves the core
// carries out in sets, answering them in any order: a move answered done,
// one whose message another client filed elsewhere first (found gone), a
// kill of the program while moves are under way (each of them taken by the
// server or not), a restart after which the watcher announces again what
// the inbox still holds, and the journals refusing writes now and then.
// After every start and at the end: each message has at most one record,
// a record says what the server did (archived only in the Archive, gone
// only when it left the inbox some other way), no message is stored as
// handled without its record stored with it, and once every move was
// answered the inbox is empty: nothing planned was dropped while its
// message was still there.
import { act, renderHook, waitFor } from "@testing-library/react";
import fc from "fast-check";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeChannel, type FakeChannel } from "../../testing/fakeChannel";
import { fakeJournals, type FakeJournals } from "../../testing/fakeJournals";
import { JOURNAL_NAMES, journalHeld, setJournalRetryForTests } from "../../shared/storage/journals";
import { setTransportForTests } from "../../shared/channel";
import type { Account } from "../../shared/types";
import { resetCooldownForTests } from "../execution/execution";
import { applyRuleOverrides, ruleCatalog } from "../rules/rules";
import { defaultInterfaceSettings, defaultModelSettings } from "../settings/settings";
import { resetSentThreadStateForTests } from "../signals/sentThread";
import type { ActivityItem } from "./activity";
import { defaultPipelineServices, type NewMailEvent, type PipelineConfig, type PipelineServices } from "./pipeline";
import { MESSAGE_GONE } from "./replayBacklog";
import { resetPipelineStoresForTests } from "../../testing/pipelineStores";
import { loadPipelineJournals } from "./storedJournals";
import { useDecisionPipeline } from "./useDecisionPipeline";

const MESSAGES = 6;
const UIDVALIDITY = 41;
const uidOf = (m: number) => 500 + m;

type Step =
  // The core answers the move of the pending message at this place in line.
  | { kind: "answer"; at: number }
  // Another client files the message elsewhere before its move.
  | { kind: "elsewhere"; m: number }
  // The program is killed; each move under way was taken by the server or not.
  | { kind: "kill"; took: boolean[] }
  | { kind: "refuseWrite"; times: number };

const step: fc.Arbitrary<Step> = fc.oneof(
  { weight: 4, arbitrary: fc.record({ kind: fc.constant("answer" as const), at: fc.nat(MESSAGES - 1) }) },
  fc.record({ kind: fc.constant("elsewhere" as const), m: fc.nat(MESSAGES - 1) }),
  fc.record({ kind: fc.constant("kill" as const), took: fc.array(fc.boolean(), { minLength: MESSAGES, maxLength: MESSAGES }) }),
  fc.record({ kind: fc.constant("refuseWrite" as const), times: fc.integer({ min: 1, max: 3 }) }),
);

const account: Account = { id: "ic", provider: "icloud", email: "me@icloud.example", status: "connected", enabled: true, mode: "live" };
const config = (): PipelineConfig => ({
  modelSettings: { ...defaultModelSettings, provider: "anthropic", apiKey: "sk-ant-test" },
  rules: applyRuleOverrides(ruleCatalog.map((r) => ({ ...r })), { newsletter: { enabled: true, markAsRead: true } }),
  customRules: [],
  allowlist: [],
  blockedSenders: [],
  syncedContacts: [],
  accounts: [account],
  settings: { ...defaultInterfaceSettings, spamhausEnabled: false },
  unsubscribeProtection: [],
  beginSidebarActivity: () => () => {},
});

// A list message the heuristics call a newsletter without the model.
const letter = (m: number): NewMailEvent => ({
  accountId: "ic",
  seq: m + 1,
  uid: uidOf(m),
  uidValidity: UIDVALIDITY,
  from: "Weekly <news@letters.example>",
  subject: `This week ${m}`,
  to: "me@icloud.example",
  body: "The week's news.",
  messageId: `<week${m}@letters.example>`,
  listId: "<weekly.letters.example>",
  unsubscribeLinks: ["https://letters.example/unsub"],
  inboundAuthenticated: true,
});

const resetStores = resetPipelineStoresForTests;

let fake: FakeChannel;
let journals: FakeJournals;

beforeEach(() => {
  setJournalRetryForTests(1);
});
afterEach(() => {
  setTransportForTests(null);
  setJournalRetryForTests(null);
  resetStores();
});

type Folder = "INBOX" | "Archive" | "Elsewhere";
interface Pending {
  m: number;
  answer: (gone: boolean) => void;
}

const storedRecords = (): ActivityItem[] => journals.entries("activity").map(([, v]) => (v as [number, ActivityItem])[1]);

async function runSteps(steps: Step[]): Promise<void> {
  localStorage.clear();
  resetStores();
  resetSentThreadStateForTests();
  resetCooldownForTests();
  journals = fakeJournals();
  const folder: Folder[] = Array(MESSAGES).fill("INBOX");
  let pending: Pending[] = [];
  fake = installFakeChannel({
    page_store: (a: Record<string, unknown>) => journals.command(a),
    frontend_ready: null,
    record_analytics_event: null,
    message_exists_in_sent: null,
    apply_mail_action: (a: Record<string, unknown>) => {
      const m = Number(a.uid) - uidOf(0);
      if (folder[m] !== "INBOX") return Promise.reject(MESSAGE_GONE);
      return new Promise((resolve, reject) =>
        pending.push({
          m,
          answer: (gone) => {
            if (gone) return reject(MESSAGE_GONE);
            if (a.action === "archive") folder[m] = "Archive";
            resolve(null);
          },
        }),
      );
    },
  });
  const services: PipelineServices = { ...defaultPipelineServices(), recordBriefingForDecision: async () => null, briefingGate: { isOpen: () => false }, addDiagnosticEvent: () => {} };
  type Page = { unmount(): void; result: { current: ReturnType<typeof useDecisionPipeline> } };
  const mounted: { page: Page | null } = { page: null };
  const start = async () => {
    await loadPipelineJournals();
    mounted.page = renderHook(() => useDecisionPipeline(config(), services));
    await waitFor(() => expect(fake.callsOf("frontend_ready").length).toBeGreaterThan(0));
    // The watcher announces what the inbox holds.
    act(() => folder.forEach((f, m) => f === "INBOX" && fake.emit("mail:new", letter(m))));
  };
  const settle = () => act(() => new Promise((r) => setTimeout(r, 5)));
  const check = (when: string) => {
    const records = storedRecords();
    for (let m = 0; m < MESSAGES; m++) {
      const of = records.filter((r) => r.uid === uidOf(m));
      expect(of.length, `${when}: records of message ${m}`).toBeLessThanOrEqual(1);
      const action = of[0]?.action;
      if (action === "archived") expect(folder[m], `${when}: message ${m} recorded archived`).toBe("Archive");
      if (action === "gone") expect(folder[m], `${when}: message ${m} recorded gone`).toBe("Elsewhere");
      expect(action === undefined || action === "archived" || action === "gone", `${when}: message ${m} recorded ${action}`).toBe(true);
    }
    // Nothing stored as handled without its record stored with it.
    for (const [key] of journals.entries("processed")) {
      const uid = Number(key.split(" ").pop());
      expect(records.some((r) => r.uid === uid), `${when}: ${key} marked handled without its record`).toBe(true);
    }
  };
  try {
    await start();
    for (const s of steps) {
      await settle();
      if (s.kind === "answer" && pending.length > 0) {
        const [p] = pending.splice(s.at % pending.length, 1);
        await act(async () => p.answer(folder[p.m] === "Elsewhere"));
      } else if (s.kind === "elsewhere" && folder[s.m] === "INBOX") folder[s.m] = "Elsewhere";
      else if (s.kind === "refuseWrite") journals.refuse({ op: "write", times: s.times });
      else if (s.kind === "kill") {
        // The server took some of the moves under way; nothing after this is written.
        for (const p of pending) if (s.took[p.m] && folder[p.m] === "INBOX") folder[p.m] = "Archive";
        pending = [];
        mounted.page?.unmount();
        mounted.page = null;
        journals.restarted();
        resetStores();
        check("after a kill");
        await start();
      }
    }
    // Every move still under way is answered.
    for (let i = 0; i < 200; i++) {
      await settle();
      if (pending.length === 0 && JOURNAL_NAMES.every(journalHeld)) break;
      for (const p of pending.splice(0)) await act(async () => p.answer(folder[p.m] === "Elsewhere"));
    }
    await waitFor(() => expect(JOURNAL_NAMES.every(journalHeld)).toBe(true));
    check("at the end");
    expect(folder.filter((f) => f === "INBOX"), "left in the inbox").toEqual([]);
    // Each message the page still announced is recorded, as the server has it.
    const listed = new Map((mounted.page?.result.current.activity ?? []).map((i) => [i.uid, i.action]));
    for (let m = 0; m < MESSAGES; m++) {
      const action = listed.get(uidOf(m));
      if (action !== undefined) expect(action, `message ${m} listed`).toBe(folder[m] === "Archive" ? "archived" : "gone");
    }
  } finally {
    mounted.page?.unmount();
    resetStores();
  }
}

describe("live mail whose moves go out in sets", () => {
  it("records each message truly, once, and never as handled before its record, whatever the order of answers, kills and refusals", async () => {
    await fc.assert(
      fc.asyncProperty(fc.array(step, { maxLength: 16 }), (steps) => runSteps(steps)),
      { seed: 117_117, numRuns: 60 },
    );
  }, 240_000);
});
