import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { openExternalUrl } from "../../shared/channel";
import { recordDiagnostic } from "../../diagnostics/store";
import { modelProviderLabel } from "../settings/settings";
import { getProviderError, subscribeProviderError } from "../modelClient/providerErrors";

// Shows while classification is disabled for a provider.
export function ModelProviderBanner() {
  const error = useSyncExternalStore(subscribeProviderError, getProviderError);
  const [dismissed, setDismissed] = useState<string | null>(null);
  const recorded = useRef<string | null>(null);
  const key = error ? `${error.provider}:${error.kind}` : null;

  useEffect(() => {
    if (!error || recorded.current === key) return;
    recorded.current = key;
    recordDiagnostic({
      kind: "other",
      status: "error",
      title: `${modelProviderLabel(error.provider)} classification disabled`,
      detail: error.message,
    });
  }, [error, key]);

  if (!error || dismissed === key) return null;
  return (
    <div className="banner banner--danger" role="alert">
      <span className="banner__text">{error.message}</span>
      {error.link && (
        <button
          type="button"
          className="button button--small"
          onClick={() => openExternalUrl(error.link!.url).catch((e) => console.error("Failed to open link:", e))}
        >
          {error.link.label}
        </button>
      )}
      <button type="button" className="button button--small button--ghost" onClick={() => setDismissed(key)}>
        Dismiss
      </button>
    </div>
  );
}
