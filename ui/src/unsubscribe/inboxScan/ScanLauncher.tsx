// Start, follow and cancel one inbox scan.
import type { ScanState } from "./useInboxScan";

export const scanWindowChoices = [1, 7, 30, 60, 90] as const;

export interface ScanLauncherProps {
  days: number;
  onDaysChange: (days: number) => void;
  onStart: () => void;
  onCancel: () => void;
  hasEnabledAccounts: boolean;
  scanning: boolean;
  state: ScanState;
  error: string | null;
  startLabel: string;
  noAccountsLabel: string;
}

const dayLabel = (d: number) => (d === 1 ? "Last 24 hours" : `Last ${d} days`);

export function ScanLauncher(props: ScanLauncherProps) {
  const { state } = props;
  if (props.scanning) {
    const { done, total } = state.classifyProgress;
    const percent =
      state.phase === "classifying" && total > 0
        ? Math.round((done / total) * 100)
        : Math.round((state.fetchProgress ?? 0) * 100);
    return (
      <div className="scan-launcher scan-launcher--running" aria-live="polite">
        <p className="scan-launcher__phase">
          {state.phase === "classifying" ? `Classifying ${done} of ${total} emails…` : "Fetching your inbox…"}
        </p>
        <div className="progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
          <div className="progress__bar" style={{ width: `${percent}%` }} />
        </div>
        {state.accountStatuses.length > 0 && (
          <ul className="scan-launcher__accounts">
            {state.accountStatuses.map((row) => (
              <li key={row.accountId}>
                <span className="private">{row.email || row.accountId}</span> · {row.statusLabel} · {row.message}
              </li>
            ))}
          </ul>
        )}
        <button type="button" className="button button--secondary" onClick={props.onCancel}>
          Cancel scan
        </button>
      </div>
    );
  }
  return (
    <div className="scan-launcher">
      <label className="scan-launcher__window">
        Scan window{" "}
        <select value={props.days} onChange={(e) => props.onDaysChange(Number(e.target.value))}>
          {scanWindowChoices.map((d) => (
            <option key={d} value={d}>
              {dayLabel(d)}
            </option>
          ))}
        </select>
      </label>
      {props.error && (
        <p className="error-text" role="alert">
          {props.error}
        </p>
      )}
      <button type="button" className="button button--primary" disabled={!props.hasEnabledAccounts} onClick={props.onStart}>
        {props.hasEnabledAccounts ? props.startLabel : props.noAccountsLabel}
      </button>
    </div>
  );
}
