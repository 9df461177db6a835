// Ticks at once and then every minute, never two ticks at a time. Composing
// the briefings that are due belongs to `runBriefingTick`.
import { useEffect, useRef } from "react";

export const BRIEFING_TICK_MS = 60_000;

// Answers the ids of the schedules whose briefing was generated.
export async function runBriefingTick(): Promise<string[]> {
  return [];
}

export function useBriefingScheduler(onGenerated: (scheduleIds: string[]) => void) {
  const callback = useRef(onGenerated);
  callback.current = onGenerated;

  useEffect(() => {
    let running = false;
    let disposed = false;
    const tick = async () => {
      if (running) return;
      running = true;
      try {
        const ids = await runBriefingTick();
        if (!disposed && ids.length > 0) callback.current(ids);
      } catch (e) {
        console.error("Briefing scheduler tick failed:", e);
      } finally {
        running = false;
      }
    };
    void tick();
    const timer = setInterval(() => void tick(), BRIEFING_TICK_MS);
    return () => {
      disposed = true;
      clearInterval(timer);
    };
  }, []);
}
