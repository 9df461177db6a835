// The core's page journals for interface tests: lines appended per write, a
// replace starting a journal over, read back the way the core reads them.
type Change = [string, unknown] | [string];

export interface FakeJournals {
  lines: Map<string, Change[]>;
  // The bytes each write sent, as the core would append them.
  writes: { name: string; bytes: number; replace: boolean }[];
  // Makes the next `n` writes fail.
  failNext(n: number): void;
  command(args: Record<string, unknown>): unknown;
  // What a fresh start reads: [key, value] in the order of the last change.
  entries(name: string): [string, unknown][];
}

export function fakeJournals(initial: Record<string, Change[]> = {}): FakeJournals {
  let failing = 0;
  const fake: FakeJournals = {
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
        return Object.fromEntries(names.map((n) => [n, { present: fake.lines.has(n), entries: fake.entries(n), problem: "" }]));
      }
      if (failing > 0) {
        failing--;
        throw "No space left on device";
      }
      const name = args.name as string;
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
