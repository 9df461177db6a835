// The model editor without a save of its own (the onboarding's), and the
// key, model and local-model fields it shares with the AI Model screen.
import { useState, type ReactNode } from "react";
import type { ModelSettings } from "../settings/settings";
import { providerCatalog, providerEntry, switchProvider } from "./modelCatalog";
import { OpenAiModelPicker } from "./OpenAiModelPicker";

export interface ModelFieldsProps {
  settings: ModelSettings;
  onChange: (next: ModelSettings) => void;
  keyLabel?: string;
  modelLabel?: string;
  ollamaLabel?: string;
  ollamaHelp?: ReactNode;
}

export function ModelFields({ settings, onChange, keyLabel = "API Key", modelLabel = "Model", ollamaLabel = "Ollama Model", ollamaHelp }: ModelFieldsProps) {
  const [showKey, setShowKey] = useState(false);
  const entry = providerEntry(settings.provider);
  if (entry.provider === "ollama") {
    return (
      <label className="field">
        <span>{ollamaLabel}</span>
        <input value={settings.ollamaModel} placeholder="qwen3" onChange={(e) => onChange({ ...settings, ollamaModel: e.target.value })} />
        {ollamaHelp}
      </label>
    );
  }
  return (
    <>
      <label className="field">
        <span>{keyLabel}</span>
        <span className="field__row">
          <input
            type={showKey ? "text" : "password"}
            aria-label={keyLabel}
            value={settings.apiKey}
            placeholder={entry.keyPrefix ? `${entry.keyPrefix}...` : undefined}
            autoComplete="off"
            spellCheck={false}
            onChange={(e) => onChange({ ...settings, apiKey: e.target.value })}
          />
          <button type="button" className="button button--small" onClick={() => setShowKey((s) => !s)}>
            {showKey ? "Hide" : "Show"}
          </button>
        </span>
      </label>
      {entry.provider === "openai" ? (
        <OpenAiModelPicker apiKey={settings.apiKey} value={settings.model} label={modelLabel} onChange={(model) => onChange({ ...settings, model })} />
      ) : (
        <label className="field">
          <span>{modelLabel}</span>
          <select value={settings.model} onChange={(e) => onChange({ ...settings, model: e.target.value })}>
            {[...new Set([...entry.models, settings.model])].map((m) => (
              <option key={m} value={m}>
                {m}
              </option>
            ))}
          </select>
        </label>
      )}
    </>
  );
}

export interface ModelConfigPanelProps {
  settings: ModelSettings;
  onChange: (next: ModelSettings) => void;
  renderDescription?: (provider: string) => ReactNode;
  hideDefaultOllamaHelp?: boolean;
  hideCatalogDescription?: boolean;
  note?: ReactNode;
  keyLabel?: string;
  modelLabel?: string;
  ollamaLabel?: string;
  ollamaHelp?: ReactNode;
}

export function ModelConfigPanel({
  settings,
  onChange,
  renderDescription,
  hideDefaultOllamaHelp,
  hideCatalogDescription,
  note,
  keyLabel,
  modelLabel,
  ollamaLabel,
  ollamaHelp,
}: ModelConfigPanelProps) {
  const entry = providerEntry(settings.provider);
  const defaultOllamaHelp = hideDefaultOllamaHelp ? null : (
    <span className="muted">
      Run <code>ollama pull qwen3</code> to download.
    </span>
  );
  return (
    <div className="model-panel">
      {note}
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
      {!hideCatalogDescription && (
        <div className="model-panel__description">{renderDescription ? renderDescription(entry.provider) : entry.description}</div>
      )}
      <ModelFields
        settings={settings}
        onChange={onChange}
        keyLabel={keyLabel}
        modelLabel={modelLabel}
        ollamaLabel={ollamaLabel}
        ollamaHelp={ollamaHelp ?? defaultOllamaHelp}
      />
    </div>
  );
}
