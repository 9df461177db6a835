// How the interface reaches the core. In the window the bridge script that
// the shell injects provides window.__TANDREL_IPC__; tests install a fake.

export type Unlisten = () => void;

export interface Transport {
  // Resolves with the command's JSON answer; rejects with the core's error
  // value as it was produced (a string, or a record for feedback).
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  // The same with a successful answer as its JSON text, not yet read; a
  // transport without it answers through invoke.
  invokeText?(name: string, args: Record<string, unknown>): Promise<string>;
  // Subscribes to a core or shell event; resolves once the core listens.
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    __TANDREL_IPC__?: Transport;
  }
}

let override: Transport | null = null;

export function setTransportForTests(t: Transport | null) {
  override = t;
}

export function transport(): Transport {
  const t = override ?? window.__TANDREL_IPC__;
  if (!t) throw new Error("The Tandrel core is not reachable from this page.");
  return t;
}
