// The Model field for OpenAI: the models the typed key may use, loaded from
// the provider once the key has stopped changing, with refused models marked.
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { callCore } from "../../shared/core";
import {
  blockedModelsVersion,
  forgetBlockedModels,
  isModelBlocked,
  subscribeBlockedModels,
} from "../modelClient/unusableModels";
import { filterOpenAiModels, providerEntry } from "./modelCatalog";

export const MODEL_LIST_DEBOUNCE_MS = 400;
const MIN_KEY_LENGTH = 20;
const NOTE =
  "This list comes from your OpenAI organization; per-project and per-key model permissions are separate, so a listed model can still be blocked for this key.";

export interface OpenAiModelPickerProps {
  apiKey: string;
  value: string;
  onChange: (model: string) => void;
  label?: string;
}

export function OpenAiModelPicker({ apiKey, value, onChange, label = "Model" }: OpenAiModelPickerProps) {
  const key = apiKey.trim();
  const [list, setList] = useState<string[] | null>(null);
  const [loading, setLoading] = useState(false);
  const [failed, setFailed] = useState(false);
  const [refresh, setRefresh] = useState(0);
  const lastLoaded = useRef<string | null>(null);
  const lastRefresh = useRef(0);
  useSyncExternalStore(subscribeBlockedModels, blockedModelsVersion);
  const onChangeRef = useRef(onChange);
  onChangeRef.current = onChange;
  const valueRef = useRef(value);
  valueRef.current = value;

  useEffect(() => {
    setFailed(false);
    const sameKey = lastLoaded.current === key;
    if (!sameKey) setList(null);
    if (key.length < MIN_KEY_LENGTH) {
      setLoading(false);
      lastLoaded.current = key;
      return;
    }
    const isRefresh = sameKey && refresh !== lastRefresh.current;
    lastRefresh.current = refresh;
    let current = true;
    const load = () => {
      lastLoaded.current = key;
      setLoading(true);
      callCore<string[]>("list_openai_models", { apiKey: key })
        .then((ids) => {
          if (!current) return;
          const models = filterOpenAiModels(Array.isArray(ids) ? ids.filter((x) => typeof x === "string") : []);
          setList(models);
          if (models.length > 0 && !models.includes(valueRef.current)) {
            onChangeRef.current(models.find((m) => !isModelBlocked(key, m)) ?? models[0]);
          }
        })
        .catch(() => {
          if (!current) return;
          setList(null);
          setFailed(true);
        })
        .finally(() => {
          if (current) setLoading(false);
        });
    };
    const timer = setTimeout(load, isRefresh ? 0 : MODEL_LIST_DEBOUNCE_MS);
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [key, refresh]);

  const catalog = providerEntry("openai").models;
  const choices = list ?? (catalog.includes(value) || !value ? catalog : [value, ...catalog]);
  const empty = list !== null && list.length === 0;
  const shortKey = key.length < MIN_KEY_LENGTH;
  const blockedNow = value !== "" && isModelBlocked(key, value);

  let help: string;
  if (loading) help = "Checking which models this key can use…";
  else if (blockedNow)
    help = `OpenAI refused this model for this API key. ${NOTE} Pick another model, or enable this one in your OpenAI project’s API-key permissions and refresh.`;
  else if (list && list.length > 0)
    help = `${list.length} models available to this API key. GPT-5 Mini is recommended when available. ${NOTE}`;
  else if (empty) help = `This key has no compatible GPT models. Enable GPT-5 Mini in the OpenAI project’s key permissions, then refresh. ${NOTE}`;
  else if (failed)
    help = `Could not load this key’s models. You can still choose a common model and validate it, or refresh to try again. ${NOTE}`;
  else help = "Paste an API key to load the models that account allows.";

  return (
    <div className="field">
      <span className="field__row">
        <label className="field field--grow">
          <span>{label}</span>
          <select value={empty ? "" : value} disabled={empty} onChange={(e) => onChange(e.target.value)}>
            {empty ? (
              <option value="">No compatible models allowed</option>
            ) : (
              choices.map((m) => (
                <option key={m} value={m}>
                  {m}
                  {isModelBlocked(key, m) ? " (blocked for this key)" : ""}
                </option>
              ))
            )}
          </select>
        </label>
        <button
          type="button"
          className="button button--small"
          aria-label="Refresh model list"
          title={shortKey ? "Paste an API key first to load its models" : "Reload the model list from OpenAI"}
          disabled={shortKey || loading}
          onClick={() => {
            forgetBlockedModels(key);
            setList(null);
            setRefresh((n) => n + 1);
          }}
        >
          {loading ? (
            <>
              <span className="spin" aria-hidden="true">
                ⟳
              </span>{" "}
              Refreshing…
            </>
          ) : (
            "Refresh"
          )}
        </button>
      </span>
      <span className="muted">{help}</span>
    </div>
  );
}
