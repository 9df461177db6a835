// Whether the thread a message claims to continue was started from the
// user's own mailbox, asked of the core through `message_exists_in_sent`.
import { callCore } from "../../shared/core";

export type SentThreadResult = { status: "found"; recipients: string[] } | { status: "not_found" } | { status: "unavailable" };

export const SENT_LOOKUP_TIMEOUT_MS = 15_000;
export const SENT_NOT_FOUND_TTL_MS = 60_000;
export const SENT_FOUND_CACHE_SIZE = 1_000;
export const SENT_NOT_FOUND_CACHE_SIZE = 1_000;

const found = new Map<string, string[]>();
const notFound = new Map<string, number>();
const inFlight = new Map<string, Promise<SentThreadResult>>();

export function resetSentThreadStateForTests() {
  found.clear();
  notFound.clear();
  inFlight.clear();
}

// Marks are made in time order, so the front holds the first to run out:
// those and the overflow go as new ones come.
function rememberNotFound(key: string) {
  const now = Date.now();
  notFound.delete(key);
  for (const [k, until] of notFound) {
    if (until > now && notFound.size < SENT_NOT_FOUND_CACHE_SIZE) break;
    notFound.delete(k);
  }
  notFound.set(key, now + SENT_NOT_FOUND_TTL_MS);
}

function remember(key: string, recipients: string[]) {
  found.delete(key);
  if (found.size >= SENT_FOUND_CACHE_SIZE) found.delete(found.keys().next().value!);
  found.set(key, recipients);
}

// The check the core makes before it searches a mailbox for the id: brackets
// at either end, then printable ASCII without quotes or backslashes. An id
// the core would refuse is never sent.
export function isSearchableMessageId(id: string): boolean {
  const inner = id.replace(/^[<>]+/, "").replace(/[<>]+$/, "");
  return inner.length > 0 && /^[\x20-\x7e]+$/.test(inner) && !/["\\]/.test(inner);
}

async function lookup(accountId: string, messageId: string): Promise<SentThreadResult> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<SentThreadResult>((resolve) => {
    timer = setTimeout(() => resolve({ status: "unavailable" }), SENT_LOOKUP_TIMEOUT_MS);
  });
  const answer = callCore<unknown>("message_exists_in_sent", { accountId, rfc822MessageId: messageId }).then(
    (value): SentThreadResult => {
      if (value === null || value === undefined) return { status: "not_found" };
      if (Array.isArray(value) && value.every((v) => typeof v === "string")) return { status: "found", recipients: value };
      return { status: "unavailable" };
    },
    (): SentThreadResult => ({ status: "unavailable" }),
  );
  try {
    return await Promise.race([answer, late]);
  } finally {
    clearTimeout(timer);
  }
}

// Never fails: a missing id, a failing command or 15 s of silence give "unavailable".
export async function sentThreadCheck(accountId: string | null | undefined, messageId: string | null | undefined): Promise<SentThreadResult> {
  if (!accountId?.trim() || !messageId?.trim() || !isSearchableMessageId(messageId)) return { status: "unavailable" };
  const key = `${accountId}:${messageId}`;
  const cached = found.get(key);
  if (cached) return { status: "found", recipients: cached };
  const mark = notFound.get(key);
  if (mark !== undefined) {
    if (Date.now() < mark) return { status: "not_found" };
    notFound.delete(key);
  }
  const pending = inFlight.get(key);
  if (pending) return pending;
  const run = lookup(accountId, messageId).then((result) => {
    if (result.status === "found") remember(key, result.recipients);
    else if (result.status === "not_found") rememberNotFound(key);
    return result;
  });
  inFlight.set(key, run);
  try {
    return await run;
  } finally {
    inFlight.delete(key);
  }
}
