// How to get a key (or install the local model), folded open on demand, with
// a warning when the pasted key does not look like the provider's.
import { useEffect, useRef, useState } from "react";
import { openExternalUrl } from "../../shared/channel";
import { logCommandFailure } from "../../shared/commandErrors";
import { checkKeyFormat, keyHelpGuides, vendorPages, type VendorPage } from "./modelCatalog";

export interface KeyHelpPanelProps {
  provider: string;
  apiKey: string;
  initiallyOpen: boolean;
  onChooseLocalModel?: () => void;
}

const open = (page: VendorPage) => openExternalUrl(vendorPages[page]).catch((e) => logCommandFailure("Failed to open link:", e));

function CopyCommand({ command }: { command: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = () => {
    navigator.clipboard
      ?.writeText(command)
      .then(() => {
        setCopied(true);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), 1500);
      })
      .catch(() => {});
  };
  return (
    <span className="key-help__command">
      <code>{command}</code>
      <button type="button" className="button button--small" aria-label={`Copy command ${command}`} onClick={copy}>
        {copied ? "Copied" : "Copy"}
      </button>
    </span>
  );
}

export function KeyHelpPanel({ provider, apiKey, initiallyOpen, onChooseLocalModel }: KeyHelpPanelProps) {
  const [isOpen, setOpen] = useState(initiallyOpen);
  const guide = keyHelpGuides[provider] ?? keyHelpGuides.anthropic;
  const cloud = provider !== "ollama";
  const format = checkKeyFormat(provider, apiKey);
  return (
    <div className="key-help">
      {format.status === "warning" && (
        <div className="notice notice--warning" role="status">
          {format.message}
        </div>
      )}
      <button type="button" className="key-help__header" aria-expanded={isOpen} onClick={() => setOpen((o) => !o)}>
        {guide.title} <span>{isOpen ? "Hide" : "Show me how"}</span>
      </button>
      {isOpen && (
        <div className="key-help__body">
          <p>{guide.summary}</p>
          <button type="button" className="button button--small" onClick={() => open(guide.primary.page)}>
            {guide.primary.label} →
          </button>
          <ol className="key-help__steps">
            {guide.steps.map((step) => (
              <li key={step.text}>
                {step.text}{" "}
                {step.link && (
                  <button type="button" className="link-button" onClick={() => open(step.link!.page)}>
                    {step.link.label}
                  </button>
                )}
                {step.command && <CopyCommand command={step.command} />}
              </li>
            ))}
          </ol>
          <p className="muted">{guide.costNote}</p>
          <button type="button" className="link-button" onClick={() => open(guide.helpPage)}>
            Read the full walkthrough
          </button>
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
