// A scan's next bodies walked in a worker while the page decides the ones
// before them: the walk is the largest part of a decision's own work, and
// the page's thread also carries every model request. Whatever the worker
// has not answered in time the page walks itself, as it always did.
import { offerClassifierBodyText, withdrawClassifierBodyText, type ClassifierBodyText } from "./bodyText";
import type { BodyTextReply } from "./bodyText.worker";
import { flag, isPlainObject, listOf, record, text, type Guard } from "../../shared/storage/shape";

export interface BodiesAhead {
  // The scan is about to decide the body at `index`.
  reach(index: number): void;
  stop(): void;
}

// Far enough ahead that the page never waits, near enough that a few
// dozen results wait in memory rather than a whole scan's.
export const AHEAD = 64;
export const BATCH = 16;
const IN_FLIGHT = 2;
// Four decisions run at once, so a body a little behind the newest may
// still be read.
export const BEHIND = 8;

const NONE: BodiesAhead = { reach() {}, stop() {} };

function startWorker(): Worker | null {
  if (typeof Worker !== "function") return null;
  try {
    return new Worker(new URL("./bodyText.worker.ts", import.meta.url), { type: "module" });
  } catch {
    return null;
  }
}

const bodyTextShape: Guard<ClassifierBodyText> = record({ body: text, attachments: listOf(text), imageOnly: flag, emptyBody: flag });

const resultOf = (v: unknown): ClassifierBodyText | null => {
  try {
    return bodyTextShape(v, "result");
  } catch {
    return null;
  }
};

function asReply(v: unknown): BodyTextReply | null {
  return isPlainObject(v) && Number.isInteger(v.from) && Array.isArray(v.results) ? (v as unknown as BodyTextReply) : null;
}

// `headers`: each body's top-level content header fields, "" for none.
export function classifierBodiesAhead(raws: readonly string[], headers: readonly string[] = []): BodiesAhead {
  let worker = raws.length > 0 ? startWorker() : null;
  if (!worker) return NONE;
  let sent = 0;
  let reached = 0;
  let inFlight = 0;
  const offered: { index: number; raw: string }[] = [];

  const forgetBehind = () => {
    while (offered.length > 0 && offered[0].index < reached - BEHIND) withdrawClassifierBodyText(offered.shift()!.raw);
  };
  const stop = () => {
    worker?.terminate();
    worker = null;
    for (const o of offered) withdrawClassifierBodyText(o.raw);
    offered.length = 0;
  };
  const pump = () => {
    // Bodies the scan has passed are not worth walking any more.
    sent = Math.max(sent, Math.min(reached, raws.length));
    while (worker && inFlight < IN_FLIGHT && sent < raws.length && sent < reached + AHEAD) {
      const from = sent;
      const batch = raws.slice(from, from + BATCH);
      const batchHeaders = batch.map((_, k) => headers[from + k] ?? "");
      sent += batch.length;
      inFlight += 1;
      worker.postMessage({ from, raws: batch, headers: batchHeaders });
    }
  };
  worker.onmessage = (e: MessageEvent) => {
    if (!worker) return;
    inFlight -= 1;
    const reply = asReply(e.data);
    if (!reply) return stop();
    reply.results.forEach((answer, k) => {
      const index = reply.from + k;
      const result = index < raws.length && index >= reached - BEHIND ? resultOf(answer) : null;
      if (!result) return;
      offerClassifierBodyText(raws[index], result, headers[index] ?? "");
      offered.push({ index, raw: raws[index] });
    });
    forgetBehind();
    pump();
  };
  // A worker that cannot start or fails leaves every body to the page.
  worker.onerror = () => stop();
  worker.onmessageerror = () => stop();
  pump();
  return {
    reach(index) {
      if (index <= reached) return;
      reached = index;
      forgetBehind();
      pump();
    },
    stop,
  };
}
