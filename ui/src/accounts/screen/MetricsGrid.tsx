import type { AccountMetrics } from "../../triage/pipeline/activity";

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

export function MetricsGrid({ metrics, compact = false }: { metrics?: Partial<AccountMetrics>; compact?: boolean }) {
  return (
    <dl className={`metrics-grid${compact ? " metrics-grid--compact" : ""}`}>
      {cells.map(([key, label]) => (
        <div key={key} className="metrics-grid__cell">
          <dt>{label}</dt>
          <dd>{metrics?.[key] ?? 0}</dd>
        </div>
      ))}
    </dl>
  );
}
