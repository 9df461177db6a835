// What the frame records and keeps from the core's events: the diagnostics
// entry each event gives, and the contacts sync progress.
import type { DiagnosticInput } from "../diagnostics/store";
import type { ContactSyncProgress } from "../shared/types";
import { counted, formatDuration } from "./format";

type Payload = Record<string, unknown>;
const str = (v: unknown) => (typeof v === "string" ? v : v === undefined || v === null ? "" : String(v));
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const hasError = (p: Payload) => typeof p.error === "string" && p.error !== "";

export function resumedDiagnostic(p: Payload): DiagnosticInput {
  const source =
    p.source === "wallclock_skew"
      ? "wall-clock skew"
      : p.source === "run_event_resumed"
        ? "OS resume event"
        : str(p.source) || "unknown";
  const skew = num(p.skewMs);
  const slept = skew > 0 ? ` · slept ~${formatDuration(skew)} (watchers look back over this window)` : "";
  return { kind: "wake", status: "info", title: "App resumed from sleep", detail: `source: ${source}${slept}` };
}

// A catch-up is filed under the wake only when the program resumed after the
// account's previous one: the first of each account comes with connecting,
// as does one after a dropped connection.
export class CatchupKinds {
  private resumes = 0;
  private seen = new Map<string, number>();

  resumed(): void {
    this.resumes += 1;
  }

  kindOf(accountId: string): "wake" | "connectivity" {
    const before = this.seen.get(accountId);
    this.seen.set(accountId, this.resumes);
    return before !== undefined && this.resumes > before ? "wake" : "connectivity";
  }
}

export function catchupDiagnostic(p: Payload, kind: "wake" | "connectivity" = "wake"): DiagnosticInput | null {
  const n = num(p.newCount);
  if (!hasError(p) && n === 0) return null;
  const provider = str(p.provider);
  if (hasError(p)) return { kind, status: "error", title: `Catch-up failed (${provider})`, detail: str(p.error) };
  const lookback = num(p.lookbackMs);
  return {
    kind,
    status: "success",
    title: `Catch-up complete (${provider})`,
    detail: `caught up: ${counted(n, "message")}${lookback > 0 ? ` · looked back ${formatDuration(lookback)}` : ""}`,
  };
}

// Messages the analysis leaves out (no From header) are named by UID, or by
// the provider's id where mail has no UID, so mail that never reaches the
// activity list is still seen somewhere.
export function skippedDiagnostic(p: Payload): DiagnosticInput | null {
  const n = num(p.count);
  if (n <= 0) return null;
  const uids = Array.isArray(p.uids) ? p.uids.filter((u): u is number => typeof u === "number" && Number.isInteger(u)) : [];
  const ids = Array.isArray(p.messageIds) ? p.messageIds.filter((u): u is string => typeof u === "string" && u !== "") : [];
  const why = p.reason === "no_from" ? "without a From header" : `not analysed (${str(p.reason) || "unknown reason"})`;
  return {
    kind: "other",
    status: "warning",
    title: `${counted(n, "message")} ${why} left out`,
    detail: uids.length > 0 ? `UIDs: ${uids.join(", ")}` : ids.length > 0 ? `Messages: ${ids.join(", ")}` : undefined,
  };
}

export function pollDiagnostic(p: Payload): DiagnosticInput {
  const where = `${str(p.provider)}/${str(p.mode)}`;
  if (hasError(p)) return { kind: "live_poll", status: "error", title: `Poll failed (${where})`, detail: str(p.error) };
  const n = num(p.newCount);
  return {
    kind: "live_poll",
    status: n > 0 ? "success" : "info",
    title: `Poll completed (${where})`,
    detail: `new messages: ${n}`,
  };
}

export function sweepDiagnostic(p: Payload): DiagnosticInput {
  const provider = str(p.provider);
  const kind = str(p.kind);
  if (hasError(p)) return { kind: "sweep", status: "error", title: `Sweep failed (${provider}/${kind})`, detail: str(p.error) };
  const count = num(p.count);
  return {
    kind: "sweep",
    status: count > 0 ? "success" : "info",
    title: `Sweep ${kind} (${provider})`,
    detail: `marked: ${count}`,
  };
}

const TARGETED_ACTIONS = new Set(["label", "move_to_folder", "quarantine"]);

export function actionDiagnostic(p: Payload): DiagnosticInput | null {
  if (p.stage !== "done") return null;
  const action = str(p.action);
  const target = str(p.target);
  const base = action === "label" && !target && p.markAsRead === true ? "mark_as_read" : action;
  const label = target
    ? `${base} → ${target}`
    : TARGETED_ACTIONS.has(base)
      ? `${base} (no target specified)`
      : base;
  if (hasError(p)) return { kind: "mail_action", status: "error", title: `Action failed: ${label}`, detail: str(p.error) };
  return { kind: "mail_action", status: "success", title: `Action ${label} (${str(p.provider)})` };
}

export function statusDiagnostic(p: Payload, previous: string | undefined): DiagnosticInput | null {
  const status = str(p.status);
  if (previous === status) return null;
  const level =
    status === "connected" ? "success" : status === "connecting" ? "info" : status === "disconnected" ? "warning" : "error";
  const detail = [
    previous !== undefined ? `transition: ${previous} → ${status}` : null,
    typeof p.message === "string" && p.message !== "" ? `reason: ${p.message}` : null,
  ]
    .filter(Boolean)
    .join(" · ");
  return { kind: "connectivity", status: level, title: `Connection ${status}`, ...(detail ? { detail } : {}) };
}

export function accountAddedDiagnostic(p: Payload): DiagnosticInput {
  const status = str(p.status);
  return {
    kind: "connectivity",
    status: status === "connected" ? "success" : status === "error" || status === "needs_reauth" ? "error" : "info",
    title: `Account added (${str(p.provider)})`,
    detail: `initial status: ${status}`,
  };
}

export function contactsStartedDiagnostic(p: Payload): DiagnosticInput {
  const emails = Array.isArray(p.accountEmails) ? p.accountEmails.map(str) : [];
  const n = num(p.totalAccounts);
  return {
    kind: "contacts_sync",
    status: "info",
    title: "Contacts sync started",
    detail: `${counted(n, "account")}${emails.length ? `: ${emails.join(", ")}` : ""}`,
  };
}

const SKIP_REASONS = new Set(["disabled", "disabled_during_sync", "canceled", "not_implemented"]);

export function contactsAccountDiagnostic(p: Payload): DiagnosticInput {
  const provider = str(p.provider) || "?";
  const error = str(p.error);
  if (error && SKIP_REASONS.has(error)) {
    return { kind: "contacts_sync", status: "info", title: `Contacts sync skipped (${provider})`, detail: `reason: ${error}` };
  }
  if (error) return { kind: "contacts_sync", status: "error", title: `Contacts sync failed (${provider})`, detail: `error: ${error}` };
  return {
    kind: "contacts_sync",
    status: "success",
    title: `Contacts synced (${provider})`,
    detail: counted(num(p.fetched), "contact"),
  };
}

// Contacts sync progress. `failed` counts the accounts of this run that
// failed; they drop out of the shown total.
export interface ContactsProgressState {
  progress: ContactSyncProgress | null;
  failed: number;
}

const resetCurrent = { currentFetched: 0, currentValid: 0, currentTotal: null };

export function contactsProgressReducer(s: ContactsProgressState, event: string, p: Payload): ContactsProgressState {
  const progress = s.progress;
  switch (event) {
    case "contacts:sync_started": {
      const emails = Array.isArray(p.accountEmails) ? p.accountEmails.map(str) : [];
      return {
        failed: 0,
        progress: {
          completed: 0,
          total: num(p.totalAccounts),
          currentAccount: emails[0] ?? null,
          totalFetched: 0,
          ...resetCurrent,
        },
      };
    }
    case "contacts:sync_queue_appended":
      return progress ? { ...s, progress: { ...progress, total: num(p.totalAccounts) - s.failed } } : s;
    case "contacts:sync_account_started":
      return {
        ...s,
        progress: {
          completed: num(p.index) - s.failed,
          total: num(p.total) - s.failed,
          currentAccount: str(p.accountEmail) || null,
          totalFetched: progress?.totalFetched ?? 0,
          ...resetCurrent,
        },
      };
    case "contacts:sync_account_progress":
      if (!progress || progress.currentAccount !== str(p.accountEmail)) return s;
      return {
        ...s,
        progress: {
          ...progress,
          currentFetched: num(p.fetched),
          currentValid: num(p.valid),
          currentTotal: typeof p.total === "number" ? p.total : progress.currentTotal,
        },
      };
    case "contacts:sync_account_completed": {
      const error = str(p.error);
      const base = progress ?? { completed: 0, total: 0, currentAccount: null, totalFetched: 0, ...resetCurrent };
      if (error && error !== "not_implemented") {
        return {
          failed: s.failed + 1,
          progress: { ...base, total: Math.max(base.completed, base.total - 1), ...resetCurrent },
        };
      }
      return {
        ...s,
        progress: {
          completed: num(p.index) + 1 - s.failed,
          total: num(p.total) - s.failed,
          currentAccount: base.currentAccount ?? (str(p.accountEmail) || null),
          totalFetched: base.totalFetched + num(p.fetched),
          ...resetCurrent,
        },
      };
    }
    case "contacts:sync_completed":
    case "contacts:sync_canceled":
      return { ...s, progress: null };
    default:
      return s;
  }
}
