// The frame's start-up reads leave as soon as the page's script has run,
// before the first render, so the core answers while the page draws instead
// of after its first paint. Each early answer is taken once; a later read of
// the same state asks the core again. The pipeline's journals are the
// largest of them: read while the frame's code loads, they no longer hold
// the frame back; their answer stays text until its taker says (reading a
// megabyte of it holds the page's thread for tens of milliseconds, and it
// lands about when the frame is drawn).
import { callCore, callCoreText } from "../shared/core";
import { JOURNALS_READ } from "../shared/storage/journals";

export const STARTUP_READS = ["get_accounts", "list_account_aliases", "get_available_update", "contacts_load_cached", "page_store"] as const;
export type StartupRead = (typeof STARTUP_READS)[number];
const ARGS: Partial<Record<StartupRead, Record<string, unknown>>> = { page_store: JOURNALS_READ };
const READ_LATER: ReadonlySet<StartupRead> = new Set(["page_store"]);

// An answer that stays text until it is taken.
class Unread {
  constructor(readonly text: string) {}
}

const early = new Map<StartupRead, Promise<unknown>>();

export function beginStartupReads(): void {
  for (const name of STARTUP_READS) {
    if (early.has(name)) continue;
    const answer = READ_LATER.has(name) ? callCoreText(name, ARGS[name]).then((text) => new Unread(text)) : callCore(name, ARGS[name]);
    // Its taker handles a failure; until then it is not an unhandled one.
    answer.catch(() => {});
    early.set(name, answer);
  }
}

// The read's answer; one that came as text is read once `readAfter` settles.
export function startupRead<T>(name: StartupRead, readAfter?: Promise<unknown>): Promise<T> {
  const answer = early.get(name);
  if (!answer) return callCore<T>(name, ARGS[name]);
  early.delete(name);
  return answer.then(async (value) => {
    if (!(value instanceof Unread)) return value as T;
    await readAfter;
    return JSON.parse(value.text) as T;
  });
}
