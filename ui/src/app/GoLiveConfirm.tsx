import { ConfirmDialog, markPrivate } from "../shared/primitives";
import type { Account } from "../shared/types";
import type { ActivityItem } from "../triage/pipeline/activity";
import { goLiveSummary } from "./goLive";

export interface GoLiveConfirmProps {
  accounts: Account[] | null;
  // The replay backlog and how many decisions its bound pushed out.
  backlog: ActivityItem[];
  dropped: (accountId: string) => number;
  // The replay marks every message read, allowed ones too.
  marksRead?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}

export function GoLiveConfirm({ accounts, backlog, dropped, marksRead, onConfirm, onCancel }: GoLiveConfirmProps) {
  const summary = accounts && accounts.length > 0 ? goLiveSummary(accounts, backlog, dropped, marksRead) : null;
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
      onConfirm={onConfirm}
      onCancel={onCancel}
    />
  );
}
