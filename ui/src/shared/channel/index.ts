// The one channel module every screen uses to call the core and hear its
// events. Errors reach callers exactly as the core produced them.
import { transport, type Unlisten } from "./transport";

export type { Transport, Unlisten } from "./transport";
export { setTransportForTests } from "./transport";

export function invokeCommand<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return transport().invoke(name, args) as Promise<T>;
}

// The answer as JSON text, for the caller to read when it chooses.
export function invokeCommandText(name: string, args: Record<string, unknown> = {}): Promise<string> {
  const t = transport();
  if (t.invokeText) return t.invokeText(name, args);
  return t.invoke(name, args).then((value) => JSON.stringify(value ?? null));
}

export interface ChannelEvent<T> {
  event: string;
  payload: T;
}

// The handler receives { event, payload }; resolves with the unregister function.
export function listenToEvent<T = unknown>(event: string, handler: (e: ChannelEvent<T>) => void): Promise<Unlisten> {
  return transport().listen(event, (p) => handler({ event, payload: p as T }));
}

export type DragDropEvent =
  | { type: "enter"; paths: string[]; position: { x: number; y: number } }
  | { type: "over"; position: { x: number; y: number } }
  | { type: "drop"; paths: string[]; position: { x: number; y: number } }
  | { type: "leave" };

// File drops on the window, from the shell's own drag-and-drop events.
export async function onDragDropEvent(handler: (e: DragDropEvent) => void): Promise<Unlisten> {
  const names = ["enter", "over", "drop", "leave"] as const;
  const settled = await Promise.allSettled(
    names.map((type) =>
      listenToEvent<Record<string, unknown>>(`shell://drag-${type}`, (e) =>
        handler({ ...e.payload, type } as DragDropEvent),
      ),
    ),
  );
  const offs = settled.flatMap((r) => (r.status === "fulfilled" ? [r.value] : []));
  const failed = settled.find((r): r is PromiseRejectedResult => r.status === "rejected");
  // A half-made subscription would keep its other listeners for good.
  if (failed) {
    offs.forEach((off) => off());
    throw failed.reason;
  }
  return () => offs.forEach((off) => off());
}

// Opens an outside address in the desktop's default application; the core
// admits only web, mail, telephone and message: addresses.
export async function openExternalUrl(url: string, withApp?: string): Promise<void> {
  await invokeCommand("plugin:opener|open_url", withApp === undefined ? { url } : { url, with: withApp });
}
