// The briefing scheduler on a fake clock: slots, the tick's decisions and
// diagnostics, retries, time limits and the minute ticks of the hook.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { renderHook } from "@testing-library/react";
import type { DiagnosticInput } from "../../diagnostics/store";
import type { BriefingCheckpoint, BriefingSchedule } from "../types";
import type { ComposedBriefing } from "../composition/compose";
import { pickDefaultSchedule, planScheduleRun, scheduleOccurrence, todayOccurrenceKey } from "./occurrence";
import { runBriefingSchedulerTick, tryAcquireGenerationLock, type AttemptRecord, type TickDeps } from "./tick";
import { useBriefingScheduler } from "./useBriefingScheduler";

// Node's process, for the clock's time zone.
declare const process: { env: Record<string, string | undefined> };

const at = (h: number, m: number, s = 0, day = 1) => new Date(2024, 4, day, h, m, s).getTime();
const sched = (id: string, hour: number, minute: number, over: Partial<BriefingSchedule> = {}): BriefingSchedule => ({
  id,
  label: id.toUpperCase(),
  hour,
  minute,
  enabled: true,
  trayStatusEnabled: false,
  createdAt: at(0, 0, 0, 1) - 7 * 86_400_000,
  ...over,
});
const briefing = (scheduleId: string): ComposedBriefing & { checkpointId: string } => ({
  scheduleId,
  periodStart: 0,
  periodEnd: 1,
  needsAttention: [],
  outstanding: [],
  fyi: [],
  handledQuietly: { filtered: 0, blocked: 0, byCategory: [] },
  counts: { newActions: 0, outstandingActions: 0, fyi: 0, filtered: 0, blocked: 0 },
  newRecordIds: [],
  carriedOverActionIds: [],
  checkpointId: `${scheduleId}:cp`,
});

interface Harness extends TickDeps {
  diagnostics: DiagnosticInput[];
  log: string[];
  checkpoints: Map<string, BriefingCheckpoint | null>;
}

function harness(schedules: BriefingSchedule[], now: () => number, over: Partial<TickDeps> = {}): Harness {
  const diagnostics: DiagnosticInput[] = [];
  const log: string[] = [];
  const checkpoints = new Map<string, BriefingCheckpoint | null>();
  return {
    diagnostics,
    log,
    checkpoints,
    listSchedules: async () => schedules,
    latestCheckpoint: async (id) => checkpoints.get(id) ?? null,
    latestGlobalCheckpointOccurrenceKey: async () => null,
    generate: async (id, _now, key) => {
      log.push(`generate ${id} ${key}`);
      return briefing(id);
    },
    now,
    inFlight: new Set<string>(),
    attempts: new Map<string, AttemptRecord>(),
    surface: async (s) => {
      log.push(`surface ${s.id}`);
      return { trayAttempted: false, trayUpdated: false, trayError: null };
    },
    summarizeBriefing: async (s) => {
      log.push(`summary ${s.id}`);
    },
    recordDiagnostic: (d) => diagnostics.push(d),
    ...over,
  };
}

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("occurrences", () => {
  it("is yesterday's slot one second before the time and today's at it", () => {
    const s = sched("m", 7, 30);
    expect(scheduleOccurrence(s, at(7, 29, 59))).toEqual({ occurrenceKey: "2024-04-30T07:30", approxTimestampMs: at(7, 30, 0, 0) });
    expect(scheduleOccurrence(s, at(7, 30, 0))).toEqual({ occurrenceKey: "2024-05-01T07:30", approxTimestampMs: at(7, 30) });
    expect(todayOccurrenceKey(s, at(7, 29, 59))).toBe("2024-05-01T07:30");
  });

  it.each([
    ["paused", sched("m", 7, 30, { enabled: false }), at(9, 0), null, "paused"],
    ["created after the slot", sched("m", 7, 30, { createdAt: at(8, 0) }), at(9, 0), null, "before-creation"],
    ["already ran", sched("m", 7, 30), at(9, 0), { occurrenceKey: "2024-05-01T07:30" }, "already-ran"],
  ])("skips when %s", (_name, s, now, latest, reason) => {
    expect(planScheduleRun(s, now, latest)).toEqual({ run: false, scheduleId: "m", reason });
  });

  it("skips a slot 24 hours old on a day of 25 hours", () => {
    const zone = process.env.TZ;
    process.env.TZ = "Europe/Berlin";
    try {
      // 27 October 2024: clocks go back from 03:00 to 02:00.
      const s = sched("m", 0, 30);
      const late = new Date(2024, 9, 27, 23, 45).getTime();
      expect(late - new Date(2024, 9, 27, 0, 30).getTime()).toBe(24 * 3_600_000 + 15 * 60_000);
      expect(planScheduleRun(s, late, null)).toEqual({ run: false, scheduleId: "m", reason: "stale" });
      expect(planScheduleRun(s, new Date(2024, 9, 27, 23, 15).getTime(), null).run).toBe(true);
    } finally {
      if (zone === undefined) delete process.env.TZ;
      else process.env.TZ = zone;
    }
  });

  it("first runs the day after a late creation, and picks the latest slot as default", () => {
    const s = sched("m", 7, 30, { createdAt: at(8, 0) });
    expect(planScheduleRun(s, at(7, 30, 0, 2), null)).toEqual({ run: true, scheduleId: "m", occurrenceKey: "2024-05-02T07:30" });
    const list = [sched("a", 7, 30), sched("b", 12, 30), sched("c", 20, 0, { enabled: false })];
    expect(pickDefaultSchedule(list, at(13, 0))?.id).toBe("b");
    expect(pickDefaultSchedule(list, at(8, 0))?.id).toBe("a");
    expect(pickDefaultSchedule([sched("x", 7, 0, { enabled: false })], at(8, 0))?.id).toBe("x");
  });
});

describe("one tick", () => {
  it("generates only the newest due slot and supersedes the older one", async () => {
    const h = harness([sched("morning", 7, 30), sched("midday", 12, 30)], () => at(13, 0));
    const report = await runBriefingSchedulerTick(h);
    expect(report.ran).toEqual(["midday"]);
    expect(report.skipped).toEqual([{ scheduleId: "morning", reason: "superseded" }]);
    expect(h.diagnostics).toEqual([{ kind: "briefing", status: "success", title: "Generated a scheduled briefing", detail: "occurrence 2024-05-01T12:30" }]);
  });

  it("runs every schedule of a slot one after the other, each with its surfacing and summary, and goes on after a failure", async () => {
    const h = harness([sched("b", 7, 30), sched("a", 7, 30), sched("p", 7, 0, { enabled: false })], () => at(9, 0));
    const generate = h.generate;
    h.generate = async (id, now, key) => {
      if (id === "a") throw "disk full";
      return generate(id, now, key);
    };
    const report = await runBriefingSchedulerTick(h);
    expect(report).toEqual({
      ran: ["b"],
      skipped: [{ scheduleId: "p", reason: "paused" }],
      failed: [{ scheduleId: "a", error: "disk full" }],
    });
    expect(h.log).toEqual(["generate b 2024-05-01T07:30", "surface b", "summary b"]);
    expect(h.diagnostics[0]).toEqual({
      kind: "briefing",
      status: "error",
      title: "Scheduled briefing generation failed",
      detail: "occurrence 2024-05-01T07:30 (attempt 1/3): disk full",
    });
    expect(h.attempts.get("a")).toEqual({ occurrenceKey: "2024-05-01T07:30", attempts: 1, lastAttemptAt: at(9, 0) });
  });

  it("skips an older slot than the newest stored one, and a schedule generating elsewhere", async () => {
    const h = harness([sched("m", 7, 30), sched("e", 8, 0)], () => at(9, 0), {
      latestGlobalCheckpointOccurrenceKey: async () => "2024-05-01T07:45",
    });
    expect(tryAcquireGenerationLock("e", h.inFlight)).toBe(true);
    const report = await runBriefingSchedulerTick(h);
    expect(report.skipped).toEqual([
      { scheduleId: "e", reason: "in-flight" },
      { scheduleId: "m", reason: "superseded" },
    ]);
    expect(h.inFlight.has("e")).toBe(true);
  });

  it.each([
    ["the schedule list", { listSchedules: () => Promise.reject("no core") }, "Couldn't check briefing schedules", "no core"],
    ["a checkpoint", { latestCheckpoint: () => Promise.reject(new Error("bad file")) }, "Couldn't check the last briefing for a schedule", "M: bad file"],
    ["the newest key", { latestGlobalCheckpointOccurrenceKey: () => Promise.reject("oops") }, "Couldn't check for a more recently generated briefing", "oops"],
  ])("records a failure to read %s", async (_name, over, title, detail) => {
    const h = harness([sched("m", 7, 30)], () => at(9, 0), over as Partial<TickDeps>);
    await runBriefingSchedulerTick(h);
    expect(h.diagnostics[0]).toEqual({ kind: "briefing", status: "error", title, detail });
  });

  it("reports the tray error, a failed or slow surfacing and a failed summary without undoing the run", async () => {
    vi.useFakeTimers({ now: at(9, 0) });
    const cases: [Partial<TickDeps>, string, string][] = [
      [{ surface: async () => ({ trayAttempted: true, trayUpdated: false, trayError: "no tray" }) }, "Couldn't update the tray with this briefing", "M: no tray"],
      [{ surface: () => Promise.reject("broken") }, "Couldn't surface this briefing", "M: broken"],
      [{ surface: () => new Promise(() => {}) }, "Couldn't surface this briefing", "M: surfacing timed out after 15000ms"],
      [{ summarizeBriefing: () => Promise.reject("model gone") }, "Couldn't generate a summary for this briefing", "M: model gone"],
    ];
    for (const [over, title, detail] of cases) {
      const h = harness([sched("m", 7, 30)], () => Date.now(), over);
      const tick = runBriefingSchedulerTick(h);
      await vi.advanceTimersByTimeAsync(15_000);
      const report = await tick;
      expect(report.ran).toEqual(["m"]);
      expect(h.diagnostics[1]).toEqual({ kind: "briefing", status: "error", title, detail });
    }
  });

  it("holds the lock until the summary is stored", async () => {
    let finish!: () => void;
    const h = harness([sched("m", 7, 30), sched("n", 7, 30)], () => at(9, 0));
    h.summarizeBriefing = (s) => {
      h.log.push(`summary ${s.id} started`);
      return s.id === "m" ? new Promise<void>((r) => (finish = r)) : Promise.resolve();
    };
    const tick = runBriefingSchedulerTick(h);
    await vi.waitFor(() => expect(h.log).toContain("summary m started"));
    expect(h.inFlight.has("m")).toBe(true);
    expect(h.log).not.toContain("generate n 2024-05-01T07:30");
    finish();
    await tick;
    expect(h.inFlight.size).toBe(0);
    expect(h.log.at(-1)).toBe("summary n started");
  });

  it("counts a generation over 120 s as failed; the stored checkpoint then reads as already run", async () => {
    vi.useFakeTimers({ now: at(9, 0) });
    const h = harness([sched("m", 7, 30)], () => Date.now());
    h.generate = () => new Promise(() => {});
    const tick = runBriefingSchedulerTick(h);
    await vi.advanceTimersByTimeAsync(120_000);
    const report = await tick;
    expect(report.failed).toEqual([{ scheduleId: "m", error: "generateBriefing timed out after 120000ms" }]);
    expect(h.inFlight.size).toBe(0);
    h.checkpoints.set("m", { occurrenceKey: "2024-05-01T07:30" } as BriefingCheckpoint);
    expect((await runBriefingSchedulerTick(h)).skipped).toEqual([{ scheduleId: "m", reason: "already-ran" }]);
  });
});

describe("the scheduler hook", () => {
  beforeEach(() => {
    vi.useFakeTimers({ now: at(10, 0) });
  });

  it("ticks at once and every minute; a failing slot is tried again after 60 s, then 120 s, then no more", async () => {
    const h = harness([sched("m", 7, 30)], () => Date.now());
    const tries: number[] = [];
    h.generate = async () => {
      tries.push(Date.now());
      throw "down";
    };
    const ticks = vi.fn(h.listSchedules);
    h.listSchedules = ticks;
    const onRan = vi.fn();
    const { unmount } = renderHook(() => useBriefingScheduler(onRan, undefined, () => h));
    await vi.advanceTimersByTimeAsync(0);
    expect(ticks).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(10 * 60_000);
    expect(ticks).toHaveBeenCalledTimes(11);
    expect(tries.map((t) => (t - at(10, 0)) / 1000)).toEqual([0, 60, 180]);
    expect(h.diagnostics.map((d) => d.detail)).toEqual([
      "occurrence 2024-05-01T07:30 (attempt 1/3): down",
      "occurrence 2024-05-01T07:30 (attempt 2/3): down",
      "occurrence 2024-05-01T07:30 (attempt 3/3): down",
    ]);
    expect(onRan).not.toHaveBeenCalled();
    unmount();
    await vi.advanceTimersByTimeAsync(5 * 60_000);
    expect(ticks).toHaveBeenCalledTimes(11);
  });

  it("never starts a tick while one runs, and hands over the schedules that ran", async () => {
    const h = harness([sched("m", 7, 30)], () => Date.now());
    let release!: () => void;
    const listed = vi.fn(() => new Promise<BriefingSchedule[]>((r) => (release = () => r([sched("m", 7, 30)]))));
    h.listSchedules = listed;
    const onRan = vi.fn();
    renderHook(() => useBriefingScheduler(onRan, undefined, () => h));
    await vi.advanceTimersByTimeAsync(3 * 60_000);
    expect(listed).toHaveBeenCalledTimes(1);
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(onRan).toHaveBeenCalledWith(["m"]);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(listed).toHaveBeenCalledTimes(2);
  });

  it("logs a tick that throws", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    renderHook(() => useBriefingScheduler(() => {}, undefined, () => ({ ...harness([], () => Date.now()), now: () => { throw new Error("sync"); } }) as TickDeps));
    await vi.advanceTimersByTimeAsync(0);
    expect(error).toHaveBeenCalledWith("Briefing scheduler tick failed unexpectedly:", expect.any(Error));
  });
});
