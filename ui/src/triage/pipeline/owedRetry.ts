// When a go-live replay that left decisions owed (a body that could not be
// fetched, a model that did not answer) tries again within the session:
// after a minute, doubling up to half an hour; a replay that finishes
// starts the count over. Nothing is given up: the next start tries too.
export const OWED_RETRY_FIRST_MS = 60_000;
export const OWED_RETRY_LONGEST_MS = 30 * 60_000;

export const owedRetryDelay = (attempt: number) => Math.min(OWED_RETRY_FIRST_MS * 2 ** attempt, OWED_RETRY_LONGEST_MS);

// Runs `run` after `ms`; answers what cancels it.
type After = (ms: number, run: () => void) => () => void;
const realAfter: After = (ms, run) => {
  const timer = setTimeout(run, ms);
  return () => clearTimeout(timer);
};
let after = realAfter;
export function setOwedRetryTimerForTests(t: After | null): void {
  after = t ?? realAfter;
}

export function createOwedRetries(retry: (accountId: string) => void) {
  const waiting = new Map<string, { attempt: number; cancel: (() => void) | null }>();
  return {
    // The account's replay ended with decisions still owed.
    owed(accountId: string) {
      const w = waiting.get(accountId) ?? { attempt: 0, cancel: null };
      w.cancel?.();
      const ms = owedRetryDelay(w.attempt++);
      w.cancel = after(ms, () => {
        w.cancel = null;
        retry(accountId);
      });
      waiting.set(accountId, w);
    },
    // A replay began: one waiting for its time is no longer needed.
    started(accountId: string) {
      const w = waiting.get(accountId);
      w?.cancel?.();
      if (w) w.cancel = null;
    },
    finished(accountId: string) {
      waiting.get(accountId)?.cancel?.();
      waiting.delete(accountId);
    },
    stop() {
      for (const w of waiting.values()) w.cancel?.();
      waiting.clear();
    },
  };
}
