// OpenAI models that the provider refused for a key, for the life of the page;
// the model picker marks them until the user refreshes the key's list.

const PERMISSION_WORDS = [
  "model_not_found",
  "does not have access",
  "model is not permitted",
  "not allowed to use model",
  "not allowed to access model",
  "no access to model",
];

export const isModelPermissionError = (message: string) => {
  const m = message.toLowerCase();
  return PERMISSION_WORDS.some((w) => m.includes(w));
};

const refused = new Map<string, Set<string>>();
const listeners = new Set<() => void>();
let version = 0;
const changed = () => {
  version += 1;
  listeners.forEach((l) => l());
};

// The map names a key by a hash of it, never by the key itself.
export function keyFingerprint(apiKey: string): string | null {
  const key = apiKey.trim();
  if (!key) return null;
  let h = 5381;
  for (let i = 0; i < key.length; i++) h = (Math.imul(h, 33) + key.charCodeAt(i)) >>> 0;
  return `k${h.toString(36)}`;
}

export function noteBlockedModel(provider: string, apiKey: string, model: string, message: string): void {
  const fp = keyFingerprint(apiKey);
  const m = model.trim();
  if (provider !== "openai" || !fp || !m || !isModelPermissionError(message)) return;
  const set = refused.get(fp) ?? new Set<string>();
  if (set.has(m)) return;
  set.add(m);
  refused.set(fp, set);
  changed();
}

export function forgetBlockedModels(apiKey: string): void {
  const fp = keyFingerprint(apiKey);
  if (fp && refused.delete(fp)) changed();
}

export const isModelBlocked = (apiKey: string, model: string) => refused.get(keyFingerprint(apiKey) ?? "")?.has(model.trim()) ?? false;

export function subscribeBlockedModels(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export const blockedModelsVersion = () => version;
