// The standing model-provider problem the banner shows (classification
// disabled for a provider); the model client sets and clears it.

export interface ProviderError {
  provider: string;
  kind: string;
  message: string;
  link?: { url: string; label: string };
}

let current: ProviderError | null = null;
const listeners = new Set<() => void>();

export function getProviderError(): ProviderError | null {
  return current;
}

export function setProviderError(error: ProviderError): void {
  current = error;
  listeners.forEach((l) => l());
}

export function clearProviderError(): void {
  if (current === null) return;
  current = null;
  listeners.forEach((l) => l());
}

export function subscribeProviderError(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
