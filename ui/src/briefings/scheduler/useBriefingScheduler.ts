// Ticks at once and then every minute while the page is mounted, never two
// ticks at a time.
import { useEffect, useRef } from "react";
import { recordDiagnostic } from "../../diagnostics/store";
import {
  latestBriefingCheckpoint,
  latestBriefingCheckpointOccurrenceKey,
  listBriefingSchedules,
} from "../commands";
import { generateBriefing } from "../composition/compose";
import { storeScheduledSummary } from "../composition/summary";
import { surfaceBriefing } from "../composition/surface";
import { loadModelSettings } from "../../triage/modelScreen/modelKey";
import type { ModelSettings } from "../../triage/settings/settings";
import { TICK_INTERVAL_MS, generationLocks, runBriefingSchedulerTick, schedulerAttempts, type TickDeps } from "./tick";

export { TICK_INTERVAL_MS } from "./tick";
export const BRIEFING_TICK_MS = TICK_INTERVAL_MS;
export {
  runBriefingSchedulerTick,
  tryAcquireGenerationLock,
  releaseGenerationLock,
  type TickDeps,
  type TickReport,
} from "./tick";
export { scheduleOccurrence, todayOccurrenceKey, planScheduleRun, pickDefaultSchedule } from "./occurrence";

export function defaultTickDeps(modelSettings: () => ModelSettings = () => loadModelSettings("")): TickDeps {
  return {
    listSchedules: listBriefingSchedules,
    latestCheckpoint: latestBriefingCheckpoint,
    latestGlobalCheckpointOccurrenceKey: latestBriefingCheckpointOccurrenceKey,
    generate: (id, now, key) => generateBriefing(id, now, key),
    now: () => Date.now(),
    inFlight: generationLocks(),
    attempts: schedulerAttempts(),
    surface: (schedule, briefing) => surfaceBriefing(schedule, briefing, "scheduled"),
    summarizeBriefing: (_schedule, briefing) => storeScheduledSummary(briefing, modelSettings()),
    recordDiagnostic,
  };
}

/** `modelSettings` are the settings in force when a summary is asked for. */
export function useBriefingScheduler(
  onRan: (scheduleIds: string[]) => void,
  modelSettings?: ModelSettings,
  deps?: () => TickDeps,
) {
  const callback = useRef(onRan);
  callback.current = onRan;
  const settings = useRef(modelSettings);
  settings.current = modelSettings;
  const makeDeps = useRef(deps ?? (() => defaultTickDeps(() => settings.current ?? loadModelSettings(""))));

  useEffect(() => {
    let running = false;
    let disposed = false;
    const tick = async () => {
      if (running) return;
      running = true;
      try {
        const report = await runBriefingSchedulerTick(makeDeps.current());
        if (!disposed && report.ran.length > 0) callback.current(report.ran);
      } catch (e) {
        console.error("Briefing scheduler tick failed unexpectedly:", e);
      } finally {
        running = false;
      }
    };
    void tick();
    const timer = setInterval(() => void tick(), TICK_INTERVAL_MS);
    return () => {
      disposed = true;
      clearInterval(timer);
    };
  }, []);
}
