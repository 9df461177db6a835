import { ConfirmDialog, markPrivate } from "../shared/primitives";
import type { Account } from "../shared/types";
import type { GoLiveForecast } from "../triage/pipeline/pipeline";
import { goLiveSummary } from "./goLive";

export interface GoLiveConfirmProps {
  accounts: Account[] | null;
  // What each account's replay will do, null while it is worked out; and
  // how many decisions the backlog's bound pushed out.
  forecast: (accountId: string) => GoLiveForecast | null;
  dropped: (accountId: string) => number;
  onConfirm: () => void;
  onCancel: () => void;
}

export function GoLiveConfirm({ accounts, forecast, dropped, onConfirm, onCancel }: GoLiveConfirmProps) {
  const summary = accounts && accounts.length > 0 ? goLiveSummary(accounts, forecast, dropped) : null;
  return (
    <ConfirmDialog
      open={summary !== null}
      title="Enable Live Mode"
      description={
        summary && (
          <>
            <p>{markPrivate(summary.text)}</p>
            {summary.rows.length > 0 && (
              <ul className="go-live-list">
                {summary.rows.map(({ account, line }) => (
                  <li key={account.id}>
                    <span className="private">{account.email}</span> <span className="muted">{line}</span>
                  </li>
                ))}
              </ul>
            )}
          </>
        )
      }
      confirmLabel="Enable Live Mode"
      cancelLabel="Not yet"
      confirmDisabled={!summary?.ready}
      onConfirm={onConfirm}
      onCancel={onCancel}
    />
  );
}
