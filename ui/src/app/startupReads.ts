// The frame's start-up reads leave as soon as the page's script has run,
// before the first render, so the core answers while the page draws instead
// of after its first paint. Each early answer is taken once; a later read of
// the same state asks the core again. The pipeline's journals are the
// largest of them: read while the frame's code loads, they no longer hold
// the frame back.
import { callCore } from "../shared/core";
import { JOURNALS_READ } from "../shared/storage/journals";

export const STARTUP_READS = ["get_accounts", "list_account_aliases", "get_available_update", "contacts_load_cached", "page_store"] as const;
export type StartupRead = (typeof STARTUP_READS)[number];
const ARGS: Partial<Record<StartupRead, Record<string, unknown>>> = { page_store: JOURNALS_READ };

const early = new Map<StartupRead, Promise<unknown>>();

export function beginStartupReads(): void {
  for (const name of STARTUP_READS) {
    if (early.has(name)) continue;
    const answer = callCore(name, ARGS[name]);
    // Its taker handles a failure; until then it is not an unhandled one.
    answer.catch(() => {});
    early.set(name, answer);
  }
}

export function startupRead<T>(name: StartupRead): Promise<T> {
  const answer = early.get(name);
  if (!answer) return callCore<T>(name, ARGS[name]);
  early.delete(name);
  return answer as Promise<T>;
}
