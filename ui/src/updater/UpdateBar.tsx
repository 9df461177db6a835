// The one-line bar that offers an available update: install in place with
// progress, or open the download page.
import { useEffect, useState } from "react";
import { type Unlisten } from "../shared/channel";
import { callCore, listenCore } from "../shared/core";
import type { UpdateOffer } from "../shared/types";

type Progress = { kind: "idle" } | { kind: "busy"; percent: number | null } | { kind: "failed" };

interface UpdateProgress {
  downloaded: number;
  total?: number | null;
}

export function progressPercent(p: UpdateProgress): number | null {
  if (typeof p.total !== "number" || p.total <= 0) return null;
  return Math.min(100, Math.round((p.downloaded / p.total) * 100));
}

export function UpdateBar({ offer }: { offer: UpdateOffer | null }) {
  const [progress, setProgress] = useState<Progress>({ kind: "idle" });
  const version = offer?.version;
  const canInstall = offer?.canInstall ?? false;

  useEffect(() => {
    if (!version || !canInstall) return;
    let disposed = false;
    let off: Unlisten | null = null;
    listenCore<UpdateProgress>("update:progress", (e) =>
      setProgress({ kind: "busy", percent: progressPercent(e.payload) }),
    )
      .then((u) => (disposed ? u() : (off = u)))
      .catch((e) => console.error("Failed to listen for update progress:", e));
    return () => {
      disposed = true;
      off?.();
    };
  }, [version, canInstall]);

  if (!offer) return null;

  const install = () => {
    setProgress({ kind: "busy", percent: null });
    callCore("install_update").catch((e) => {
      console.error("Update install failed:", e);
      setProgress({ kind: "failed" });
    });
  };
  const download = () => {
    callCore("open_update_download_page").catch((e) => console.error("Failed to open the download page:", e));
  };

  const busy = progress.kind === "busy";
  const pct = busy && progress.percent !== null ? progress.percent : null;
  const hint =
    progress.kind === "failed"
      ? "Update failed. Try again, or download it from the website."
      : busy
        ? pct !== null
          ? `Downloading update… ${pct}%`
          : "Downloading update…"
        : canInstall
          ? "Install the latest version and Tandrel will restart automatically."
          : "Download the latest version to get the newest features and fixes.";
  const label = !canInstall
    ? "Download update"
    : progress.kind === "failed"
      ? "Retry"
      : busy
        ? pct !== null
          ? `Installing… ${pct}%`
          : "Installing…"
        : "Install & Restart";

  return (
    <div className="update-bar" role="status">
      <svg className="update-bar__icon" aria-hidden="true" width="18" height="18" viewBox="0 0 24 24" fill="none"
        stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round">
        <circle cx="12" cy="12" r="10" />
        <path d="M12 16V8M8 12l4-4 4 4" />
      </svg>
      <span className="update-bar__title">
        Tandrel <strong>v{offer.version}</strong> is available
      </span>
      <span className="update-bar__hint">{hint}</span>
      <button
        type="button"
        className="button button--indigo"
        disabled={canInstall && busy}
        onClick={canInstall ? install : download}
      >
        {label}
      </button>
    </div>
  );
}
