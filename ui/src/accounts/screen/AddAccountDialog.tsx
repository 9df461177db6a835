// The add-account dialog: one tab per provider. iCloud connects here with an
// app-specific password; Gmail and Outlook hand over to the browser sign-in,
// whose outcome arrives by event.
import type { FormEvent } from "react";
import { openExternalUrl } from "../../shared/channel";
import { ModalFrame, ProviderChoiceButton } from "../../shared/primitives";
import { logCommandFailure } from "../../shared/commandErrors";
import type { Provider } from "../../shared/types";
import { appSpecificPasswordPage } from "../onboarding/AccountsStep";
import { KindBadge } from "./KindBadge";

// One setting for Apple's app-specific password page, shared with onboarding.
const appSpecificPasswordHost = new URL(appSpecificPasswordPage).host;

export interface AddAccountDialogProps {
  tab: Provider;
  onTab: (tab: Provider) => void;
  email: string;
  onEmail: (v: string) => void;
  password: string;
  onPassword: (v: string) => void;
  showPassword: boolean;
  onShowPassword: (v: boolean) => void;
  connecting: boolean;
  waitingGoogle: boolean;
  waitingMicrosoft: boolean;
  error: string | null;
  onConnectIcloud: () => void;
  onConnectOAuth: (provider: "gmail" | "outlook") => void;
  onClose: () => void;
}

const tabs: [Provider, string][] = [
  ["gmail", "Gmail"],
  ["icloud", "iCloud"],
  ["outlook", "Outlook"],
];

function ErrorBox({ error }: { error: string | null }) {
  if (!error) return null;
  return (
    <div className="error-box" role="alert">
      {error}
    </div>
  );
}

export function AddAccountDialog(p: AddAccountDialogProps) {
  const submit = (e: FormEvent) => {
    e.preventDefault();
    // The window checks required fields itself; this holds wherever it does not.
    if (!(e.currentTarget as HTMLFormElement).checkValidity()) return;
    p.onConnectIcloud();
  };
  const cancel = (
    <button type="button" className="button button--secondary" onClick={p.onClose}>
      Cancel
    </button>
  );

  return (
    <ModalFrame title="Add Account" onClose={p.onClose} maxWidthClassName="max-w-36rem">
      <p className="muted">Choose a provider and connect it without leaving the Accounts tab.</p>
      <p className="muted">
        A new account starts in Learning mode: Tandrel shows what it would do with its mail and touches nothing until you switch
        it to Live.
      </p>
      <div className="provider-tabs">
        {tabs.map(([id, label]) => (
          <ProviderChoiceButton key={id} provider={id} label={label} selected={p.tab === id} onClick={() => p.onTab(id)} />
        ))}
      </div>

      {p.tab === "icloud" && (
        <form className="connect-form" onSubmit={submit}>
          <p>Enter your iCloud email and an app-specific password. Your regular Apple ID password won't work here.</p>
          <label className="field">
            <span className="field-title">Email</span>
            <span className="field__row">
              <input
                type="text"
                inputMode="email"
                spellCheck={false}
                autoCapitalize="off"
                required
                className="text-input private"
                placeholder="you@icloud.com"
                value={p.email}
                onChange={(e) => p.onEmail(e.target.value)}
                autoComplete="off"
              />
              {p.email.includes("@") && <KindBadge email={p.email} provider="icloud" />}
            </span>
          </label>
          <label className="field">
            <span className="field-title">App-specific password</span>
            <span className="field__row">
              <input
                type={p.showPassword ? "text" : "password"}
                required
                className="text-input"
                placeholder="App-specific password (xxxx-xxxx-xxxx-xxxx)"
                value={p.password}
                onChange={(e) => p.onPassword(e.target.value)}
                autoComplete="off"
              />
              <button type="button" className="button button--small" onClick={() => p.onShowPassword(!p.showPassword)}>
                {p.showPassword ? "Hide" : "Show"}
              </button>
            </span>
          </label>
          <a
            href={appSpecificPasswordPage}
            target="_blank"
            rel="noreferrer"
            onClick={(e) => {
              e.preventDefault();
              openExternalUrl(appSpecificPasswordPage).catch((err) => logCommandFailure("Failed to open link:", err));
            }}
          >
            Generate an app-specific password at {appSpecificPasswordHost} →
          </a>
          <ErrorBox error={p.error} />
          <div className="dialog-actions">
            {cancel}
            <button type="submit" className="button button--primary" disabled={p.connecting}>
              {p.connecting ? "Connecting…" : "Connect iCloud"}
            </button>
          </div>
        </form>
      )}

      {(p.tab === "gmail" || p.tab === "outlook") && (
        <OAuthTab
          provider={p.tab}
          waiting={p.tab === "gmail" ? p.waitingGoogle : p.waitingMicrosoft}
          error={p.error}
          onConnect={() => p.onConnectOAuth(p.tab as "gmail" | "outlook")}
          cancel={cancel}
        />
      )}
    </ModalFrame>
  );
}

function OAuthTab({
  provider,
  waiting,
  error,
  onConnect,
  cancel,
}: {
  provider: "gmail" | "outlook";
  waiting: boolean;
  error: string | null;
  onConnect: () => void;
  cancel: React.ReactNode;
}) {
  const who = provider === "gmail" ? "Google" : "Microsoft";
  return (
    <div className="connect-form">
      <p>Click below to sign in with {who}. A browser window will open to complete authentication.</p>
      {waiting && (
        <p className="waiting-line">
          <span className="waiting-dot pulse" aria-hidden="true" />
          Waiting for {who} sign-in…
        </p>
      )}
      <ErrorBox error={error} />
      <div className="dialog-actions">
        {cancel}
        <button type="button" className="button button--primary" disabled={waiting} onClick={onConnect}>
          {waiting ? "Waiting…" : `Connect with ${who}`}
        </button>
      </div>
    </div>
  );
}
