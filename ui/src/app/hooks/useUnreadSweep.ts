// Marks unread inbox mail read while "mark as read no matter what" is on:
// at once, then every minute. Timer calls within 5 s of the previous call
// are skipped; a wake-up sweeps at once regardless.
import { useCallback, useEffect, useRef } from "react";
import { callCore } from "../../shared/core";
import { logCommandFailure } from "../../shared/commandErrors";

export const SWEEP_INTERVAL_MS = 60_000;
export const SWEEP_MIN_GAP_MS = 5_000;

export function useUnreadSweep(active: boolean, accountIdsKey: string) {
  const lastCall = useRef<number | null>(null);
  const activeRef = useRef(active);
  activeRef.current = active;

  const invoke = useCallback(() => {
    lastCall.current = Date.now();
    callCore("mark_unread_inboxes_as_read").catch((e) => logCommandFailure("Unread sweep failed:", e));
  }, []);

  useEffect(() => {
    if (!active) return;
    const timerCall = () => {
      if (lastCall.current !== null && Date.now() - lastCall.current < SWEEP_MIN_GAP_MS) return;
      invoke();
    };
    timerCall();
    const timer = setInterval(timerCall, SWEEP_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [active, accountIdsKey, invoke]);

  // For the wake hook: sweeps now when the sweep is on.
  return useCallback(() => {
    if (activeRef.current) invoke();
  }, [invoke]);
}
