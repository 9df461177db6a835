// Step 1: connect, enable or remove mail accounts, and the one-time question
// about anonymous usage events.
import { useEffect, useRef, useState } from "react";
import { openExternalUrl } from "../../shared/channel";
import { callCore, listenCore } from "../../shared/core";
import { errorText, logCommandFailure } from "../../shared/commandErrors";
import { icloudConnectFailure } from "../connectFailure";
import { ProviderBadge, ProviderChoiceButton, ToggleSwitch, providerName, useDialogKeys } from "../../shared/primitives";
import { useOverlayOpen } from "../../shared/primitives/useOverlayOpen";
import type { Account, Provider } from "../../shared/types";
import { setProductAnalyticsChoice } from "../../analytics/productAnalytics";
import { RemoveAccountConfirm } from "../RemoveAccountConfirm";

// Apple's page for app-specific passwords is a setting.
export const appSpecificPasswordPage = "https://appleid.apple.com/account/manage";
const appSpecificPasswordHost = new URL(appSpecificPasswordPage).host;

const statusLabels: Record<string, string> = {
  connected: "Connected",
  connecting: "Connecting…",
  error: "Error",
  disconnected: "Disconnected",
  needs_reauth: "Needs re-auth",
};
const statusDots: Record<string, string> = {
  connected: "green",
  connecting: "yellow",
  error: "red",
  disconnected: "grey",
  needs_reauth: "orange",
};

export interface AccountsStepProps {
  accounts: Account[];
  setAccounts?: (update: (list: Account[]) => Account[]) => void;
  analyticsPending: boolean;
  onAnalyticsAnswered: () => void;
}

const upsert = (list: Account[], account: Account) => {
  const at = list.findIndex((a) => a.id === account.id || a.email.toLowerCase() === account.email.toLowerCase());
  if (at < 0) return [...list, account];
  const next = [...list];
  next[at] = account;
  return next;
};

export function AccountsStep({ accounts, setAccounts, analyticsPending, onAnalyticsAnswered }: AccountsStepProps) {
  const [formOpen, setFormOpen] = useState(accounts.length === 0);
  const [tab, setTab] = useState<Provider>("gmail");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [connecting, setConnecting] = useState(false);
  const [waitingGoogle, setWaitingGoogle] = useState(false);
  const [waitingMicrosoft, setWaitingMicrosoft] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState<Set<string>>(new Set());
  const [removing, setRemoving] = useState<Account | null>(null);
  const hadAccounts = useRef(accounts.length > 0);

  useEffect(() => {
    if (accounts.length > 0 && !hadAccounts.current) setFormOpen(false);
    hadAccounts.current = accounts.length > 0;
  }, [accounts.length]);

  useEffect(() => {
    let disposed = false;
    const offs: (() => void)[] = [];
    const on = (event: string, handler: (payload: unknown) => void) =>
      listenCore(event, (e) => handler(e.payload))
        .then((off) => (disposed ? off() : offs.push(off)))
        .catch((e) => logCommandFailure(`Failed to listen for ${event}:`, e));
    void on("gmail:error", (p) => {
      setError(errorText(p));
      setWaitingGoogle(false);
    });
    void on("outlook:error", (p) => {
      setError(errorText(p));
      setWaitingMicrosoft(false);
    });
    void on("account:added", () => {
      setWaitingGoogle(false);
      setWaitingMicrosoft(false);
      setFormOpen(false);
    });
    return () => {
      disposed = true;
      offs.forEach((off) => off());
    };
  }, []);

  const toggle = (account: Account) => {
    if (saving.has(account.id)) return;
    const wanted = account.enabled === false;
    setSaving((s) => new Set(s).add(account.id));
    callCore<Account>("update_account_preferences", {
      id: account.id,
      enabled: wanted,
      autoUnsubscribeEnabled: account.autoUnsubscribeEnabled ?? null,
    })
      .then((updated) => setAccounts?.((list) => list.map((a) => (a.id === updated.id ? updated : a))))
      .catch((e) => console.error("Failed to update account preferences:", e))
      .finally(() =>
        setSaving((s) => {
          const next = new Set(s);
          next.delete(account.id);
          return next;
        }),
      );
  };

  const confirmRemove = () => {
    const account = removing;
    if (!account) return;
    callCore("remove_account", { id: account.id })
      .then(() => {
        setAccounts?.((list) => list.filter((a) => a.id !== account.id));
        setRemoving(null);
      })
      .catch((e) => console.error("Failed to remove account:", e));
  };

  const openForm = () => {
    setTab("gmail");
    setError(null);
    setFormOpen(true);
  };
  const closeForm = () => {
    setFormOpen(false);
    setError(null);
    setConnecting(false);
    setWaitingGoogle(false);
    setWaitingMicrosoft(false);
  };
  const choose = (p: Provider) => {
    setTab(p);
    setError(null);
  };

  // An account connected here is saved in learning mode, so nothing its first
  // catch-up decides is carried out before the user goes live.
  const connectICloud = (e: React.FormEvent) => {
    e.preventDefault();
    setError(null);
    setConnecting(true);
    callCore<Account>("connect_icloud_account", { email, password, mode: "learning" })
      .then((account) => {
        if (account && typeof account === "object") setAccounts?.((list) => upsert(list, account));
        setEmail("");
        setPassword("");
        setFormOpen(false);
      })
      .catch((err) => setError(icloudConnectFailure(err, email)))
      .finally(() => setConnecting(false));
  };
  const signIn = (command: string, setWaiting: (w: boolean) => void) => {
    setError(null);
    setWaiting(true);
    callCore(command, { mode: "learning" }).catch((err) => {
      setError(errorText(err));
      setWaiting(false);
    });
  };

  const noneEnabled = accounts.length > 0 && !accounts.some((a) => a.enabled !== false);

  return (
    <section className="wizard-step">
      <h2>Connect an email account</h2>
      <p>
        Tandrel monitors your inbox in real time. Connect at least one account to get started. Don't worry, you can add more later
        if you just want to get through this setup wizard quickly.
      </p>
      {accounts.length > 0 && (
        <ul className="wizard-accounts">
          {accounts.map((a) => {
            const disabled = a.enabled === false;
            return (
              <li key={a.id} className="wizard-accounts__row">
                <ProviderBadge provider={a.provider} label={providerName(a.provider)} />
                <span className="private">{a.email}</span>
                <span className={`status-dot status-dot--${disabled ? "grey" : (statusDots[a.status] ?? "grey")}`} aria-hidden="true" />
                <span className="wizard-accounts__status">{disabled ? "Disabled" : (statusLabels[a.status] ?? a.status)}</span>
                <ToggleSwitch enabled={!disabled} saving={saving.has(a.id)} onToggle={() => toggle(a)} />
                <button type="button" className="button button--small button--ghost" onClick={() => setRemoving(a)}>
                  Remove
                </button>
              </li>
            );
          })}
        </ul>
      )}
      {noneEnabled && <p className="error-text">Enable at least one account to continue.</p>}
      {formOpen ? (
        <div className="wizard-connect">
          <div className="wizard-connect__tabs">
            <ProviderChoiceButton provider="gmail" label="Gmail" selected={tab === "gmail"} onClick={() => choose("gmail")} />
            <ProviderChoiceButton provider="icloud" label="iCloud" selected={tab === "icloud"} onClick={() => choose("icloud")} />
            <ProviderChoiceButton provider="outlook" label="Outlook" selected={tab === "outlook"} onClick={() => choose("outlook")} />
          </div>
          {tab === "icloud" ? (
            <form onSubmit={connectICloud} className="wizard-connect__form">
              <p>Enter your iCloud email and an app-specific password. Your regular Apple ID password won't work here.</p>
              <input
                type="text"
                inputMode="email"
                spellCheck={false}
                autoCapitalize="off"
                required
                aria-label="iCloud email"
                placeholder="you@icloud.com"
                value={email}
                onChange={(e) => setEmail(e.target.value)}
              />
              <input
                type="password"
                required
                aria-label="App-specific password"
                placeholder="App-specific password (xxxx-xxxx-xxxx-xxxx)"
                value={password}
                onChange={(e) => setPassword(e.target.value)}
              />
              <button
                type="button"
                className="link-button"
                onClick={() => openExternalUrl(appSpecificPasswordPage).catch((err) => logCommandFailure("Failed to open link:", err))}
              >
                Generate an app-specific password at {appSpecificPasswordHost} →
              </button>
              {error && <p className="error-box" role="alert">{error}</p>}
              <div className="wizard-connect__buttons">
                <button type="submit" className="button button--primary" disabled={connecting}>
                  {connecting ? "Connecting…" : "Connect iCloud"}
                </button>
                <button type="button" className="button button--secondary" onClick={closeForm}>
                  Cancel
                </button>
              </div>
            </form>
          ) : (
            <OAuthTab
              text={`Click below to sign in with ${tab === "gmail" ? "Google" : "Microsoft"}. A browser window will open to complete authentication.`}
              waitingText={`Waiting for ${tab === "gmail" ? "Google" : "Microsoft"} sign-in…`}
              buttonLabel={`Connect with ${tab === "gmail" ? "Google" : "Microsoft"}`}
              waiting={tab === "gmail" ? waitingGoogle : waitingMicrosoft}
              error={error}
              onConnect={() =>
                tab === "gmail"
                  ? signIn("connect_gmail_account", setWaitingGoogle)
                  : signIn("connect_outlook_account", setWaitingMicrosoft)
              }
              onCancel={closeForm}
            />
          )}
        </div>
      ) : accounts.length === 0 ? (
        <div className="wizard-empty">
          <p>No accounts connected yet.</p>
          <button type="button" className="button button--primary" onClick={openForm}>
            + Add Account
          </button>
        </div>
      ) : (
        <button type="button" className="button button--secondary" onClick={openForm}>
          + Add another account
        </button>
      )}
      <RemoveAccountConfirm account={removing} onConfirm={confirmRemove} onCancel={() => setRemoving(null)} />
      {analyticsPending && <AnalyticsQuestion onAnswered={onAnalyticsAnswered} />}
    </section>
  );
}

function OAuthTab(props: {
  text: string;
  waitingText: string;
  buttonLabel: string;
  waiting: boolean;
  error: string | null;
  onConnect: () => void;
  onCancel: () => void;
}) {
  return (
    <div className="wizard-connect__form">
      <p>{props.text}</p>
      {props.waiting && (
        <p className="waiting">
          <span className="pulse-dot" aria-hidden="true" /> {props.waitingText}
        </p>
      )}
      {props.error && <p className="error-box" role="alert">{props.error}</p>}
      <div className="wizard-connect__buttons">
        <button type="button" className="button button--primary" disabled={props.waiting} onClick={props.onConnect}>
          {props.waiting ? "Waiting…" : props.buttonLabel}
        </button>
        <button type="button" className="button button--secondary" onClick={props.onCancel}>
          Cancel
        </button>
      </div>
    </div>
  );
}

// Must be answered: Escape does nothing, and nothing behind it can be
// reached until it is.
function AnalyticsQuestion({ onAnswered }: { onAnswered: () => void }) {
  const questionRef = useRef<HTMLDivElement>(null);
  useDialogKeys(questionRef, null);
  useOverlayOpen();
  const answer = (enabled: boolean) => {
    setProductAnalyticsChoice(enabled);
    onAnswered();
  };
  return (
    <div className="overlay overlay--analytics">
      <div ref={questionRef} className="analytics-question" role="dialog" aria-modal="true" aria-labelledby="analytics-question-title" tabIndex={-1}>
        <div className="analytics-question__bar" aria-hidden="true" />
        <h2 id="analytics-question-title">Help improve Tandrel?</h2>
        <p>
          Tandrel can send anonymous, non-personalized usage events (bounded feature milestones and counts) so we can see where setup
          gets stuck and what to fix next.
        </p>
        <ul>
          <li>Never sends email content, addresses, subjects, or your API keys.</li>
          <li>Never sends account identifiers, rule text, or custom domains.</li>
          <li>Off unless you turn it on, and you can change it any time from the footer of the main window.</li>
        </ul>
        <div className="analytics-question__buttons">
          <button type="button" className="button button--secondary" onClick={() => answer(false)}>
            No thanks
          </button>
          <button type="button" className="button button--primary" onClick={() => answer(true)}>
            Share anonymous usage
          </button>
        </div>
      </div>
    </div>
  );
}
