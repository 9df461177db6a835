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

// A look-up without verdict, and whether the next name would fare the same:
// a name the core refuses before asking says nothing of the resolver.
type Asked = { answer: BlocklistAnswer; resolverFailed: boolean };

const isUncheckedName = (value: unknown): value is { unchecked: string } =>
  typeof value === "object" && value !== null && typeof (value as { unchecked?: unknown }).unchecked === "string";

async function query(domain: string): Promise<Asked> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<Asked>((resolve) => {
    timer = setTimeout(() => resolve({ answer: { verdict: "unchecked", reason: "no answer within a second" }, resolverFailed: true }), BLOCKLIST_TIMEOUT_MS);
  });
  const answer = callCore<unknown>("check_domain_blocklist", { domain }).then(
    (value): Asked =>
      value === "listed" || value === "not_listed"
        ? { answer: { verdict: value }, resolverFailed: false }
        : isUncheckedName(value)
          ? { answer: { verdict: "unchecked", reason: value.unchecked }, resolverFailed: false }
          : { answer: { verdict: "unchecked", reason: "an answer that is no verdict" }, resolverFailed: true },
    (e): Asked => ({ answer: { verdict: "unchecked", reason: reasonOf(e) }, resolverFailed: true }),
  );
  try {
    return await Promise.race([answer, late]);
  } finally {
    clearTimeout(timer);
  }
}

// Never fails. A look-up that gives no verdict says why and is not
// remembered. When the resolver or the list failed (a refusal or error code,
// no answer), every look-up is suspended for a minute: while suspended
// nothing is asked and nothing is checked. A name the core refuses (no host
// name) is unchecked for its own message only.
export async function dblLookup(domain: string): Promise<BlocklistAnswer> {
  const name = domain.trim().toLowerCase();
  if (!name) return { verdict: "unchecked", reason: "no domain" };
  const known = cache.get(name);
  if (known !== undefined) return { verdict: known };
  if (Date.now() < backoffUntil) return { verdict: "unchecked", reason: "look-ups paused for a minute after one that failed" };
  const { answer, resolverFailed } = await query(name);
  if (resolverFailed) backoffUntil = Date.now() + BLOCKLIST_BACKOFF_MS;
  else if (answer.verdict !== "unchecked") cache.set(name, answer.verdict);
  return answer;
}
