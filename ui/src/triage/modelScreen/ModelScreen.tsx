// The AI Model screen: provider, key, model and hourly budget, with usage,
// estimated cost and the accounts whose classification is paused.
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { openExternalUrl } from "../../shared/channel";
import { errorText, logCommandFailure } from "../../shared/commandErrors";
import type { Account } from "../../shared/types";
import { normalizeModelSettings, type ModelSettings } from "../settings/settings";
import { readModelUsage, USAGE_EVENT, type ModelUsage } from "../modelClient/usage";
import { journalsLoaded, onJournalsLoaded } from "../../shared/storage/journals";
import { PAUSE_MS, pausedAccountsSnapshot, resumeClassification, subscribePausedAccounts } from "../modelClient/budget";
import {
  estimateCost,
  explainModelError,
  formatCost,
  formatTokens,
  modelErrorLinkUrl,
  modelPrices,
  providerCatalog,
  providerEntry,
  switchProvider,
} from "./modelCatalog";
import { ModelFields } from "./ModelConfigPanel";
import { KeyHelpPanel } from "./KeyHelpPanel";
import { isModelKeyNotKept, subscribeModelKeyNotice } from "./modelKey";

export interface ModelScreenProps {
  modelSettings: ModelSettings;
  onSaveModelSettings: (settings: ModelSettings) => Promise<void>;
  accounts: Account[];
}

// The copy being edited may hold an emptied budget field until it is saved.
type Draft = Omit<ModelSettings, "classificationBudgetPerHour"> & { classificationBudgetPerHour?: number | string };

const providerBoxes: Record<string, { title: string; text: string }> = {
  anthropic: {
    title: "Anthropic",
    text: "Bring your own API key. Good for high-quality results with cloud billing tied to your Anthropic account.",
  },
  openai: { title: "OpenAI", text: "Bring your own API key. A cloud option with GPT models billed through your OpenAI account." },
  ollama: {
    title: "Ultra private, local, and free to run",
    text: "Ollama runs the model on your computer, so your emails stay local and nothing is sent to a cloud server. It's free to use once installed, though the initial model download can be large.",
  },
};

const usedModel = (s: Pick<ModelSettings, "provider" | "model" | "ollamaModel">) =>
  s.provider === "ollama" ? s.ollamaModel.trim() : s.model;

// Null until the page's journals are read: no usage or cost is claimed then.
function useModelUsage(): ModelUsage | null {
  const [usage, setUsage] = useState<ModelUsage | null>(() => (journalsLoaded() ? readModelUsage() : null));
  useEffect(() => {
    const reread = () => setUsage(readModelUsage());
    window.addEventListener(USAGE_EVENT, reread);
    const offLoaded = onJournalsLoaded(reread);
    if (journalsLoaded()) reread();
    return () => {
      window.removeEventListener(USAGE_EVENT, reread);
      offLoaded();
    };
  }, []);
  return usage;
}

export function hoursLeftText(pausedAt: number, now: number): string {
  const left = pausedAt + PAUSE_MS - now;
  if (left <= 0) return "Auto-resuming shortly";
  const h = Math.ceil(left / 3_600_000);
  return `Auto-resumes in about ${h} ${h === 1 ? "hour" : "hours"}`;
}

const usageLine = (u: { inputTokens: number; outputTokens: number } | undefined) =>
  u ? `${formatTokens(u.inputTokens)} in / ${formatTokens(u.outputTokens)} out` : null;

// Ollama's answers are taken without their token counts: a local model has
// no usage to show however much it classified.
const LOCAL_USAGE = "Local model calls cost nothing, so their tokens aren't counted.";

export function ModelScreen({ modelSettings, onSaveModelSettings, accounts }: ModelScreenProps) {
  const [draft, setDraft] = useState<Draft>(modelSettings);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  const savedTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(savedTimer.current), []);
  const usageRead = useModelUsage();
  const usage = usageRead ?? {};
  const read = usageRead !== null;
  const paused = useSyncExternalStore(subscribePausedAccounts, pausedAccountsSnapshot);
  const keyNotKept = useSyncExternalStore(subscribeModelKeyNotice, isModelKeyNotKept);

  // The key reaches the frame from the keyring after start; take it over
  // while the user has not typed one.
  const lastSavedKey = useRef(modelSettings.apiKey);
  useEffect(() => {
    if (modelSettings.apiKey === lastSavedKey.current) return;
    const before = lastSavedKey.current;
    lastSavedKey.current = modelSettings.apiKey;
    setDraft((d) => (d.apiKey === before ? { ...d, apiKey: modelSettings.apiKey } : d));
  }, [modelSettings.apiKey]);

  const change = (next: Draft) => {
    setDraft(next);
    setError(null);
    setSaved(false);
  };

  const save = async () => {
    const normalized = normalizeModelSettings(draft as Partial<ModelSettings>);
    setDraft(normalized);
    setSaving(true);
    setError(null);
    try {
      await onSaveModelSettings(normalized);
      setSaved(true);
      clearTimeout(savedTimer.current);
      savedTimer.current = setTimeout(() => setSaved(false), 2000);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  const savedEntry = providerEntry(modelSettings.provider);
  const savedModel = usedModel(modelSettings);
  const savedUsage = usage[savedModel];
  const allTime = Object.entries(usage).reduce((sum, [m, u]) => sum + estimateCost(Number(u.inputTokens) || 0, Number(u.outputTokens) || 0, m), 0);
  const entry = providerEntry(draft.provider);
  const draftModel = usedModel(draft as ModelSettings);
  const draftUsage = usage[draftModel];
  const price = Object.prototype.hasOwnProperty.call(modelPrices, draftModel) ? modelPrices[draftModel] : undefined;
  const explanation = error ? explainModelError(draft.provider, error) : null;
  const box = providerBoxes[entry.provider];
  const budget = draft.classificationBudgetPerHour;
  const now = Date.now();

  return (
    <section className="screen model-screen">
      <h1 className="screen__title">AI Model</h1>
      <p className="muted">Choose how Tandrel classifies your email. Your email content is sent to whichever provider you pick.</p>

      {keyNotKept && (
        <div className="notice notice--warning" role="status">
          Your AI model key couldn't be saved in the keyring, so it is kept only until Tandrel quits. Enter it again here the next time
          Tandrel starts.
        </div>
      )}

      <div className="card model-screen__current" aria-label="Currently using">
        <div>
          <div className="muted">Currently using</div>
          <strong>
            {savedEntry.provider === "ollama"
              ? `Ollama / ${modelSettings.ollamaModel.trim() || "no model set"}`
              : `${savedEntry.label} / ${modelSettings.model}`}
          </strong>
          <div className="muted">{read && (usageLine(savedUsage) ?? (savedEntry.provider === "ollama" ? LOCAL_USAGE : "Usage tracking is ready once you process email."))}</div>
        </div>
        <div className="model-screen__tiles">
          <div className="tile">
            <div className="muted">This model</div>
            <strong>{read && formatCost(savedUsage ? estimateCost(savedUsage.inputTokens, savedUsage.outputTokens, savedModel) : 0)}</strong>
          </div>
          <div className="tile">
            <div className="muted">All-time est.</div>
            <strong>{read && formatCost(allTime)}</strong>
          </div>
        </div>
      </div>

      <div className="chip-row model-screen__providers" role="group" aria-label="AI provider">
        {providerCatalog.map((p) => (
          <button
            key={p.provider}
            type="button"
            className={`chip${draft.provider === p.provider ? " chip--selected" : ""}`}
            aria-pressed={draft.provider === p.provider}
            onClick={() => change(switchProvider(draft as ModelSettings, p.provider))}
          >
            {p.label}
            {modelSettings.provider === p.provider && <span aria-label="saved"> ✓</span>}
            {p.provider === "ollama" && <span className="chip__tag">Private</span>}
          </button>
        ))}
      </div>

      <div className="card model-screen__provider-box">
        <strong>
          {entry.provider === "ollama" && <span aria-hidden="true">🔒 </span>}
          {box.title}
        </strong>
        <p className="muted">{box.text}</p>
      </div>

      <div className="model-screen__fields">
        <ModelFields
          settings={draft as ModelSettings}
          onChange={(next) => change(next)}
          ollamaLabel="Ollama Model Name"
          ollamaHelp={
            <span className="muted">
              Must match the name you used in <code>ollama pull</code>.
            </span>
          }
        />
        <KeyHelpPanel
          key={entry.provider}
          provider={entry.provider}
          apiKey={draft.apiKey}
          initiallyOpen={(entry.provider === "ollama" ? draft.ollamaModel : draft.apiKey).trim() === ""}
          onChooseLocalModel={entry.provider === "ollama" ? undefined : () => change(switchProvider(draft as ModelSettings, "ollama"))}
        />
        <label className="field">
          <span>Model calls per hour</span>
          <input
            type="number"
            min={1}
            step={1}
            placeholder="500"
            value={budget === undefined ? "" : budget}
            onChange={(e) => change({ ...draft, classificationBudgetPerHour: e.target.value === "" ? undefined : e.target.value })}
          />
          <span className="muted">
            Caps how many calls to the classifier this account can make per hour window (default 500). A message left unclassified
            once the cap is hit stays in the inbox untouched. If an account exhausts this budget for three hours in a row, Tandrel pauses
            classification for it entirely until you re-enable it below (or 12 hours pass, whichever comes first).
          </span>
        </label>
      </div>

      {explanation && (
        <div className="error-box" role="alert">
          <p>{explanation.message}</p>
          {explanation.link && (
            <button
              type="button"
              className="button button--small"
              onClick={() =>
                openExternalUrl(modelErrorLinkUrl(explanation.link!.url, draft.provider)).catch((e) => logCommandFailure("Failed to open link:", e))
              }
            >
              {explanation.link.label}
            </button>
          )}
        </div>
      )}

      <button type="button" className="button button--primary" disabled={saving} onClick={() => void save()}>
        {saving ? "Validating…" : saved ? "Saved ✓" : "Save"}
      </button>

      <div className="model-screen__tiles">
        <div className="tile">
          <div className="muted">Estimated spend</div>
          <strong>{read && formatCost(draftUsage ? estimateCost(draftUsage.inputTokens, draftUsage.outputTokens, draftModel) : 0)}</strong>
          <div className="muted">{read && (usageLine(draftUsage) ?? (entry.provider === "ollama" ? LOCAL_USAGE : "No usage recorded for this model yet."))}</div>
        </div>
        <div className="tile">
          <div className="muted">Model pricing</div>
          <strong>
            {entry.provider === "ollama"
              ? "Private local model, no API cost."
              : price
                ? `Input ${formatCost(price.input)} / 1M tokens · Output ${formatCost(price.output)} / 1M tokens`
                : "Pricing not available for this model."}
          </strong>
          <div className="muted">
            {entry.provider === "ollama" ? "Local calls still count toward the hourly call limit." : "Costs are estimated from provider token pricing."}
          </div>
        </div>
      </div>

      {paused.length > 0 && (
        <div className="notice notice--warning model-screen__paused" role="region" aria-label="Classification paused">
          <strong>Classification paused</strong>
          <p>
            These accounts exhausted their hourly classification budget three hours in a row, so Tandrel stopped classifying new mail for
            them. Each one auto-resumes on its own after 12 hours, or re-enable it now below once you've addressed the cause (a mail bomb, a
            lowered budget, or a rate-limited provider).
          </p>
          <ul>
            {paused.map((p) => (
              <li key={p.accountId}>
                <span>{accounts.find((a) => a.id === p.accountId)?.email ?? p.accountId}</span>{" "}
                <span className="muted">{hoursLeftText(p.pausedAt, now)}</span>{" "}
                <button type="button" className="button button--small" onClick={() => resumeClassification(p.accountId)}>
                  Re-enable
                </button>
              </li>
            ))}
          </ul>
        </div>
      )}
    </section>
  );
}

export { ModelScreen as AiModelScreen };
