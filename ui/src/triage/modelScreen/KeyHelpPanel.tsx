// How to get a key (or install the local model), folded open on demand.
import { useState } from "react";
import { openExternalUrl } from "../../shared/channel";
import { logCommandFailure } from "../../shared/commandErrors";
import { keyHelpGuides, vendorPages } from "./modelCatalog";

export interface KeyHelpPanelProps {
  provider: string;
  apiKey: string;
  initiallyOpen: boolean;
  onChooseLocalModel?: () => void;
}

export function KeyHelpPanel({ provider, initiallyOpen, onChooseLocalModel }: KeyHelpPanelProps) {
  const [open, setOpen] = useState(initiallyOpen);
  const guide = keyHelpGuides[provider] ?? keyHelpGuides.anthropic;
  const cloud = provider !== "ollama";
  const openPage = () =>
    openExternalUrl(vendorPages[guide.primary.page]).catch((e) => logCommandFailure("Failed to open link:", e));
  return (
    <div className="key-help">
      <button type="button" className="key-help__header" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        {guide.title} <span>{open ? "Hide" : "Show me how"}</span>
      </button>
      {open && (
        <div className="key-help__body">
          <p>{guide.summary}</p>
          <button type="button" className="button button--small" onClick={openPage}>
            {guide.primary.label} →
          </button>
          <p className="muted">{guide.costNote}</p>
          {cloud && onChooseLocalModel && (
            <button type="button" className="button button--ghost button--small" onClick={onChooseLocalModel}>
              Or skip the key and run a free local model
            </button>
          )}
          {cloud && (
            <p className="muted">Your key is stored on this computer and goes straight to the provider. Tandrel has no server and never sees it.</p>
          )}
        </div>
      )}
    </div>
  );
}
