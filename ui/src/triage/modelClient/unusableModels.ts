// OpenAI models that a key was told it may not use; the model screen reads it.

const unusable = new Map<string, Set<string>>();

const looksUnavailable = (error: string) =>
  /model[\s\S]*(does not exist|not (be )?(found|available)|do not have access|not have access)/i.test(error);

export function noteModelValidationError(provider: string, apiKey: string, model: string, error: string): void {
  if (provider !== "openai" || !model || !looksUnavailable(error)) return;
  const models = unusable.get(apiKey) ?? new Set<string>();
  models.add(model);
  unusable.set(apiKey, models);
}

export function isModelUnusable(apiKey: string, model: string): boolean {
  return unusable.get(apiKey)?.has(model) ?? false;
}
