// Mail left undecided while the model was silent, over every order of
// events: the model going down and up, mail arriving, the core announcing
// the inbox again (a reconnection's catch-up, which may reach further back
// than 12 hours), a message announced twice, a message leaving the inbox,
// time passing and the page restarting. The pipeline and its stores are the
// real ones; the model's answer and the core's inbox are the test's.
import fc from "fast-check";
import { beforeEach, describe, expect, it } from "vitest";
import type { Account } from "../../shared/types";
import type { Decision } from "../decision/decideMessage";
import { defaultInterfaceSettings, defaultModelSettings } from "../settings/settings";
import { decisionTrace } from "../signals";
import type { ActivityItem } from "./activity";
import { ANNOUNCE_GAP_MS, freshDecisions, PROBE_MAX_MS, type FreshDecisions } from "./freshDecisions";
import { handleNewMail, type NewMailEvent, type PipelineConfig, type PipelineContext, type PipelineServices } from "./pipeline";
import { resetProcessedStoreForTests } from "./processedStore";
import { resetUndecidedForTests, subscribeUndecided, undecidedCount, UNDECIDED_WINDOW_MS } from "./undecided";

const HOUR = 3_600_000;
const MESSAGES = 6;

type Step =
  | { t: "arrive" }
  | { t: "down" }
  | { t: "up" }
  | { t: "leave"; i: number }
  | { t: "again"; i: number }
  | { t: "announce" }
  | { t: "advance"; ms: number }
  | { t: "restart" };

const step: fc.Arbitrary<Step> = fc.oneof(
  fc.constant<Step>({ t: "arrive" }),
  fc.constant<Step>({ t: "arrive" }),
  fc.constant<Step>({ t: "down" }),
  fc.constant<Step>({ t: "up" }),
  fc.integer({ min: 0, max: MESSAGES - 1 }).map<Step>((i) => ({ t: "leave", i })),
  fc.integer({ min: 0, max: MESSAGES - 1 }).map<Step>((i) => ({ t: "again", i })),
  fc.constant<Step>({ t: "announce" }),
  // Minutes, for the probes; about half a day, for the window's edge.
  fc.oneof(fc.integer({ min: 1, max: HOUR / 2 }), fc.integer({ min: 11 * HOUR, max: 13 * HOUR })).map<Step>((ms) => ({ t: "advance", ms })),
  fc.constant<Step>({ t: "restart" }),
);

const account: Account = { id: "acc", provider: "gmail", email: "me@example.com", enabled: true, mode: "live" } as Account;

interface Call {
  i: number;
  answered: boolean;
  inInbox: boolean;
  ageMs: number;
}

class World {
  now = 1_800_000_000_000;
  modelUp = true;
  // Messages the model refuses however often it is asked, while it answers the rest.
  refused = new Set<number>();
  announcements = 0;
  // The core's catch-up reaches back to its mark, which may be older than 12 hours.
  constructor(readonly coreReachMs: number) {}
  arrived: number[] = [];
  inbox = new Set<number>();
  calls: Call[] = [];
  activity: ActivityItem[] = [];
  timers: { at: number; run: () => void; id: number }[] = [];
  nextTimer = 0;
  fresh: FreshDecisions | null = null;
  offUndecided: (() => void) | null = null;
  ctx: PipelineContext = this.context();

  event(i: number): NewMailEvent {
    return { accountId: account.id, seq: i + 1, messageId: `m${i}`, from: `Sender ${i} <s${i}@example.com>`, subject: `m${i}`, to: "me@example.com", body: "", internalDateMs: this.arrived[i] };
  }

  decision(i: number, answered: boolean): Decision {
    const e = this.event(i);
    return {
      route: "evaluated",
      classification: answered ? { category: "spam", confidence: 97, reasoning: "", status: "ok" } : { category: "unclassified", confidence: 0, reasoning: "unreachable", status: "failed" },
      resolution: { activeRule: null, matchedRuleId: null, activityAction: "allowed", ruleAction: null },
      shouldUnsubscribe: false,
      plannedActions: [],
      trace: decisionTrace(e.from, e.subject, "allowed", []),
    };
  }

  context(): PipelineContext {
    const config: PipelineConfig = {
      modelSettings: defaultModelSettings,
      rules: [],
      customRules: [],
      allowlist: [],
      blockedSenders: [],
      syncedContacts: [],
      accounts: [account],
      settings: defaultInterfaceSettings,
      unsubscribeProtection: [],
      beginSidebarActivity: () => () => {},
    };
    const services: PipelineServices = {
      decideMessage: async (input) => {
        const i = Number(input.subject.slice(1));
        const answered = this.modelUp && !this.refused.has(i);
        this.calls.push({ i, answered, inInbox: this.inbox.has(i), ageMs: this.now - this.arrived[i] });
        if (answered) this.fresh?.noteAnswered();
        return this.decision(i, answered);
      },
      dispatchMailAction: async () => {},
      executePlannedActions: async () => [],
      sendAutoReplyForMessage: async () => ({ status: "skipped", reason: "disabled" }) as never,
      briefingRecordId: () => null,
      recordBriefingForDecision: async () => null,
      maybeExtractBriefingSignals: async () => false,
      maybeCaptureBriefingBody: async () => false,
      recordBriefingActionOutcome: async () => {},
      briefingGate: { isOpen: () => false },
      addDiagnosticEvent: () => {},
      fetchMessageBody: async () => "",
      budgetCallback: () => () => true,
      now: () => this.now,
    };
    return {
      config: () => config,
      services,
      activity: () => this.activity,
      putItem: (item) => {
        this.activity = [item, ...this.activity.filter((x) => x.id !== item.id)];
      },
      updateActivityItem: (id, fields) => {
        this.activity = this.activity.map((x) => (x.id === id ? { ...x, ...fields } : x));
      },
      settleReplayed: () => {},
      replayBacklog: () => [],
      replayDone: () => {},
      bumpMetric: () => {},
      disposed: () => false,
    };
  }

  startPage(): void {
    this.fresh = freshDecisions({
      undecided: () => undecidedCount(this.now),
      modelAnswers: async () => this.modelUp,
      announceAgain: async () => {
        this.announcements++;
        await this.announce();
      },
      now: () => this.now,
      setTimer: (run, ms) => {
        const id = this.nextTimer++;
        this.timers.push({ at: this.now + ms, run, id });
        return id;
      },
      clearTimer: (id) => {
        this.timers = this.timers.filter((x) => x.id !== id);
      },
    });
    this.offUndecided = subscribeUndecided(() => this.fresh?.noteUndecided());
  }

  stopPage(): void {
    this.offUndecided?.();
    this.fresh?.dispose();
    this.timers = [];
    resetProcessedStoreForTests();
    resetUndecidedForTests();
  }

  async deliver(i: number): Promise<void> {
    await handleNewMail(this.event(i), this.ctx);
  }

  // What a watcher's catch-up announces: the inbox within its reach.
  async announce(): Promise<void> {
    for (const i of [...this.inbox]) if (this.now - this.arrived[i] <= this.coreReachMs) await this.deliver(i);
  }

  async settle(): Promise<void> {
    for (let n = 0; n < 3; n++) await new Promise((r) => setTimeout(r, 0));
  }

  // Runs the timers that fall due, in their order, then moves the clock on.
  async advance(ms: number): Promise<void> {
    const end = this.now + ms;
    for (;;) {
      const due = this.timers.filter((x) => x.at <= end).sort((a, b) => a.at - b.at)[0];
      if (!due) break;
      this.timers = this.timers.filter((x) => x !== due);
      this.now = Math.max(this.now, due.at);
      due.run();
      await this.settle();
    }
    this.now = end;
  }

  async apply(s: Step): Promise<void> {
    if (s.t === "arrive" && this.arrived.length < MESSAGES) {
      const i = this.arrived.length;
      this.arrived.push(this.now);
      this.inbox.add(i);
      await this.deliver(i);
    } else if (s.t === "down") this.modelUp = false;
    else if (s.t === "up") this.modelUp = true;
    else if (s.t === "leave") this.inbox.delete(s.i);
    else if (s.t === "again" && this.inbox.has(s.i)) await this.deliver(s.i);
    else if (s.t === "announce") await this.announce();
    else if (s.t === "advance") await this.advance(s.ms);
    else if (s.t === "restart") {
      this.stopPage();
      this.startPage();
      // The core's watchers start again with the page, and catch up.
      await this.announce();
    }
    await this.settle();
  }

  check(): void {
    // Once the model answered for a message, it is never asked again.
    for (let i = 0; i < this.arrived.length; i++) {
      const mine = this.calls.filter((c) => c.i === i);
      expect(mine.filter((c) => c.answered).length, `model answers for m${i}`).toBeLessThanOrEqual(1);
      const answeredAt = mine.findIndex((c) => c.answered);
      if (answeredAt >= 0) expect(mine.length, `calls for m${i}`).toBe(answeredAt + 1);
      // A decision after the first one only for mail in the inbox, inside the window.
      for (const c of mine.slice(1)) {
        expect(c.inInbox, `m${i} decided again out of the inbox`).toBe(true);
        expect(c.ageMs, `m${i} decided again after the window`).toBeLessThanOrEqual(UNDECIDED_WINDOW_MS);
      }
    }
    // One item per message, which says whether it was decided.
    const ids = this.activity.map((x) => x.id);
    expect(new Set(ids).size).toBe(ids.length);
    for (let i = 0; i < this.arrived.length; i++) {
      const items = this.activity.filter((x) => x.messageId === `m${i}`);
      expect(items.length, `items of m${i}`).toBe(1);
      const last = this.calls.filter((c) => c.i === i).at(-1);
      expect(items[0].action, `item of m${i}`).toBe(last?.answered ? "allowed" : "unclassified");
    }
  }
}

describe("mail left undecided while the model is silent", () => {
  beforeEach(() => {
    localStorage.clear();
    resetProcessedStoreForTests();
    resetUndecidedForTests();
  });

  it("is decided once the model answers, while in the inbox and inside 12 hours, and only once", async () => {
    await fc.assert(
      fc.asyncProperty(fc.array(step, { minLength: 1, maxLength: 30 }), fc.constantFrom(12 * HOUR, 14 * HOUR), async (steps, reach) => {
        localStorage.clear();
        const w = new World(reach);
        w.startPage();
        try {
          for (const s of steps) {
            await w.apply(s);
            w.check();
          }
          // The model answers again and time passes: what is still in the
          // inbox and inside the window has its decision.
          w.modelUp = true;
          await w.advance(2 * (PROBE_MAX_MS + ANNOUNCE_GAP_MS));
          w.check();
          for (let i = 0; i < w.arrived.length; i++) {
            if (!w.inbox.has(i) || w.now - w.arrived[i] > UNDECIDED_WINDOW_MS - 2 * (PROBE_MAX_MS + ANNOUNCE_GAP_MS)) continue;
            expect(w.calls.some((c) => c.i === i && c.answered), `m${i} never decided`).toBe(true);
          }
        } finally {
          w.stopPage();
        }
      }),
      {
        numRuns: 150,
        // Always tried: a catch-up reaching past the window announces mail left undecided 12.5 hours ago.
        examples: [[[{ t: "down" }, { t: "arrive" }, { t: "advance", ms: 12.5 * HOUR }, { t: "up" }, { t: "announce" }], 14 * HOUR]],
      },
    );
  }, 120_000);

  // A request the model turns down for this one message (too long, refused
  // content) fails every fresh decision while it answers everything else:
  // the watchers must not be restarted every few minutes for half a day.
  it("a message whose fresh decisions keep failing while the model answers the rest stops calling for announcements", async () => {
    const w = new World(12 * HOUR);
    w.startPage();
    try {
      w.refused.add(0);
      await w.apply({ t: "arrive" });
      await w.apply({ t: "arrive" });
      await w.advance(UNDECIDED_WINDOW_MS);
      expect(w.announcements).toBeGreaterThan(0);
      expect(w.announcements).toBeLessThanOrEqual(4);
      expect(w.calls.filter((c) => c.i === 0).length).toBe(w.announcements + 1);
      w.check();
    } finally {
      w.stopPage();
    }
  });
});
