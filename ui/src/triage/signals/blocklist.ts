// The sender's domain against the domain block list, asked over a
// DNS-over-HTTPS resolver's JSON API. Answers are remembered for the life of
// the page; a failing resolver is left alone for a minute.

export const BLOCKLIST_ZONE = "dbl.spamhaus.org";
// The resolver's JSON endpoint; the page's content policy allows its origin.
export const DEFAULT_BLOCKLIST_RESOLVER_URL = "https://dns.google/resolve";
export const BLOCKLIST_TIMEOUT_MS = 1_000;
export const BLOCKLIST_BACKOFF_MS = 60_000;

const cache = new Map<string, boolean>();
let backoffUntil = 0;

export function resetBlocklistStateForTests() {
  cache.clear();
  backoffUntil = 0;
}

class Refused extends Error {}

// 127.255.255.0/24 is the list's "query refused" family (for example a
// large public resolver): no verdict about the domain at all.
const isRefusalCode = (data: string) => /^127\.255\.255\.\d{1,3}$/.test(data);
// 127.0.1.255 answers a query the list does not serve (an address, not a name).
const isListing = (data: string) => data.startsWith("127.0.1.") && data !== "127.0.1.255";

async function query(domain: string, resolverUrl: string): Promise<boolean> {
  const url = new URL(resolverUrl);
  url.searchParams.set("name", `${domain}.${BLOCKLIST_ZONE}`);
  url.searchParams.set("type", "A");
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), BLOCKLIST_TIMEOUT_MS);
  try {
    const reply = await fetch(url, { headers: { Accept: "application/dns-json" }, signal: abort.signal });
    if (!reply.ok) throw new Refused(`status ${reply.status}`);
    const answer = (await reply.json()) as { Status?: unknown; Answer?: unknown };
    if (answer.Status !== 0 || !Array.isArray(answer.Answer)) return false;
    let listed = false;
    for (const entry of answer.Answer as { data?: unknown }[]) {
      if (typeof entry?.data !== "string") throw new Refused("answer without data");
      if (isRefusalCode(entry.data)) throw new Refused(`refused: ${entry.data}`);
      if (isListing(entry.data)) listed = true;
    }
    return listed;
  } finally {
    clearTimeout(timer);
  }
}

// Never fails: a refused, failed or late query counts as not listed, is not
// remembered, and suspends every query for a minute.
export async function dblListed(domain: string, resolverUrl: string = DEFAULT_BLOCKLIST_RESOLVER_URL): Promise<boolean> {
  const name = domain.trim().toLowerCase();
  if (!name) return false;
  const known = cache.get(name);
  if (known !== undefined) return known;
  if (Date.now() < backoffUntil) return false;
  try {
    const listed = await query(name, resolverUrl);
    cache.set(name, listed);
    return listed;
  } catch {
    backoffUntil = Date.now() + BLOCKLIST_BACKOFF_MS;
    return false;
  }
}
