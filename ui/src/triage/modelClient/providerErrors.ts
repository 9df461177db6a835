// The one current model-provider problem (no credit, a rejected key, an
// exhausted budget, a paused account, a model that cannot be reached) that
// the banner shows above every screen. It lives in one page-wide object so every part of the interface
// sees the same problem.
import { vendorPages } from "../modelScreen/modelCatalog";

export type ProviderErrorKind = "insufficient_quota" | "invalid_key" | "budget_exhausted" | "classification_paused" | "unreachable";

// Attempts in a row that never reached the model (a refused connection, no
// answer in time) before the banner says so: one failed pass of three.
export const UNREACHABLE_AFTER_ATTEMPTS = 3;

export interface ProviderError {
  provider: string;
  kind: ProviderErrorKind;
  detail: string;
}

interface Store {
  current: ProviderError | null;
  // The user dismissed the banner of `current`: the notice is hidden, the
  // problem still stands (the sidebar and the tray still tell it).
  dismissed?: boolean;
  listeners: Set<() => void>;
  unreachableInARow?: number;
}

declare global {
  interface Window {
    __tandrel_provider_error_store__?: Store;
  }
}

function store(): Store {
  const w = globalThis as unknown as Window;
  w.__tandrel_provider_error_store__ ??= { current: null, listeners: new Set() };
  return w.__tandrel_provider_error_store__;
}

const tell = (s: Store) => s.listeners.forEach((l) => l());

export function getProviderError(): ProviderError | null {
  return store().current;
}

// The problem the banner shows: the current one unless its notice was dismissed.
export function getShownProviderError(): ProviderError | null {
  const s = store();
  return s.dismissed ? null : s.current;
}

export function dismissProviderError(): void {
  const s = store();
  if (s.current === null || s.dismissed) return;
  s.dismissed = true;
  tell(s);
}

export function subscribeProviderError(listener: () => void): () => void {
  const s = store();
  s.listeners.add(listener);
  return () => s.listeners.delete(listener);
}

export function setProviderError(provider: string, kind: ProviderErrorKind, detail: string): void {
  const s = store();
  if (s.current && s.current.provider === provider && s.current.kind === kind) return;
  s.current = { provider, kind, detail };
  s.dismissed = false;
  tell(s);
}

export function clearProviderError(): void {
  const s = store();
  if (s.current === null) return;
  s.current = null;
  s.dismissed = false;
  tell(s);
}

const answeredListeners = new Set<() => void>();

// Told of every request the model answered.
export function subscribeModelAnswered(listener: () => void): () => void {
  answeredListeners.add(listener);
  return () => answeredListeners.delete(listener);
}

// A working request ends a credit, key or reach problem, never a budget or
// pause.
export function clearProviderErrorAfterSuccess(): void {
  answeredListeners.forEach((l) => l());
  store().unreachableInARow = 0;
  const kind = store().current?.kind;
  if (kind === "budget_exhausted" || kind === "classification_paused") return;
  clearProviderError();
}

export function clearProviderErrorKind(kind: ProviderErrorKind): void {
  if (store().current?.kind === kind) clearProviderError();
}

// A failed attempt: one that reached the model (any answer) starts the count
// again; enough in a row that did not put up the "unreachable" problem.
export function noteFailedAttempt(provider: string, reached: boolean, detail: string): void {
  const s = store();
  s.unreachableInARow = reached ? 0 : (s.unreachableInARow ?? 0) + 1;
  if (s.unreachableInARow >= UNREACHABLE_AFTER_ATTEMPTS) setProviderError(provider, "unreachable", detail);
}

export function detectProviderErrorKind(errorText: string, provider: string): ProviderErrorKind | null {
  if (provider === "ollama") return null;
  const t = errorText.toLowerCase();
  if (["insufficient_quota", "exceeded your current quota", "credit balance is too low", "billing_hard_limit_reached"].some((s) => t.includes(s)))
    return "insufficient_quota";
  if (t.includes("401:") && ["invalid", "incorrect", "authentication", "unauthorized"].some((w) => t.includes(w)))
    return "invalid_key";
  if (["invalid_api_key", "incorrect api key", "invalid x-api-key"].some((s) => t.includes(s))) return "invalid_key";
  return null;
}

export function providerErrorLink(provider: string, kind: ProviderErrorKind): { label: string; url: string } | null {
  if (kind === "budget_exhausted" || kind === "classification_paused" || kind === "unreachable") return null;
  if (provider === "openai")
    return kind === "insufficient_quota"
      ? { label: "Open OpenAI billing", url: vendorPages.openaiBilling }
      : { label: "Open OpenAI API keys", url: vendorPages.openaiKeys };
  if (provider === "anthropic")
    return kind === "insufficient_quota"
      ? { label: "Open Anthropic billing", url: vendorPages.anthropicBilling }
      : { label: "Open Anthropic API keys", url: vendorPages.anthropicKeys };
  return null;
}
