// The hourly model-call budgets (fixed windows that open at the first check
// after the last one closed) and the automatic twelve-hour pause of an
// account whose classification budget ran out three windows in a row.
import { clampBudgetPerHour, type ModelSettings } from "../settings/settings";
import { clearProviderErrorKind, setProviderError } from "./providerErrors";
import { readStoredMap } from "../../shared/storage/localJson";
import { finite } from "../../shared/storage/shape";

export { clampBudgetPerHour };

export const BUDGET_WINDOW_MS = 3_600_000;
export const PAUSE_AFTER_EXHAUSTED_WINDOWS = 3;
export const PAUSE_MS = 43_200_000;
export const PAUSE_SWEEP_MS = 60_000;
export const PAUSED_ACCOUNTS_KEY = "tandrel:classificationPausedAccounts";

export interface BudgetCheck {
  allowed: boolean;
  used: number;
  limit: number;
  justExhausted: boolean;
  killSwitchTripped: boolean;
  consecutiveExhaustedWindows: number;
}

interface BudgetWindow {
  windowStart: number;
  count: number;
  exhaustedThisWindow: boolean;
  consecutiveExhaustedWindows: number;
}

export class HourlyCallBudget {
  private windows = new Map<string, BudgetWindow>();

  constructor(private readonly now: () => number = () => Date.now()) {}

  check(key: string, limit: number): BudgetCheck {
    const max = Math.max(0, Math.trunc(limit) || 0);
    const now = this.now();
    let w = this.windows.get(key);
    if (!w || now - w.windowStart >= BUDGET_WINDOW_MS) {
      w = {
        windowStart: now,
        count: 0,
        exhaustedThisWindow: false,
        consecutiveExhaustedWindows: w?.exhaustedThisWindow ? w.consecutiveExhaustedWindows : 0,
      };
      this.windows.set(key, w);
    }
    if (w.count < max) {
      w.count += 1;
      return { allowed: true, used: w.count, limit: max, justExhausted: false, killSwitchTripped: false, consecutiveExhaustedWindows: w.consecutiveExhaustedWindows };
    }
    let justExhausted = false;
    let killSwitchTripped = false;
    if (!w.exhaustedThisWindow) {
      w.exhaustedThisWindow = true;
      w.consecutiveExhaustedWindows += 1;
      justExhausted = true;
      killSwitchTripped = w.consecutiveExhaustedWindows >= PAUSE_AFTER_EXHAUSTED_WINDOWS;
    }
    return { allowed: false, used: w.count, limit: max, justExhausted, killSwitchTripped, consecutiveExhaustedWindows: w.consecutiveExhaustedWindows };
  }

  resetAccount(key: string): void {
    this.windows.delete(key);
  }

  reset(): void {
    this.windows.clear();
  }
}

export const classificationBudget = new HourlyCallBudget();

// --- Paused accounts -----------------------------------------------------------

export interface PausedAccount {
  accountId: string;
  pausedAt: number;
}

interface PauseStore {
  map: Map<string, number>;
  snapshot: PausedAccount[];
  listeners: Set<() => void>;
  sweep: ReturnType<typeof setInterval> | null;
}

declare global {
  interface Window {
    __tandrel_classification_paused_accounts__?: PauseStore;
  }
}

function loadPauses(): Map<string, number> {
  return new Map(Object.entries(readStoredMap(PAUSED_ACCOUNTS_KEY, finite)));
}

const snapshotOf = (map: Map<string, number>) => [...map].map(([accountId, pausedAt]) => ({ accountId, pausedAt }));

function pauses(): PauseStore {
  const w = globalThis as unknown as Window;
  if (!w.__tandrel_classification_paused_accounts__) {
    const map = loadPauses();
    w.__tandrel_classification_paused_accounts__ = { map, snapshot: snapshotOf(map), listeners: new Set(), sweep: null };
  }
  return w.__tandrel_classification_paused_accounts__;
}

function changed(s: PauseStore): void {
  s.snapshot = snapshotOf(s.map);
  try {
    localStorage.setItem(PAUSED_ACCOUNTS_KEY, JSON.stringify(Object.fromEntries(s.map)));
  } catch {
    // the pause still holds for this page
  }
  s.listeners.forEach((l) => l());
}

export function prunePausedAccounts(now: number = Date.now()): void {
  const s = pauses();
  let removed = false;
  for (const [id, at] of s.map) {
    if (now - at >= PAUSE_MS) {
      s.map.delete(id);
      classificationBudget.resetAccount(id);
      removed = true;
    }
  }
  if (removed) changed(s);
}

export function isClassificationPaused(accountId: string, now: number = Date.now()): boolean {
  prunePausedAccounts(now);
  return pauses().map.has(accountId);
}

export function pauseClassification(accountId: string, now: number = Date.now()): void {
  const s = pauses();
  if (s.map.has(accountId)) return;
  s.map.set(accountId, now);
  changed(s);
}

export function resumeClassification(accountId: string): void {
  classificationBudget.resetAccount(accountId);
  const s = pauses();
  if (!s.map.delete(accountId)) return;
  changed(s);
}

export function pausedAccountsSnapshot(): PausedAccount[] {
  return pauses().snapshot;
}

export function subscribePausedAccounts(listener: () => void): () => void {
  const s = pauses();
  s.listeners.add(listener);
  prunePausedAccounts();
  if (!s.sweep) s.sweep = setInterval(() => prunePausedAccounts(), PAUSE_SWEEP_MS);
  return () => {
    s.listeners.delete(listener);
    if (s.listeners.size === 0 && s.sweep) {
      clearInterval(s.sweep);
      s.sweep = null;
    }
  };
}

// --- The live pipeline's budget callback ----------------------------------------

const PAUSE_HOURS = PAUSE_MS / 3_600_000;

// Asked before every model attempt of a new message's classification.
export function classificationBudgetCallback(
  accountId: string,
  accountLabel: string,
  settings: ModelSettings,
  now: () => number = () => Date.now(),
): () => boolean {
  const account = accountLabel || accountId;
  return () => {
    if (isClassificationPaused(accountId, now())) {
      setProviderError(
        settings.provider,
        "classification_paused",
        `Classification for ${account} is paused after repeated hourly budget exhaustion. It auto-resumes after ${PAUSE_HOURS}h, or re-enable it now in the AI Model tab.`,
      );
      return false;
    }
    const limit = clampBudgetPerHour(settings.classificationBudgetPerHour);
    const check = classificationBudget.check(accountId, limit);
    if (check.allowed) {
      clearProviderErrorKind("budget_exhausted");
      return true;
    }
    if (check.justExhausted)
      setProviderError(
        settings.provider,
        "budget_exhausted",
        `The hourly classification budget (${limit} model calls) for ${account} is exhausted. Mail received right now stays unclassified in the inbox for good; mail arriving once the window resets will be classified normally again. Raise the limit in the AI Model tab if this happens often.`,
      );
    if (check.killSwitchTripped) {
      pauseClassification(accountId, now());
      setProviderError(
        settings.provider,
        "classification_paused",
        `Classification for ${account} is now paused after three straight hours of an exhausted budget. It auto-resumes after ${PAUSE_HOURS}h, or re-enable it now in the AI Model tab.`,
      );
    }
    return false;
  };
}
