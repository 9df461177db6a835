// One account in full: its state, counters, switches and the activity
// recorded for it. Escape goes back to the list.
import { useEffect, useRef, type ReactNode } from "react";
import { ProviderBadge, ToggleSwitch, accountMode, providerName, refocus } from "../../shared/primitives";
import type { Account, AccountAliases } from "../../shared/types";
import { ACTIVITY_LIMIT, type AccountMetrics, type ActivityItem } from "../../triage/pipeline/activity";
import { ActivityEntry } from "../../activity/ActivityEntry";
import { resolveAccountEmail } from "../../activity/accountAliases";
import { KindBadge } from "./KindBadge";
import { AccountStatus } from "./accountStatus";
import { MetricsGrid } from "./MetricsGrid";
import { useLoggedCounts } from "./loggedCounts";

export interface AccountDetailProps {
  account: Account;
  accounts: Account[];
  aliases: AccountAliases;
  activity: ActivityItem[];
  // False until the page's journals are read: nothing of the list or the counters is claimed.
  activityRead?: boolean;
  metrics?: AccountMetrics;
  saving: boolean;
  onBack: () => void;
  onToggleEnabled: () => void;
  modeSelector: ReactNode;
  autoReply: ReactNode;
}

export function AccountDetail(p: AccountDetailProps) {
  const { account, onBack } = p;
  const read = p.activityRead !== false;

  // Open dialogs hear Escape first (on the capture phase) and stop it.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onBack();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onBack]);

  // The control that opened this view is gone with the list: the focus
  // starts on the view's heading, not on the page's body.
  const rootRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (rootRef.current) refocus(null, rootRef.current);
  }, []);

  const logged = useLoggedCounts(account, p.accounts, p.aliases, p.activity);

  const email = account.email.toLowerCase();
  const entries = p.activity.filter(
    (item) => resolveAccountEmail(item.accountId, p.accounts, p.aliases)?.toLowerCase() === email,
  );

  return (
    <div ref={rootRef} className="account-detail">
      <button type="button" className="link-button" onClick={onBack}>
        ← Back to accounts
      </button>
      <div className="account-detail__columns">
        <section className="card account-detail__card" aria-label="Account">
          <div className="account-detail__identity">
            <ProviderBadge provider={account.provider} label={providerName(account.provider)} size="md" />
            <KindBadge email={account.email} provider={account.provider} />
          </div>
          <h2 className="account-detail__email private">{account.email}</h2>
          {read && (
            <p className="muted">
              {/* A full list has let older items go. */}
              {p.activity.length >= ACTIVITY_LIMIT
                ? `Showing this account's activity among the last ${ACTIVITY_LIMIT} emails processed.`
                : "Showing all activity recorded for this account."}
            </p>
          )}
          <AccountStatus account={account} />
          {read && <MetricsGrid metrics={p.metrics} logged={logged} />}
          <ToggleSwitch enabled={account.enabled !== false} saving={p.saving} onToggle={p.onToggleEnabled} />
          <div className="account-detail__mode">
            <span className="field-title">Mode</span>
            {p.modeSelector}
            <p className="muted">
              {accountMode(account) === "learning"
                ? "Learning mode: I show what I'd do with new mail but never touch it. Switch to Live when you trust the results."
                : "Live mode: I apply your rules to new mail automatically as it arrives."}
            </p>
          </div>
          {p.autoReply}
        </section>
        <section className="card account-detail__activity" aria-label="Activity" aria-busy={!read || undefined}>
          <h2 className="card__title">
            Activity {read && <span className="muted">{entries.length === 1 ? "1 event" : `${entries.length} events`}</span>}
          </h2>
          {!read ? null : entries.length === 0 ? (
            <p className="muted">No activity has been recorded for this account yet.</p>
          ) : (
            <ul className="activity-list">
              {entries.map((item) => (
                <ActivityEntry key={item.id} item={item} accounts={p.accounts} aliases={p.aliases} />
              ))}
            </ul>
          )}
        </section>
      </div>
    </div>
  );
}
