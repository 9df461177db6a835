// The model editor without a save of its own: provider, key and model.
import { useState, type ReactNode } from "react";
import type { ModelSettings } from "../settings/settings";
import { providerCatalog, providerEntry, switchProvider } from "./modelCatalog";

export interface ModelConfigPanelProps {
  settings: ModelSettings;
  onChange: (next: ModelSettings) => void;
  renderDescription?: (provider: string) => ReactNode;
  hideDefaultOllamaHelp?: boolean;
}

export function ModelConfigPanel({ settings, onChange, renderDescription, hideDefaultOllamaHelp }: ModelConfigPanelProps) {
  const [showKey, setShowKey] = useState(false);
  const entry = providerEntry(settings.provider);
  return (
    <div className="model-panel">
      <div className="model-panel__providers" role="group" aria-label="AI provider">
        {providerCatalog.map((p) => (
          <button
            key={p.provider}
            type="button"
            className={`chip${settings.provider === p.provider ? " chip--selected" : ""}`}
            aria-pressed={settings.provider === p.provider}
            onClick={() => onChange(switchProvider(settings, p.provider))}
          >
            {p.label}
          </button>
        ))}
      </div>
      <div className="model-panel__description">{renderDescription ? renderDescription(entry.provider) : entry.description}</div>
      {entry.provider === "ollama" ? (
        <label className="field">
          <span>Ollama Model</span>
          <input value={settings.ollamaModel} placeholder="qwen3" onChange={(e) => onChange({ ...settings, ollamaModel: e.target.value })} />
          {!hideDefaultOllamaHelp && (
            <span className="muted">
              Run <code>ollama pull qwen3</code> to download.
            </span>
          )}
        </label>
      ) : (
        <>
          <label className="field">
            <span>API Key</span>
            <span className="field__row">
              <input
                type={showKey ? "text" : "password"}
                value={settings.apiKey}
                placeholder={entry.keyPrefix ? `${entry.keyPrefix}...` : undefined}
                autoComplete="off"
                onChange={(e) => onChange({ ...settings, apiKey: e.target.value })}
              />
              <button type="button" className="button button--small" onClick={() => setShowKey((s) => !s)}>
                {showKey ? "Hide" : "Show"}
              </button>
            </span>
          </label>
          <label className="field">
            <span>Model</span>
            <select value={settings.model} onChange={(e) => onChange({ ...settings, model: e.target.value })}>
              {[...new Set([...entry.models, settings.model])].map((m) => (
                <option key={m} value={m}>
                  {m}
                </option>
              ))}
            </select>
          </label>
        </>
      )}
    </div>
  );
}
