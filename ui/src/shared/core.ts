// The channel's calls with every failure delivered as a rejection: a page
// without the core's bridge then fails call by call instead of throwing
// out of the effect that made the call and taking the whole page down.
import { invokeCommand, invokeCommandText, listenToEvent, type ChannelEvent, type Unlisten } from "./channel";

export function callCore<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return new Promise<T>((resolve) => resolve(invokeCommand<T>(name, args)));
}

// The answer as JSON text, read by the caller when it chooses.
export function callCoreText(name: string, args: Record<string, unknown> = {}): Promise<string> {
  return new Promise<string>((resolve) => resolve(invokeCommandText(name, args)));
}

export function listenCore<T = unknown>(event: string, handler: (e: ChannelEvent<T>) => void): Promise<Unlisten> {
  return new Promise<Unlisten>((resolve) => resolve(listenToEvent<T>(event, handler)));
}
