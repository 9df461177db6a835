// Warns that the desktop keyring could not be used. It listens for the
// core's notice for the life of the page and also asks the core at start,
// since the notice may have gone out before the page was listening.
import { useEffect, useState } from "react";
import { type Unlisten } from "../../shared/channel";
import { callCore, listenCore } from "../../shared/core";
import { logCommandFailure } from "../../shared/commandErrors";
import { recordDiagnostic } from "../../diagnostics/store";

export const KEY_STORE_DEFAULT_MESSAGE =
  "Tandrel couldn't access your keyring, so your sign-ins can't be saved securely. You may need to sign in again next launch. Make sure your desktop keyring (Secret Service) is running and unlocked.";

// The core answers the notice text once the store has failed, else null
// (a record {unavailable, message} is read the same way).
export type KeychainStatus = string | { unavailable: boolean; message?: string | null } | null;

export function unavailableMessage(status: KeychainStatus): string | null | undefined {
  if (typeof status === "string") return status;
  if (status && typeof status === "object" && status.unavailable) return status.message ?? "";
  return undefined;
}

export function KeyStoreBanner() {
  const [message, setMessage] = useState<string | null>(null);

  useEffect(() => {
    let disposed = false;
    let off: Unlisten | null = null;
    let shown = false;
    const show = (raw: unknown) => {
      const text = typeof raw === "string" && raw.trim() !== "" ? raw : KEY_STORE_DEFAULT_MESSAGE;
      shown = true;
      recordDiagnostic({ kind: "other", status: "warning", title: "Keychain unavailable", detail: text });
      setMessage(text);
    };
    listenCore<{ message?: string }>("keychain:unavailable", (e) => show(e.payload?.message))
      .then((u) => (disposed ? u() : (off = u)))
      .catch((e) => logCommandFailure("Failed to listen for keychain notices:", e));
    callCore<KeychainStatus>("get_keychain_status")
      .then((status) => {
        const text = unavailableMessage(status);
        if (!disposed && !shown && text !== undefined) show(text);
      })
      .catch((e) => logCommandFailure("get_keychain_status failed:", e));
    return () => {
      disposed = true;
      off?.();
    };
  }, []);

  if (message === null) return null;
  return (
    <div className="banner banner--warning" role="alert">
      <span aria-hidden="true">⚠</span>
      <span className="banner__text">{message}</span>
      <button type="button" className="button button--small button--ghost" onClick={() => setMessage(null)}>
        Dismiss
      </button>
    </div>
  );
}
