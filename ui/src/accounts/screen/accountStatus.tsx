// How an account's state reads on screen. A switched-off account says
// "Disabled" whatever its last connection state; "Disconnected" is only ever
// a connection state.
import type { Account } from "../../shared/types";

export type StatusDot = "green" | "yellow" | "red" | "grey" | "orange";

export interface StatusPresentation {
  label: string;
  dot: StatusDot;
  pulsing: boolean;
}

const byStatus: Record<string, StatusPresentation> = {
  connected: { label: "Connected", dot: "green", pulsing: false },
  connecting: { label: "Connecting…", dot: "yellow", pulsing: true },
  error: { label: "Error", dot: "red", pulsing: false },
  disconnected: { label: "Disconnected", dot: "grey", pulsing: false },
  needs_reauth: { label: "Needs re-authorization", dot: "orange", pulsing: false },
};

export function statusPresentation(account: Pick<Account, "enabled" | "status">): StatusPresentation {
  if (account.enabled === false) return { label: "Disabled", dot: "grey", pulsing: false };
  return byStatus[account.status] ?? { label: account.status, dot: "grey", pulsing: false };
}

export function AccountStatus({ account }: { account: Pick<Account, "enabled" | "status"> }) {
  const p = statusPresentation(account);
  return (
    <span className="account-status">
      <span className={`status-dot status-dot--${p.dot}${p.pulsing ? " pulse" : ""}`} aria-hidden="true" />
      {p.label}
    </span>
  );
}
