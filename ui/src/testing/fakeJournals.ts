// The core's page journals for interface tests: lines appended per write, a
// replace starting a journal over, read back the way the core reads them.
// Reads and writes can be refused: the next few calls of one journal, or
// every call until the page restarts.
type Change = [string, unknown] | [string];

export interface Refusal {
  op: "read" | "write";
  // Any journal when left out.
  name?: string;
  times: number | "untilRestart";
}

export interface FakeJournals {
  lines: Map<string, Change[]>;
  // The bytes each write sent, as the core would append them.
  writes: { name: string; bytes: number; replace: boolean }[];
  // Makes the next `n` writes fail.
  failNext(n: number): void;
  refuse(r: Refusal): void;
  // The page restarts: refusals that lasted until then end.
  restarted(): void;
  // Refusals still in force.
  refusals: Refusal[];
  command(args: Record<string, unknown>): unknown;
  // What a fresh start reads: [key, value] in the order of the last change.
  entries(name: string): [string, unknown][];
}

export function fakeJournals(initial: Record<string, Change[]> = {}): FakeJournals {
  let failing = 0;
  // Whether a refusal takes this call, counting it down.
  const refused = (op: Refusal["op"], names: readonly string[]) => {
    const at = fake.refusals.findIndex((r) => r.op === op && (r.name === undefined || names.includes(r.name)));
    if (at < 0) return null;
    const r = fake.refusals[at];
    if (typeof r.times === "number" && --r.times <= 0) fake.refusals.splice(at, 1);
    return r;
  };
  const fake: FakeJournals = {
    refusals: [],
    refuse: (r) => void fake.refusals.push({ ...r }),
    restarted: () => void (fake.refusals = fake.refusals.filter((r) => r.times !== "untilRestart")),
    lines: new Map(Object.entries(initial).map(([k, v]) => [k, structuredClone(v)])),
    writes: [],
    failNext: (n) => void (failing = n),
    entries(name) {
      const out = new Map<string, unknown>();
      for (const c of fake.lines.get(name) ?? []) {
        out.delete(c[0]);
        if (c.length === 2) out.set(c[0], c[1]);
      }
      return [...out];
    },
    command(args) {
      if (args.op === "read") {
        const names = args.names as string[];
        return Object.fromEntries(
          names.map((n) => [
            n,
            refused("read", [n]) ? { error: "Too many open files" } : { present: fake.lines.has(n), entries: fake.entries(n), problem: "" },
          ]),
        );
      }
      const name = args.name as string;
      if (failing > 0) {
        failing--;
        throw "No space left on device";
      }
      if (refused("write", [name])) throw "Too many open files";
      // Through JSON, as the channel carries it; the core's parser refuses
      // the whole call when a text holds half of a surrogate pair.
      const text = JSON.stringify(args.changes);
      if (/\\ud[89ab][0-9a-f]{2}(?!\\ud[c-f])|(?<!\\ud[89ab][0-9a-f]{2})\\ud[c-f][0-9a-f]{2}/i.test(text)) throw "invalid call";
      const changes = JSON.parse(text) as Change[];
      fake.writes.push({ name, bytes: changes.reduce((n, c) => n + JSON.stringify(c).length + 1, 0), replace: !!args.replace });
      fake.lines.set(name, args.replace ? changes : [...(fake.lines.get(name) ?? []), ...changes]);
      return null;
    },
  };
  return fake;
}
