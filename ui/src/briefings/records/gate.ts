// Whether any briefing schedule is enabled, as the pipeline asks it per
// message: answered at once from a cached flag, refreshed at most once a
// minute in the background.
import { listBriefingSchedules } from "../commands";
import type { BriefingSchedule } from "../types";

export const GATE_REFRESH_MS = 60_000;

interface GateState {
  open: boolean;
  lastRefreshAt: number;
  running: Promise<void> | null;
  dirty: boolean;
}

export interface GateDeps {
  listSchedules: () => Promise<BriefingSchedule[]>;
  now: () => number;
}

const SHARED_KEY = "__tandrel_briefing_schedule_gate__";

// Every gate built without its own dependencies shares one state, so the
// pipeline and the Briefings screen see the same flag.
function sharedState(): GateState {
  const g = globalThis as unknown as Record<string, GateState | undefined>;
  let s = g[SHARED_KEY];
  if (!s) {
    s = { open: false, lastRefreshAt: 0, running: null, dirty: false };
    g[SHARED_KEY] = s;
  }
  return s;
}

export class BriefingScheduleGate {
  private readonly own: GateState | null;
  private readonly deps: GateDeps;

  constructor(deps?: Partial<GateDeps>) {
    this.own = deps ? { open: false, lastRefreshAt: 0, running: null, dirty: false } : null;
    this.deps = { listSchedules: listBriefingSchedules, now: () => Date.now(), ...deps };
  }

  private get state(): GateState {
    return this.own ?? sharedState();
  }

  isOpen(): boolean {
    if (this.deps.now() - this.state.lastRefreshAt >= GATE_REFRESH_MS && !this.state.running) void this.refresh();
    return this.state.open;
  }

  refresh(): Promise<void> {
    const s = this.state;
    if (s.running) {
      s.dirty = true;
      return s.running;
    }
    s.running = (async () => {
      try {
        do {
          s.dirty = false;
          try {
            const schedules = await this.deps.listSchedules();
            s.open = Array.isArray(schedules) && schedules.some((x) => x?.enabled === true);
          } catch (e) {
            s.open = false;
            console.error("BriefingScheduleGate refresh failed:", e);
          }
          s.lastRefreshAt = this.deps.now();
        } while (s.dirty);
      } finally {
        s.running = null;
      }
    })();
    return s.running;
  }
}

export const briefingScheduleGate = new BriefingScheduleGate();

export function resetBriefingScheduleGateForTests(): void {
  delete (globalThis as unknown as Record<string, unknown>)[SHARED_KEY];
}
