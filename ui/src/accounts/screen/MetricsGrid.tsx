import type { AccountMetrics } from "../../triage/pipeline/activity";
import { LOGGED_COUNTERS, type LoggedCounter } from "./loggedCounts";

const cells: [keyof AccountMetrics, string][] = [
  ["ruleMatches", "Rules matched"],
  ["actionsTaken", "Actions taken"],
  ["markAsRead", "Marked read"],
  ["allowed", "Allowed"],
  ["unsubscribeTried", "Unsubs tried"],
  ["unsubscribeCompleted", "Unsubs completed"],
  ["blocked", "Blocked"],
  ["errors", "Errors"],
];

const fromLog = (key: keyof AccountMetrics): key is LoggedCounter => (LOGGED_COUNTERS as readonly string[]).includes(key);

// `logged`: the counts the action log holds, which stand for what was done;
// until it answers they are not claimed.
export function MetricsGrid({
  metrics,
  logged,
  compact = false,
}: {
  metrics?: Partial<AccountMetrics>;
  logged?: Pick<AccountMetrics, LoggedCounter>;
  compact?: boolean;
}) {
  return (
    <dl className={`metrics-grid${compact ? " metrics-grid--compact" : ""}`}>
      {cells.map(([key, label]) => (
        <div key={key} className="metrics-grid__cell">
          <dt>{label}</dt>
          <dd>{fromLog(key) ? (logged?.[key] ?? "—") : (metrics?.[key] ?? 0)}</dd>
        </div>
      ))}
    </dl>
  );
}
