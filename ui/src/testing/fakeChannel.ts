// A fake core for interface tests: answers commands from a table, records
// every call and subscription in order, and delivers events on demand.
import { setTransportForTests, type Transport } from "../shared/channel";

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

export interface FakeChannel {
  log: string[];
  calls: { name: string; args: Record<string, unknown> }[];
  answers: Map<string, Answer>;
  emit(event: string, payload: unknown): void;
  listening(event: string): boolean;
  callsOf(name: string): Record<string, unknown>[];
}

// Commands without an answer fail the way the core does for unknown names.
export function installFakeChannel(answers: Record<string, Answer> = {}): FakeChannel {
  const handlers = new Map<string, Set<(p: unknown) => void>>();
  const fake: FakeChannel = {
    log: [],
    calls: [],
    answers: new Map(Object.entries(answers)),
    emit(event, payload) {
      handlers.get(event)?.forEach((h) => h(payload));
    },
    listening: (event) => (handlers.get(event)?.size ?? 0) > 0,
    callsOf: (name) => fake.calls.filter((c) => c.name === name).map((c) => c.args),
  };
  const transport: Transport = {
    async invoke(name, args) {
      fake.log.push(`invoke:${name}`);
      fake.calls.push({ name, args });
      if (!fake.answers.has(name)) throw `command ${name} not found`;
      const a = fake.answers.get(name);
      return typeof a === "function" ? (a as (x: Record<string, unknown>) => unknown)(args) : a;
    },
    async listen(event, handler) {
      fake.log.push(`listen:${event}`);
      const set = handlers.get(event) ?? new Set();
      set.add(handler);
      handlers.set(event, set);
      return () => set.delete(handler);
    },
  };
  setTransportForTests(transport);
  return fake;
}

export const rejectWith = (error: unknown) => () => Promise.reject(error);
