// The sender's domain against the domain block list, asked of the core
// (`check_domain_blocklist`), which asks the system's resolver as a mail
// server does. Verdicts are remembered for the life of the page; a look-up
// that gives none leaves the list alone for a minute.
import { callCore } from "../../shared/core";

export const BLOCKLIST_ZONE = "dbl.spamhaus.org";
export const BLOCKLIST_TIMEOUT_MS = 1_000;
export const BLOCKLIST_BACKOFF_MS = 60_000;

export type BlocklistAnswer = { verdict: "listed" } | { verdict: "not_listed" } | { verdict: "unchecked"; reason: string };

const cache = new Map<string, "listed" | "not_listed">();
let backoffUntil = 0;

export function resetBlocklistStateForTests() {
  cache.clear();
  backoffUntil = 0;
}

const reasonOf = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : "the look-up failed");

async function query(domain: string): Promise<BlocklistAnswer> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<BlocklistAnswer>((resolve) => {
    timer = setTimeout(() => resolve({ verdict: "unchecked", reason: "no answer within a second" }), BLOCKLIST_TIMEOUT_MS);
  });
  const answer = callCore<unknown>("check_domain_blocklist", { domain }).then(
    (value): BlocklistAnswer =>
      value === "listed" || value === "not_listed" ? { verdict: value } : { verdict: "unchecked", reason: "an answer that is no verdict" },
    (e): BlocklistAnswer => ({ verdict: "unchecked", reason: reasonOf(e) }),
  );
  try {
    return await Promise.race([answer, late]);
  } finally {
    clearTimeout(timer);
  }
}

// Never fails. A look-up that gives no verdict (refused, an error code, no
// answer) says why, is not remembered, and suspends every look-up for a
// minute; while suspended nothing is asked and nothing is checked.
export async function dblLookup(domain: string): Promise<BlocklistAnswer> {
  const name = domain.trim().toLowerCase();
  if (!name) return { verdict: "unchecked", reason: "no domain" };
  const known = cache.get(name);
  if (known !== undefined) return { verdict: known };
  if (Date.now() < backoffUntil) return { verdict: "unchecked", reason: "look-ups paused for a minute after one that failed" };
  const answer = await query(name);
  if (answer.verdict === "unchecked") backoffUntil = Date.now() + BLOCKLIST_BACKOFF_MS;
  else cache.set(name, answer.verdict);
  return answer;
}
