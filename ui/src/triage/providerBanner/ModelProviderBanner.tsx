import { useEffect, useRef, useSyncExternalStore } from "react";
import { openExternalUrl } from "../../shared/channel";
import { callCore } from "../../shared/core";
import { logCommandFailure } from "../../shared/commandErrors";
import { recordDiagnostic } from "../../diagnostics/store";
import { modelProviderLabel } from "../settings/settings";
import { refocus } from "../../shared/primitives";
import {
  dismissProviderError,
  getProviderError,
  getShownProviderError,
  providerErrorLink,
  subscribeProviderError,
  type ProviderError,
} from "../modelClient/providerErrors";

// The banner that held the focus is gone: the focus goes to the screen on
// show, its heading first, not to the page's body.
function focusShownScreen(): void {
  const screen = document.querySelector<HTMLElement>("main .app-screen:not([hidden])") ?? document.querySelector<HTMLElement>("main");
  if (screen) refocus(null, screen);
}

export function providerBannerText(error: ProviderError): string {
  const label = modelProviderLabel(error.provider);
  if (error.kind === "insufficient_quota")
    return `Your ${label} account is out of credits, so Tandrel can't classify or filter any email. Add credits to resume filtering.`;
  if (error.kind === "invalid_key")
    return `Your ${label} API key was rejected, so Tandrel can't classify or filter any email. Update your key to resume filtering.`;
  if (error.kind === "unreachable")
    return `Tandrel can't reach ${label}, so new email is left unclassified. Filtering resumes as soon as ${label} answers again.`;
  return error.detail;
}

// The sidebar's word for what the problem stops: no mail is classified
// while it stands, whatever else keeps running.
export function providerStatusText(error: ProviderError): string {
  switch (error.kind) {
    case "unreachable":
      return "Not classifying: model unreachable";
    case "invalid_key":
      return "Not classifying: key rejected";
    case "insufficient_quota":
      return "Not classifying: out of credits";
    case "budget_exhausted":
      return "Not classifying: budget used up";
    case "classification_paused":
      return "Classification paused";
  }
}

// Shows while the model client holds a provider problem, until dismissed.
// The tray tells the problem for as long as it stands, dismissed or not.
export function ModelProviderBanner() {
  const error = useSyncExternalStore(subscribeProviderError, getShownProviderError);
  const standing = useSyncExternalStore(subscribeProviderError, getProviderError);
  const recorded = useRef<string | null>(null);
  const key = error ? `${error.provider}:${error.kind}` : null;
  const trayText = standing ? providerStatusText(standing) : null;

  useEffect(() => {
    callCore("set_tray_model_status", { problem: trayText }).catch((e) => logCommandFailure("set_tray_model_status failed:", e));
  }, [trayText]);

  useEffect(() => {
    if (!error || recorded.current === key) return;
    recorded.current = key;
    recordDiagnostic({
      kind: "other",
      status: "error",
      title: `${modelProviderLabel(error.provider)} classification disabled`,
      detail: providerBannerText(error),
    });
  }, [error, key]);

  if (!error) return null;
  const link = providerErrorLink(error.provider, error.kind);
  return (
    <div className="banner banner--danger" role="alert">
      <span className="banner__text">{providerBannerText(error)}</span>
      {link && (
        <button
          type="button"
          className="button button--small"
          onClick={() => openExternalUrl(link.url).catch((e) => console.error("Failed to open link:", e))}
        >
          {link.label}
        </button>
      )}
      <button
        type="button"
        className="button button--small button--ghost"
        onClick={() => {
          dismissProviderError();
          focusShownScreen();
        }}
      >
        Dismiss
      </button>
    </div>
  );
}
