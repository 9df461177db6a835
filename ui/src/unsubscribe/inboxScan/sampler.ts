// Keeps a first scan quick: at most `cap` messages, spread over the senders
// so that a few loud senders cannot crowd out the rest.
import { senderAddressOf } from "../subscriptionIdentity/grouping";
import type { InboxMessage } from "./scannedMessage";

export interface SampleOptions {
  cap?: number;
  perSender?: number;
  isPriority?: (senderKey: string) => boolean;
}

export interface SampleReport {
  sampledCount: number;
  totalSenders: number;
  coveredSenders: number;
  totalMessages: number;
}

const keyOf = (m: InboxMessage) => senderAddressOf(m.from) || m.from;

function spread(count: number, limit: number): number[] {
  if (count <= limit) return Array.from({ length: count }, (_, i) => i);
  if (limit === 1) return [0];
  const picked: number[] = [];
  for (let i = 0; i < limit; i++) {
    const at = Math.round((i * (count - 1)) / (limit - 1));
    if (!picked.includes(at)) picked.push(at);
  }
  return picked;
}

export function sampleMessages(messages: InboxMessage[], options: SampleOptions = {}) {
  const cap = options.cap ?? 250;
  const perSender = options.perSender ?? 1000;
  const groups = new Map<string, InboxMessage[]>();
  for (const m of messages) {
    const key = keyOf(m);
    groups.set(key, [...(groups.get(key) ?? []), m]);
  }
  const ordered = [...groups.entries()]
    .map(([key, list]) => ({ key, list, priority: options.isPriority?.(key) ?? false }))
    .sort((a, b) => {
      if (a.priority !== b.priority) return a.priority ? -1 : 1;
      if (a.list.length !== b.list.length) return b.list.length - a.list.length;
      return a.key < b.key ? -1 : a.key > b.key ? 1 : 0;
    })
    .map((g) => ({ ...g, chosen: spread(g.list.length, perSender) }));
  const sampled: InboxMessage[] = [];
  const covered = new Set<string>();
  for (let round = 0; sampled.length < cap; round++) {
    let gave = false;
    for (const g of ordered) {
      if (sampled.length >= cap) break;
      const index = g.chosen[round];
      if (index === undefined) continue;
      sampled.push(g.list[index]);
      covered.add(g.key);
      gave = true;
    }
    if (!gave) break;
  }
  const report: SampleReport = {
    sampledCount: sampled.length,
    totalSenders: groups.size,
    coveredSenders: covered.size,
    totalMessages: messages.length,
  };
  return { sampled, report };
}
