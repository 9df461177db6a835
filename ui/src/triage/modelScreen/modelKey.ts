// The model key lives in the desktop keyring and in memory, never in local
// storage. A key left in the stored model settings by an older version is
// moved to the keyring at start; when the keyring refuses it, the key is
// still taken out of local storage, kept for this run only, and the user is
// told to enter it again at the next start.
import { callCore } from "../../shared/core";
import { errorText, logCommandFailure } from "../../shared/commandErrors";
import { readStoredParsed, writeStoredJson, writeStoredText } from "../../shared/storage/localJson";
import { trackProductEvent } from "../../analytics/productAnalytics";
import { recordDiagnostic } from "../../diagnostics/store";
import { normalizeModelSettings, storedModelSettings, type ModelSettings } from "../settings/settings";
import { noteBlockedModel } from "../modelClient/unusableModels";

export const MODEL_CONFIG_KEY = "tandrel:modelConfig";
export const MODEL_CONFIG_VALIDATED_KEY = "tandrel:modelConfigValidated";

export const KEY_NOT_KEPT_NOTICE =
  "Your AI model key couldn't be saved in the keyring, so it is kept only until Tandrel quits. Enter it again on the AI Model screen the next time Tandrel starts.";

export function withoutKey<T extends { apiKey?: unknown }>(settings: T): Omit<T, "apiKey"> {
  const { apiKey: _drop, ...rest } = settings;
  return rest;
}

// --- The notice that the key is held for this run only -------------------------

let keyNotKept = false;
const noticeListeners = new Set<() => void>();
function setKeyNotKept(on: boolean) {
  if (keyNotKept === on) return;
  keyNotKept = on;
  noticeListeners.forEach((l) => l());
}
export const isModelKeyNotKept = () => keyNotKept;
export function subscribeModelKeyNotice(listener: () => void): () => void {
  noticeListeners.add(listener);
  return () => noticeListeners.delete(listener);
}

// Answers the key to hold in memory ("" when there is none).
export async function migrateAndLoadModelKey(): Promise<string> {
  const stored = readStoredParsed(MODEL_CONFIG_KEY, storedModelSettings, null);
  const storedKey = stored && typeof stored.apiKey === "string" ? stored.apiKey.trim() : "";
  if (stored && "apiKey" in stored) {
    if (storedKey) {
      try {
        await callCore("set_model_api_key", { apiKey: storedKey });
      } catch (e) {
        logCommandFailure("Could not move the model key to the keyring:", e);
        recordDiagnostic({ kind: "other", status: "warning", title: "Model key kept for this run only", detail: errorText(e) });
        setKeyNotKept(true);
        writeStoredJson(MODEL_CONFIG_KEY, withoutKey(stored));
        return storedKey;
      }
    }
    writeStoredJson(MODEL_CONFIG_KEY, withoutKey(stored));
  }
  try {
    const fromKeyring = await callCore<string | null>("get_model_api_key");
    if (typeof fromKeyring === "string" && fromKeyring !== "") return fromKeyring;
  } catch (e) {
    logCommandFailure("Could not read the model key:", e);
  }
  return storedKey;
}

// The stored record (never with a key) with the given in-memory key.
export function loadModelSettings(apiKey: string): ModelSettings {
  const stored = readStoredParsed(MODEL_CONFIG_KEY, storedModelSettings, null);
  return { ...normalizeModelSettings(stored ? withoutKey(stored) : null), apiKey };
}

// Validates, stores the key in the keyring, then hands the settings to the
// frame; any failure throws its text and stores nothing.
export async function saveModelSettings(next: ModelSettings, apply: (settings: ModelSettings) => void): Promise<void> {
  const settings = normalizeModelSettings(next);
  try {
    await callCore("validate_model_config", { config: settings });
  } catch (e) {
    const text = errorText(e);
    noteBlockedModel(settings.provider, settings.apiKey, settings.model, text);
    throw text;
  }
  try {
    await callCore("set_model_api_key", { apiKey: settings.apiKey });
  } catch (e) {
    throw errorText(e);
  }
  setKeyNotKept(false);
  apply(settings);
  writeStoredJson(MODEL_CONFIG_KEY, withoutKey(settings));
  writeStoredText(MODEL_CONFIG_VALIDATED_KEY, "true");
  trackProductEvent("model_saved", { provider: settings.provider, has_api_key: settings.apiKey !== "" });
}
