// The model key lives in the desktop keyring, never in local storage. A key
// left in the stored model settings by an older version is moved there at
// start; it leaves local storage only once the keyring has it, so a failed
// move loses nothing.
import { callCore } from "../shared/core";
import { logCommandFailure } from "../shared/commandErrors";
import { readStoredJson, writeStoredJson } from "../shared/storage/localJson";

export const MODEL_CONFIG_KEY = "tandrel:modelConfig";

export function withoutKey<T extends { apiKey?: unknown }>(settings: T): Omit<T, "apiKey"> {
  const { apiKey: _drop, ...rest } = settings;
  return rest;
}

// Answers the key to hold in memory ("" when there is none).
export async function migrateAndLoadModelKey(): Promise<string> {
  const stored = readStoredJson<Record<string, unknown> | null>(MODEL_CONFIG_KEY, null);
  const storedKey = stored && typeof stored.apiKey === "string" ? stored.apiKey.trim() : "";
  let key = storedKey;
  if (stored && storedKey) {
    try {
      await callCore("set_model_api_key", { apiKey: storedKey });
      writeStoredJson(MODEL_CONFIG_KEY, withoutKey(stored));
    } catch (e) {
      logCommandFailure("Could not move the model key to the keyring:", e);
    }
  } else if (stored && "apiKey" in stored) {
    writeStoredJson(MODEL_CONFIG_KEY, withoutKey(stored));
  }
  try {
    const fromKeyring = await callCore<string | null>("get_model_api_key");
    if (typeof fromKeyring === "string" && fromKeyring !== "") key = fromKeyring;
  } catch (e) {
    logCommandFailure("Could not read the model key:", e);
  }
  return key;
}
