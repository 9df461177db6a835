// A plan made earlier follows what happened to its messages since: one that
// an outcome recorded elsewhere settled (live mail's rules, a replay, another
// run) is marked with that outcome and leaves the actions.
import { settledSince } from "../../triage/pipeline/settledLedger";
import { inboxCleanerMessageKey, markDone, type Plan } from "./engine";

export function followOutcomes<T extends Plan>(plan: T, sinceMs: number): T {
  if (!Number.isFinite(sinceMs)) return plan;
  const done = new Map<string, string>();
  for (const a of plan.actions) {
    const settled = settledSince(a, sinceMs);
    if (settled) done.set(inboxCleanerMessageKey(a), settled);
  }
  return done.size === 0 ? plan : { ...plan, ...markDone(plan, done) };
}
