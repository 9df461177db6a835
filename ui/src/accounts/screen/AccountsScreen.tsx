// The Accounts screen: the connected mailboxes, adding and removing them,
// switching them on and off, their mode and their automatic replies. It
// keeps its own copy of the list, loaded once and then following the core's
// events and the answers to its own commands; changes show at once and are
// rolled back when the core refuses them.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { type Unlisten } from "../../shared/channel";
import { callCore, listenCore } from "../../shared/core";
import { errorText, logCommandFailure } from "../../shared/commandErrors";
import { icloudConnectFailure } from "../connectFailure";
import {
  ProviderIcon,
  ToggleSwitch,
  accountMode,
  providerName,
  refocus,
  remember,
} from "../../shared/primitives";
import type { Account, AccountAliases, AccountModeValue, AccountStatusEvent, ContactsState, Provider } from "../../shared/types";
import { trackProductEvent } from "../../analytics/productAnalytics";
import type { AccountMetrics, ActivityItem } from "../../triage/pipeline/activity";
import { BriefingsDiscoveryCard } from "../../briefings/discoveryCard/BriefingsDiscoveryCard";
import { listBriefingSchedules } from "../../briefings/commands";
import { KindBadge } from "./KindBadge";
import { AccountStatus } from "./accountStatus";
import { replaceAccount, upsertAccount } from "./accountList";
import { AutoReplyControl, type AutoReplyFields } from "./AutoReplyControl";
import { AddAccountDialog } from "./AddAccountDialog";
import { AccountDetail } from "./AccountDetail";
import { RemoveAccountConfirm } from "../RemoveAccountConfirm";

export interface AccountsScreenProps {
  aliases?: AccountAliases;
  activity?: ActivityItem[];
  // False until the page's journals are read: the list and the counters are not known yet.
  activityRead?: boolean;
  accountMetrics?: Record<string, AccountMetrics>;
  onGoLive?: (accountIds: string[]) => void;
  onSaveContactsState?: (state: ContactsState) => void;
  onNavigate?: (tab: "briefings") => void;
  [key: string]: unknown;
}

const connectKey = (email: string) => `connect:${email.trim().toLowerCase()}`;

type SignInProvider = "gmail" | "outlook";
// Where a sign-in started from a row was asked for, so its failure shows there.
type RowPlace = "status" | "autoReply";
interface RowSignIn {
  accountId: string;
  place: RowPlace;
}
const rowErrorKey = (accountId: string, place: RowPlace) => `${accountId}:${place}`;

// What the screen knows of a connection it started: not reported yet, or
// reported once already (by the event or by the answer, whichever came first).
type StartedConnection = "pending" | "reported";

export function AccountsScreen({
  aliases = {},
  activity = [],
  activityRead,
  accountMetrics = {},
  onGoLive,
  onSaveContactsState,
  onNavigate,
}: AccountsScreenProps) {
  const [accounts, setAccounts] = useState<Account[]>([]);
  const [detailId, setDetailId] = useState<string | null>(null);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [dialogTab, setDialogTab] = useState<Provider>("gmail");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [showPassword, setShowPassword] = useState(false);
  const [connecting, setConnecting] = useState(false);
  const [waitingGoogle, setWaitingGoogle] = useState(false);
  const [waitingMicrosoft, setWaitingMicrosoft] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [rowErrors, setRowErrors] = useState<Record<string, string>>({});
  const [saving, setSaving] = useState<Set<string>>(() => new Set());
  const [removing, setRemoving] = useState<Account | null>(null);
  const [schedules, setSchedules] = useState<{ enabled?: boolean }[] | undefined>(undefined);
  const [schedulesFailed, setSchedulesFailed] = useState(false);

  const accountsRef = useRef(accounts);
  accountsRef.current = accounts;
  const savingRef = useRef(saving);
  savingRef.current = saving;
  const started = useRef(new Map<string, StartedConnection>());
  const rowSignIns = useRef(new Map<SignInProvider, RowSignIn>());

  const setRowError = (at: RowSignIn, text: string | null) =>
    setRowErrors((errors) => {
      const key = rowErrorKey(at.accountId, at.place);
      if (text === null && !(key in errors)) return errors;
      const next = { ...errors };
      if (text === null) delete next[key];
      else next[key] = text;
      return next;
    });
  // A sign-in failure reported by event goes to the row that started it, if any.
  const failRowSignIn = (provider: SignInProvider, text: string): boolean => {
    const at = rowSignIns.current.get(provider);
    if (!at) return false;
    rowSignIns.current.delete(provider);
    setRowError(at, text);
    return true;
  };
  const settleRowSignIns = (accountId: string) => {
    for (const [provider, at] of rowSignIns.current) if (at.accountId === accountId) rowSignIns.current.delete(provider);
    setRowErrors((errors) => {
      const next = Object.fromEntries(Object.entries(errors).filter(([key]) => !key.startsWith(`${accountId}:`)));
      return Object.keys(next).length === Object.keys(errors).length ? errors : next;
    });
  };

  const reportConnected = (provider: string) => trackProductEvent("account_connected", { provider });

  // "first" for the first report of a connection this screen started,
  // "second" for the other one (which stays silent), "unknown" otherwise.
  const settleStarted = (key: string): "first" | "second" | "unknown" => {
    const state = started.current.get(key);
    if (state === "pending") {
      started.current.set(key, "reported");
      return "first";
    }
    if (state === "reported") {
      started.current.delete(key);
      return "second";
    }
    return "unknown";
  };

  const loadAccounts = useCallback((isDisposed: () => boolean = () => false) => {
    callCore<Account[]>("get_accounts")
      .then((list) => {
        if (isDisposed()) return;
        setLoadError(null);
        if (Array.isArray(list)) setAccounts(list);
      })
      .catch((e) => {
        logCommandFailure("get_accounts failed:", e);
        if (!isDisposed()) setLoadError(errorText(e));
      });
  }, []);

  useEffect(() => {
    let disposed = false;
    loadAccounts(() => disposed);
    listBriefingSchedules()
      .then((list) => {
        if (!disposed) setSchedules(Array.isArray(list) ? list : []);
      })
      .catch((e) => {
        if (disposed) return;
        setSchedulesFailed(true);
        logCommandFailure("Failed to load briefing schedules for the Accounts discovery card:", e);
      });

    const handlers: Record<string, (payload: unknown) => void> = {
      "account:status": (p) => {
        const e = p as AccountStatusEvent;
        setAccounts((list) => replaceAccount(list, e.id, (a) => ({ ...a, status: e.status })));
      },
      "account:added": (p) => {
        const account = p as Account;
        setAccounts((list) => upsertAccount(list, account));
        settleRowSignIns(account.id);
        setDialogOpen(false);
        setWaitingGoogle(false);
        setWaitingMicrosoft(false);
        // Sign-ins of Gmail and Outlook and connections made elsewhere are
        // reported here; so is a connection of this screen whose answer has
        // not arrived yet.
        if (settleStarted(connectKey(String(account.email ?? ""))) !== "second") reportConnected(account.provider);
      },
      "account:updated": (p) => {
        const account = p as Account;
        setAccounts((list) => replaceAccount(list, account.id, () => account));
        if (account.status !== "needs_reauth") settleRowSignIns(account.id);
      },
      "account:removed": (p) => {
        const id = String((p as { id?: unknown })?.id ?? "");
        setAccounts((list) => list.filter((a) => a.id !== id));
      },
      "gmail:error": (p) => {
        if (!failRowSignIn("gmail", errorText(p))) setError(errorText(p));
        setWaitingGoogle(false);
      },
      "outlook:error": (p) => {
        if (!failRowSignIn("outlook", errorText(p))) setError(errorText(p));
        setWaitingMicrosoft(false);
      },
    };
    const unlisten: Unlisten[] = [];
    for (const [name, handler] of Object.entries(handlers)) {
      listenCore(name, (e) => handler(e.payload))
        .then((off) => (disposed ? off() : unlisten.push(off)))
        .catch((e) => logCommandFailure(`Failed to listen for ${name}:`, e));
    }
    return () => {
      disposed = true;
      unlisten.forEach((off) => off());
    };
  }, []);

  // The detail view takes the list's place: back on the list, the focus goes
  // to the control that opened it, or to the heading once that account is gone.
  const listRef = useRef<HTMLElement>(null);
  const detailOpener = useRef<{ id: string; control: string } | null>(null);
  const openDetail = (id: string, control: string) => {
    detailOpener.current = { id, control };
    setDetailId(id);
  };
  useEffect(() => {
    const opener = detailOpener.current;
    if (detailId !== null || !opener || !listRef.current) return;
    detailOpener.current = null;
    const row = Array.from(listRef.current.querySelectorAll<HTMLElement>("tr[data-account-id]")).find((r) => r.dataset.accountId === opener.id);
    const control = row && Array.from(row.querySelectorAll<HTMLElement>("[data-detail-opener]")).find((b) => b.dataset.detailOpener === opener.control);
    refocus(control ? remember(control, listRef.current) : null, listRef.current);
  }, [detailId]);

  // The detail view closes by itself once its account is gone.
  const detailAccount = detailId ? accounts.find((a) => a.id === detailId) : undefined;
  useEffect(() => {
    if (detailId && !detailAccount) setDetailId(null);
  }, [detailId, detailAccount]);

  const preferenceBase = (a: Account) => ({
    id: a.id,
    enabled: a.enabled !== false,
    autoUnsubscribeEnabled: a.autoUnsubscribeEnabled ?? null,
  });

  const setEnabled = useCallback((account: Account, wanted: boolean) => {
    const current = accountsRef.current.find((a) => a.id === account.id) ?? account;
    if ((current.enabled !== false) === wanted || savingRef.current.has(current.id)) return;
    const old = current.enabled;
    const id = current.id;
    setSaving((s) => new Set(s).add(id));
    setAccounts((list) => replaceAccount(list, id, (a) => ({ ...a, enabled: wanted })));
    callCore<Account>("update_account_preferences", { ...preferenceBase(current), enabled: wanted })
      .then((updated) => setAccounts((list) => replaceAccount(list, id, () => updated)))
      .catch((e) => {
        console.error("Failed to update account preferences:", e);
        setAccounts((list) => replaceAccount(list, id, (a) => ({ ...a, enabled: old })));
      })
      .finally(() =>
        setSaving((s) => {
          const next = new Set(s);
          next.delete(id);
          return next;
        }),
      );
  }, []);

  const setMode = useCallback(
    (account: Account, wanted: AccountModeValue) => {
      const current = accountsRef.current.find((a) => a.id === account.id) ?? account;
      if (accountMode(current) === wanted) return;
      // Going live is the frame's to confirm.
      if (wanted === "live") {
        onGoLive?.([current.id]);
        return;
      }
      const old = current.mode;
      const id = current.id;
      setAccounts((list) => replaceAccount(list, id, (a) => ({ ...a, mode: "learning" })));
      callCore<Account>("update_account_preferences", { ...preferenceBase(current), mode: "learning" })
        .then((updated) => setAccounts((list) => replaceAccount(list, id, () => updated)))
        .catch((e) => {
          console.error("Failed to update account mode:", e);
          setAccounts((list) => replaceAccount(list, id, (a) => ({ ...a, mode: old })));
        });
    },
    [onGoLive],
  );

  const changeAutoReply = useCallback((account: Account, fields: AutoReplyFields) => {
    const previous = accountsRef.current.find((a) => a.id === account.id) ?? account;
    const id = previous.id;
    setAccounts((list) => replaceAccount(list, id, (a) => ({ ...a, ...fields })));
    callCore<Account>("update_account_preferences", { ...preferenceBase(previous), ...fields })
      .then((updated) => setAccounts((list) => replaceAccount(list, id, () => updated)))
      .catch((e) => {
        console.error("Failed to update auto-reply preferences:", e);
        setAccounts((list) => replaceAccount(list, id, () => previous));
      });
  }, []);

  const startSignIn = useCallback((provider: SignInProvider) => {
    const setWaiting = provider === "gmail" ? setWaitingGoogle : setWaitingMicrosoft;
    rowSignIns.current.delete(provider);
    setError(null);
    setWaiting(true);
    // A new account starts in learning mode: its first catch-up only previews.
    // A reconnected one keeps the mode it had.
    callCore(provider === "gmail" ? "connect_gmail_account" : "connect_outlook_account", { mode: "learning" }).catch((e) => {
      setError(errorText(e));
      setWaiting(false);
    });
  }, []);

  // A sign-in asked for from an account's row (Reconnect, or the send
  // permission of automatic replies): its failure is shown in that row.
  const reconnectFromRow = useCallback((account: Account, place: RowPlace) => {
    const provider = account.provider as SignInProvider;
    const at = { accountId: account.id, place };
    setRowError(at, null);
    rowSignIns.current.set(provider, at);
    // The core keeps the mode of an account it already has; the mode asked
    // for here holds only when the sign-in turns out to be another account.
    callCore(provider === "gmail" ? "connect_gmail_account" : "connect_outlook_account", { mode: "learning" }).catch((e) => {
      logCommandFailure("Reconnect failed:", e);
      if (rowSignIns.current.get(provider) === at) rowSignIns.current.delete(provider);
      setRowError(at, errorText(e));
    });
  }, []);

  const connectIcloud = () => {
    const key = connectKey(email);
    setError(null);
    setConnecting(true);
    started.current.set(key, "pending");
    callCore<Account>("connect_icloud_account", { email, password, mode: "learning" })
      .then((account) => {
        if (settleStarted(key) === "first") reportConnected(account.provider ?? "icloud");
        setAccounts((list) => upsertAccount(list, account));
        setDialogOpen(false);
        setEmail("");
        setPassword("");
      })
      .catch((e) => {
        started.current.delete(key);
        setError(icloudConnectFailure(e, email));
      })
      .finally(() => setConnecting(false));
  };

  const openDialog = () => {
    setDialogTab("gmail");
    setError(null);
    setDialogOpen(true);
  };
  const closeDialog = () => {
    setDialogOpen(false);
    setError(null);
    setConnecting(false);
    setWaitingGoogle(false);
    setWaitingMicrosoft(false);
  };

  const confirmRemove = () => {
    const account = removing;
    if (!account) return;
    callCore("remove_account", { id: account.id })
      .then(() => {
        trackProductEvent("account_removed", { provider: account.provider });
        setAccounts((list) => list.filter((a) => a.id !== account.id));
        setRemoving(null);
        if (onSaveContactsState) {
          callCore<ContactsState>("contacts_load_cached")
            .then((state) => onSaveContactsState(state))
            .catch((e) => console.error("contacts_load_cached after remove_account failed:", e));
        }
      })
      .catch((e) => console.error("Failed to remove account:", e));
  };

  const enabledAccounts = useMemo(() => accounts.filter((a) => a.enabled !== false), [accounts]);
  const liveCount = enabledAccounts.filter((a) => accountMode(a) === "live").length;
  const allLive = enabledAccounts.length > 0 && liveCount === enabledAccounts.length;

  const toggleAllLive = () => {
    if (!allLive) {
      onGoLive?.(enabledAccounts.filter((a) => accountMode(a) === "learning").map((a) => a.id));
      return;
    }
    for (const a of enabledAccounts) if (accountMode(a) === "live") setMode(a, "learning");
  };

  const modeSelector = (account: Account) => (
    <div className="mode-selector" role="group" aria-label="Mode">
      {(["learning", "live"] as const).map((mode) => (
        <button
          key={mode}
          type="button"
          aria-pressed={accountMode(account) === mode}
          className={`mode-selector__option${accountMode(account) === mode ? " mode-selector__option--current" : ""}`}
          onClick={() => setMode(account, mode)}
        >
          {mode === "learning" ? "Learning" : "Live"}
        </button>
      ))}
    </div>
  );

  const autoReply = (account: Account, compact: boolean) => (
    <AutoReplyControl
      account={account}
      compact={compact}
      onChange={changeAutoReply}
      onReconnect={() => reconnectFromRow(account, "autoReply")}
      reconnectError={rowErrors[rowErrorKey(account.id, "autoReply")] ?? null}
    />
  );
  const rowError = (account: Account, place: RowPlace) => {
    const text = rowErrors[rowErrorKey(account.id, place)];
    return text ? (
      <p className="row-error" role="alert">
        {text}
      </p>
    ) : null;
  };

  const dialogs = (
    <>
      {dialogOpen && (
        <AddAccountDialog
          tab={dialogTab}
          onTab={(t) => {
            setDialogTab(t);
            setError(null);
          }}
          email={email}
          onEmail={setEmail}
          password={password}
          onPassword={setPassword}
          showPassword={showPassword}
          onShowPassword={setShowPassword}
          connecting={connecting}
          waitingGoogle={waitingGoogle}
          waitingMicrosoft={waitingMicrosoft}
          error={error}
          onConnectIcloud={connectIcloud}
          onConnectOAuth={startSignIn}
          onClose={closeDialog}
        />
      )}
      <RemoveAccountConfirm account={removing} onConfirm={confirmRemove} onCancel={() => setRemoving(null)} />
    </>
  );

  if (detailAccount) {
    return (
      <section className="screen accounts-screen" aria-label="Accounts">
        <AccountDetail
          account={detailAccount}
          accounts={accounts}
          aliases={aliases}
          activity={activity}
          activityRead={activityRead}
          metrics={accountMetrics[detailAccount.id]}
          saving={saving.has(detailAccount.id)}
          onBack={() => setDetailId(null)}
          onToggleEnabled={() => setEnabled(detailAccount, detailAccount.enabled === false)}
          modeSelector={modeSelector(detailAccount)}
          autoReply={autoReply(detailAccount, false)}
        />
        {dialogs}
      </section>
    );
  }

  return (
    <section ref={listRef} className="screen accounts-screen" aria-label="Accounts">
      <header className="accounts-screen__header">
        <div>
          <h1 className="screen__title">Email Accounts</h1>
          <p className="muted">Connect your email accounts. Tandrel monitors them for new mail and filters automatically.</p>
        </div>
        {accounts.length > 0 && !dialogOpen && (
          <button type="button" className="button button--primary" onClick={openDialog}>
            + Add Account
          </button>
        )}
      </header>

      {loadError && (
        <div className="error-box" role="alert">
          <p>Your accounts could not be loaded: {loadError}</p>
          <button type="button" className="button button--small" onClick={() => loadAccounts()}>
            Try again
          </button>
        </div>
      )}

      {accounts.length === 0 && !loadError && (
        <div className="empty-box">
          <p>No accounts connected yet.</p>
          <button type="button" className="button button--primary" onClick={openDialog}>
            + Add Account
          </button>
        </div>
      )}

      {enabledAccounts.length > 0 && (
        <label className="live-all">
          <input type="checkbox" checked={allLive} onChange={toggleAllLive} />
          Enable Live mode for all accounts{" "}
          <span className="muted">
            ({liveCount} of {enabledAccounts.length} Live)
          </span>
        </label>
      )}

      {accounts.length > 0 && (
        <table className="accounts-table">
          <colgroup>
            <col className="accounts-table__account" />
            <col className="accounts-table__status" />
            <col className="accounts-table__enabled" />
            <col className="accounts-table__mode" />
            <col className="accounts-table__auto-reply" />
            <col className="accounts-table__actions" />
          </colgroup>
          <thead>
            <tr>
              <th>Account</th>
              <th>Status</th>
              <th>Enabled</th>
              <th>Mode</th>
              <th>Auto-reply</th>
              <th>Actions</th>
            </tr>
          </thead>
          <tbody>
            {accounts.map((account) => (
              <tr key={account.id} data-account-id={account.id}>
                <td>
                  <div className="account-cell">
                    <ProviderIcon provider={account.provider} className="icon-20" />
                    <div className="account-cell__text">
                      <button
                        type="button"
                        className="link-button private account-cell__address"
                        title={account.email}
                        data-detail-opener="address"
                        onClick={() => openDetail(account.id, "address")}
                      >
                        <AddressLines email={account.email} />
                      </button>
                      <div className="account-cell__meta">
                        <span className="muted">{providerName(account.provider)}</span>
                        <KindBadge email={account.email} provider={account.provider} />
                      </div>
                    </div>
                  </div>
                </td>
                <td>
                  {(account.provider === "gmail" || account.provider === "outlook") &&
                  account.status === "needs_reauth" ? (
                    <>
                      <button
                        type="button"
                        className="button button--small button--warning"
                        onClick={() => reconnectFromRow(account, "status")}
                      >
                        <span aria-hidden="true">⚠</span> Reconnect
                      </button>
                      {rowError(account, "status")}
                    </>
                  ) : (
                    <AccountStatus account={account} />
                  )}
                </td>
                <td>
                  <ToggleSwitch
                    className="toggle-switch--bare"
                    enabled={account.enabled !== false}
                    saving={saving.has(account.id)}
                    onToggle={() => setEnabled(account, account.enabled === false)}
                  />
                </td>
                <td>{modeSelector(account)}</td>
                <td>{autoReply(account, true)}</td>
                <td>
                  <div className="row-actions">
                    <button type="button" className="button button--small" data-detail-opener="details" onClick={() => openDetail(account.id, "details")}>
                      Details
                    </button>
                    <button type="button" className="button button--small" onClick={() => setRemoving(account)}>
                      Remove
                    </button>
                  </div>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}

      <BriefingsDiscoveryCard
        schedules={schedules}
        loadFailed={schedulesFailed}
        onNavigate={() => onNavigate?.("briefings")}
      />
      {dialogs}
    </section>
  );
}

// On a narrow window the address may take a second line, broken before its
// at sign rather than anywhere in its name.
function AddressLines({ email }: { email: string }) {
  const at = email.indexOf("@");
  return (
    <span className="account-cell__address-text">
      {at > 0 ? (
        <>
          {email.slice(0, at)}
          <wbr />
          {email.slice(at)}
        </>
      ) : (
        email
      )}
    </span>
  );
}
