// The saved Inbox Cleaner scan (gzip-compressed),
// kept by the core in one file of the data folder: a scan of thousands of
// messages with their bodies does not fit in local storage. The
// subscriptions view written beside it is small and stays there.
import { Gunzip, Gzip } from "fflate";
import { base64ToBytes } from "../../triage/parsing/bytes";
import { callCore } from "../../shared/core";
import { nextTask } from "../../shared/steps";
import { errorText } from "../../shared/commandErrors";
import { readStoredText, removeStored, reportStoredValue, writeStoredJson } from "../../shared/storage/localJson";
import { finite, flag, listOf, nullable, oneOf, optional, record, ShapeError, text, type Guard } from "../../shared/storage/shape";
import type { ProtectionEntry } from "../../triage/rules/rules";
import { groupSubscriptionCandidates, groupSubscriptionCandidatesInTasks, type SubscriptionCandidate } from "../subscriptionIdentity/grouping";
import { candidateLeft } from "../unsubscribedRecord";
import { isKept } from "../../triage/pipeline/settledLedger";
import { isProtected, type ScannedMessage } from "../inboxScan/scannedMessage";
import { inboxCleanerMessageKey, splitForApply, type CleanAction } from "./engine";

export const INBOX_CLEANER_SCAN_KEY = "inboxCleaner:lastScan";
export const SUBSCRIPTIONS_SCAN_KEY = "tandrel:subscriptions:lastScan";

export interface SavedInboxCleanerScan {
  actions: CleanAction[];
  scannedMessages: ScannedMessage[];
  days: number;
  scannedAt: string;
}

export interface SavedSubscriptionScan {
  scanResults: SubscriptionCandidate[];
  assignments: [string, "keep" | "unsubscribe"][];
  scanDays: number;
  scannedAt: string;
}

// What the Subscriptions screen reads of a saved candidate; newer fields
// pass as they stand.
const candidateShape = record(
  {
    email: text,
    name: text,
    domain: text,
    count: finite,
    unsubscribeLinks: listOf(text),
    sampleSubject: optional(text),
    sampleFrom: optional(text),
    sampleTo: optional(text),
    deliveryKind: optional(oneOf("list", "group", "direct")),
    isListSubscription: optional(flag),
    listId: optional(nullable(text)),
    senders: optional(
      listOf(record({ sampleFrom: text, sampleSubject: text, unsubscribeLinks: listOf(text), inboundAuthenticated: optional(flag) })),
    ),
  },
  { keepOthers: true },
);

const assignmentShape: Guard<[string, "keep" | "unsubscribe"]> = (v, path) => {
  if (!Array.isArray(v) || v.length !== 2) throw new ShapeError(path, "must be a pair of a key and keep or unsubscribe.");
  return [text(v[0], `${path}[0]`), oneOf("keep", "unsubscribe")(v[1], `${path}[1]`)];
};

export const savedSubscriptionScanShape = record({
  scanResults: listOf(candidateShape),
  assignments: listOf(assignmentShape),
  scanDays: finite,
  scannedAt: text,
}) as Guard<SavedSubscriptionScan>;

// A scan of thousands of messages is tens of megabytes of text: it is
// written, compressed and read a slice at a time, with the page let go
// between slices, so no single task holds it for long.
const SLICE_CHARS = 1_000_000;
const SLICE_LINES = 1_000;
// Or this long, whichever comes first: on a busy machine a thousand lines
// of a large plan took 40 ms and more.
const SLICE_MS = 10;
const pause = nextTask;

// Base64 in slices of a multiple of three bytes, so the pieces join
// without padding between them.
const B64_SLICE = 3 * 262_144;
async function toBase64(bytes: Uint8Array): Promise<string> {
  const parts: string[] = [];
  for (let i = 0; i < bytes.length; i += B64_SLICE) {
    if (i > 0) await pause();
    const slice = bytes.subarray(i, Math.min(bytes.length, i + B64_SLICE));
    let binary = "";
    for (let j = 0; j < slice.length; j += 4096) binary += String.fromCharCode.apply(null, slice.subarray(j, j + 4096) as unknown as number[]);
    parts.push(btoa(binary));
  }
  return parts.join("");
}

// The same reading as base64ToBytes, a slice of a multiple of four
// characters at a time.
async function fromBase64(text: string): Promise<Uint8Array | null> {
  if (text.length % 4 !== 0 || text.length <= 4 * B64_SLICE) return base64ToBytes(text);
  const out = new Uint8Array((text.length / 4) * 3);
  let at = 0;
  for (let i = 0; i < text.length; i += (B64_SLICE / 3) * 4) {
    if (i > 0) await pause();
    const piece = base64ToBytes(text.slice(i, i + (B64_SLICE / 3) * 4));
    if (!piece) return null;
    out.set(piece, at);
    at += piece.length;
  }
  return out.subarray(0, at);
}

// An action is a copy of its scanned record: its body, most of a scan's
// bytes, is written once, with the record, and given back on reading.
function withSharedBodies(scan: SavedInboxCleanerScan): SavedInboxCleanerScan {
  const bodies = new Map<string, string>();
  for (const m of scan.scannedMessages) bodies.set(inboxCleanerMessageKey(m), m.body);
  const actions = scan.actions.map((a) => {
    if (typeof a.body !== "string" || bodies.get(inboxCleanerMessageKey(a)) !== a.body) return a;
    const { body: _body, ...rest } = a;
    return rest as CleanAction;
  });
  return { ...scan, actions };
}

// A slice of records a task.
async function withBodiesRestored(actions: CleanAction[], scannedMessages: ScannedMessage[]): Promise<CleanAction[]> {
  if (actions.every((a) => typeof a?.body === "string")) return actions;
  const bodies = new Map<string, string>();
  for (let i = 0; i < scannedMessages.length; i++) {
    if (i > 0 && i % CHECK_SLICE === 0) await pause();
    const m = scannedMessages[i];
    if (m && typeof m.body === "string") bodies.set(inboxCleanerMessageKey(m), m.body);
  }
  const out = new Array<CleanAction>(actions.length);
  for (let i = 0; i < actions.length; i++) {
    if (i % CHECK_SLICE === 0) await pause();
    const a = actions[i];
    out[i] = a && typeof a === "object" && typeof a.body !== "string" ? { ...a, body: bodies.get(inboxCleanerMessageKey(a)) ?? "" } : a;
  }
  return out;
}

// The record as one JSON text with each message on a line of its own:
// any JSON reader takes it whole, and this one can read it line by line.
const LIST_KEYS = ["actions", "scannedMessages"] as const;
function* recordLines(scan: SavedInboxCleanerScan): Generator<string> {
  yield `${JSON.stringify({ days: scan.days, scannedAt: scan.scannedAt }).slice(0, -1)},"${LIST_KEYS[0]}":[`;
  for (const [k, key] of LIST_KEYS.entries()) {
    if (k > 0) yield `],"${key}":[`;
    const list = scan[key];
    for (let i = 0; i < list.length; i++) yield `${JSON.stringify(list[i]) ?? "null"}${i + 1 < list.length ? "," : ""}`;
  }
  yield "]}";
}

// The record the core writes out, in recordLines' layout, made small: the
// body of each scanned message in `fills` is left for the core to put back
// from what it fetched for the scan, so most of a scan's bytes never cross
// the channel twice; an action that is its scanned message without the
// message's status and route (as the plan makes them) is an empty line, to
// be written as that message's line up to those two, which close each
// scanned line here (`refs`: [action, scanned message]); the rest travels
// compressed (Base64 of gzip), a few hundred kilobytes where its text is
// megabytes of much the same decisions. `inline` holds the messages whose
// bodies go with the record after all: every one when null.
export interface SaveRequest {
  record: string;
  fills: [number, string, number][];
  refs: [number, number][];
}

const STATUS_KEYS = ["classificationStatus", "scanRoute"] as const;

// Equal as JSON values: a plan read back from the file holds copies, not
// the scanned message's own values.
function sameValue(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (!a || !b || typeof a !== "object" || typeof b !== "object" || Array.isArray(a) !== Array.isArray(b)) return false;
  const x = a as Record<string, unknown>;
  const y = b as Record<string, unknown>;
  const keys = Object.keys(x);
  if (keys.length !== Object.keys(y).length) return false;
  return keys.every((k) => k in y && sameValue(x[k], y[k]));
}

function isItsRecordLessStatus(a: CleanAction, m: ScannedMessage | undefined): m is ScannedMessage {
  if (!m || typeof m.classificationStatus !== "string" || typeof m.scanRoute !== "string" || STATUS_KEYS.some((k) => k in a)) return false;
  const keys = Object.keys(a) as (keyof CleanAction)[];
  return Object.keys(m).length === keys.length + STATUS_KEYS.length && keys.every((k) => k in m && sameValue(a[k], m[k]));
}

function* requestLines(scan: SavedInboxCleanerScan, inline: ReadonlySet<number> | null, request: SaveRequest): Generator<string> {
  const { actions, scannedMessages } = scan;
  const at = new Map<string, number>();
  for (let i = 0; i < scannedMessages.length; i++) if (scannedMessages[i]) at.set(inboxCleanerMessageKey(scannedMessages[i]), i);
  yield `${JSON.stringify({ days: scan.days, scannedAt: scan.scannedAt }).slice(0, -1)},"${LIST_KEYS[0]}":[`;
  // Made only for an action that is not its scanned message.
  let shared: CleanAction[] | null = null;
  for (let i = 0; i < actions.length; i++) {
    const a = actions[i];
    const j = a && typeof a === "object" ? at.get(inboxCleanerMessageKey(a)) : undefined;
    const comma = i + 1 < actions.length ? "," : "";
    if (j !== undefined && isItsRecordLessStatus(a, scannedMessages[j])) {
      request.refs.push([i, j]);
      yield comma;
    } else yield `${JSON.stringify((shared ??= withSharedBodies(scan).actions)[i]) ?? "null"}${comma}`;
  }
  yield `],"${LIST_KEYS[1]}":[`;
  for (let i = 0; i < scannedMessages.length; i++) {
    const m = scannedMessages[i];
    const comma = i + 1 < scannedMessages.length ? "," : "";
    if (!m || typeof m !== "object") {
      yield `${JSON.stringify(m) ?? "null"}${comma}`;
      continue;
    }
    const fill = inline !== null && !inline.has(i) && typeof m.body === "string" && m.body !== "";
    if (fill) request.fills.push([i, inboxCleanerMessageKey(m), m.body.length]);
    if (typeof m.classificationStatus !== "string" || typeof m.scanRoute !== "string") {
      const { body: _body, ...light } = m;
      yield `${JSON.stringify(fill ? light : m)}${comma}`;
      continue;
    }
    const { body, classificationStatus, scanRoute, ...rest } = m;
    const own = JSON.stringify(fill || body === undefined ? rest : { ...rest, body });
    yield `${own.slice(0, -1)}${own.length > 2 ? "," : ""}"classificationStatus":${JSON.stringify(classificationStatus)},"scanRoute":${JSON.stringify(scanRoute)}}${comma}`;
  }
  yield "]}";
}

export async function saveRequestOf(scan: SavedInboxCleanerScan, inline: ReadonlySet<number> | null): Promise<SaveRequest> {
  const request: SaveRequest = { record: "", fills: [], refs: [] };
  const packed = await gzipLines(requestLines(scan, inline, request));
  request.record = await toBase64(packed);
  return request;
}

// The lines joined by line breaks, compressed a slice at a time. Each slice
// is written as UTF-8 into one buffer kept for all of them rather than
// joined into a string and encoded afresh: the copies and the memory they
// take cost more than the compression.
async function gzipLines(lines: Iterable<string>): Promise<Uint8Array> {
  const gzip = typeof CompressionStream === "function" ? streamGzip() : scriptGzip();
  const encoder = new TextEncoder();
  // A UTF-16 unit is at most three bytes of UTF-8.
  const room = new Uint8Array(3 * SLICE_CHARS);
  let at = 0;
  let chars = 0;
  let lineCount = 0;
  let first = true;
  let sliceStart = performance.now();
  const flush = async () => {
    if (at > 0) await gzip.push(room.subarray(0, at));
    at = 0;
  };
  for (const line of lines) {
    const bytes = 3 * line.length + 1;
    if (at + bytes > room.length) await flush();
    if (!first) room[at++] = 0x0a;
    first = false;
    if (bytes > room.length) {
      await flush();
      await gzip.push(encoder.encode(line));
    } else at += encoder.encodeInto(line, room.subarray(at)).written;
    chars += line.length;
    // An action that refers to its scanned message is a line of one
    // character, but making sure that it may costs about what writing it out
    // does: thousands of them held the page for a tenth of a second.
    if (chars >= SLICE_CHARS || ++lineCount >= SLICE_LINES || performance.now() - sliceStart >= SLICE_MS) {
      await flush();
      chars = 0;
      lineCount = 0;
      await pause();
      sliceStart = performance.now();
    }
  }
  await flush();
  return gzip.end();
}

interface GzipSink {
  push(bytes: Uint8Array): Promise<void>;
  end(): Promise<Uint8Array>;
}

// The web view's own compressor: a 10,000-message scan's record packs in
// about a quarter of the time the script's fastest level takes, and smaller.
function streamGzip(): GzipSink {
  const stream = new CompressionStream("gzip");
  const writer = stream.writable.getWriter();
  const packed = new Response(stream.readable).arrayBuffer();
  // A failed write fails the save; the read fails with it and says no more.
  packed.catch(() => undefined);
  return {
    // The stream may keep what it is given past the write: it gets a copy.
    push: (bytes) => writer.write(bytes.slice()),
    end: async () => {
      await writer.close();
      return new Uint8Array(await packed);
    },
  };
}

// Where the web view has none. This compressor copies what it is given.
function scriptGzip(): GzipSink {
  const chunks: Uint8Array[] = [];
  // The fastest level: the time saved is the page's.
  const gzip = new Gzip({ level: 1 }, (chunk) => chunks.push(chunk));
  return {
    push: async (bytes) => gzip.push(bytes, false),
    end: async () => {
      gzip.push(new Uint8Array(0), true);
      const packed = new Uint8Array(chunks.reduce((n, c) => n + c.length, 0));
      let offset = 0;
      for (const c of chunks) {
        packed.set(c, offset);
        offset += c.length;
      }
      return packed;
    },
  };
}

// The saved scan's envelope as this page wrote it before the core wrote the
// file (one gzip member, the record as recordLines lays it out).
export async function encodeSavedScan(scan: SavedInboxCleanerScan): Promise<string> {
  return JSON.stringify({ encoding: "gzip", payload: await toBase64(await gzipLines(recordLines(withSharedBodies(scan)))) });
}

// The lines recordLines writes, read one message at a time as the text
// arrives, so no step holds the whole text; text laid out otherwise (an
// older save, one JSON text without line breaks) is kept and read whole.
class RecordReader {
  private partial = "";
  private lines = 0;
  private record: Record<string, unknown> | null = null;
  private lists: unknown[][] = [[], []];
  private list = 0;
  private closed = false;
  private whole: string[] | null = null;

  push(text: string) {
    if (this.whole) {
      this.whole.push(text);
      return;
    }
    for (let start = 0; ; ) {
      const nl = text.indexOf("\n", start);
      if (nl < 0) {
        this.partial += text.slice(start);
        return;
      }
      const line = this.partial + text.slice(start, nl);
      this.partial = "";
      if (!this.take(line)) {
        this.whole = [line, text.slice(nl)];
        return;
      }
      start = nl + 1;
    }
  }

  end(): unknown {
    if (this.whole) return JSON.parse(this.whole.join(""));
    const last = this.partial;
    if (this.lines === 0) return JSON.parse(last);
    this.take(last);
    if (!this.closed || this.list !== 1 || this.lines < 3) throw new Error("The saved scan's record is cut short.");
    const record = this.record!;
    record[LIST_KEYS[0]] = this.lists[0];
    record[LIST_KEYS[1]] = this.lists[1];
    return record;
  }

  // The head with its actions, once the scanned messages have begun.
  actionsRead(): Record<string, unknown> | null {
    if (this.whole || this.list === 0 || !this.record) return null;
    return { ...this.record, [LIST_KEYS[0]]: this.lists[0] };
  }

  // False when the first line is not recordLines' head.
  private take(line: string): boolean {
    if (this.lines++ === 0) {
      const head = line.endsWith(`,"${LIST_KEYS[0]}":[`) ? /^(\{.*),"actions":\[$/.exec(line) : null;
      const record = head ? (JSON.parse(`${head[1]}}`) as unknown) : null;
      if (!record || typeof record !== "object" || Array.isArray(record)) return false;
      this.record = record as Record<string, unknown>;
      return true;
    }
    if (this.closed) throw new Error("The saved scan's record goes on after its end.");
    if (line === "]}") this.closed = true;
    else if (line === `],"${LIST_KEYS[1]}":[` && this.list === 0) this.list = 1;
    else this.lists[this.list].push(JSON.parse(line.endsWith(",") ? line.slice(0, -1) : line));
    return true;
  }
}

// About 400 kB of text a task, whatever a slice of gzip unpacks to: the
// decisions shrink twentyfold, attachments hardly at all. A megabyte took
// the page for 70 ms on a quiet machine. The core
// writes several gzip members one after another: every slice is pushed as
// not the last, as a member that starts in the last one is read only then,
// and the end is an empty push of its own. The bytes may come in parts.
const TEXT_PER_TASK = 400_000;
class RecordUnpacker {
  readonly reader = new RecordReader();
  private readonly decoder = new TextDecoder();
  private ended = false;
  private out = 0;
  private slice = 16_384;
  private pushed = false;
  // Run after each slice, before the next; what it throws ends the read.
  between: (() => Promise<void>) | null = null;
  private readonly gunzip = new Gunzip((chunk, final) => {
    this.out += chunk.length;
    this.reader.push(this.decoder.decode(chunk, { stream: !final }));
    this.ended ||= final;
  });

  async push(packed: Uint8Array) {
    for (let i = 0; i < packed.length; ) {
      if (this.pushed) await pause();
      this.pushed = true;
      const end = Math.min(packed.length, i + this.slice);
      const before = this.out;
      this.gunzip.push(packed.subarray(i, end), false);
      const ratio = Math.max(1, (this.out - before) / (end - i));
      this.slice = Math.max(16_384, Math.min(1_048_576, Math.floor(TEXT_PER_TASK / ratio)));
      i = end;
      await this.between?.();
    }
  }

  end(): unknown {
    this.gunzip.push(new Uint8Array(0), true);
    if (!this.ended) throw new Error("The saved scan's gzip is cut short.");
    return this.reader.end();
  }
}

async function gunzipRecord(packed: Uint8Array): Promise<unknown> {
  const unpacker = new RecordUnpacker();
  await unpacker.push(packed);
  return unpacker.end();
}

async function parseRecord(text: string): Promise<unknown> {
  const reader = new RecordReader();
  for (let i = 0; i < text.length; i += SLICE_CHARS) {
    if (i > 0) await pause();
    reader.push(text.slice(i, i + SLICE_CHARS));
  }
  return reader.end();
}

const statusOf = (a: CleanAction): ScannedMessage => ({ ...a, classificationStatus: "actionable", scanRoute: "evaluated" });

// What the Inbox Cleaner reads of a saved message; the rest passes as it stands.
const savedMessageShape = record(
  {
    accountId: text,
    seq: finite,
    from: text,
    to: optional(text),
    subject: text,
    body: optional(text),
    unsubscribeLinks: optional(listOf(text)),
    category: optional(text),
    confidence: optional(finite),
    matchedRuleId: optional(nullable(text)),
    ruleAction: optional(nullable(text)),
    ruleLabel: optional(nullable(text)),
    markAsRead: optional(flag),
    shouldUnsubscribe: optional(flag),
  },
  { keepOthers: true },
);

// Each record checked, a slice of records a task.
const CHECK_SLICE = 1_000;
async function checkedList(v: unknown[], path: string): Promise<unknown[]> {
  const out = new Array<unknown>(v.length);
  for (let i = 0; i < v.length; i++) {
    if (i > 0 && i % CHECK_SLICE === 0) await pause();
    out[i] = savedMessageShape(v[i], `${path}[${i}]`);
  }
  return out;
}

// A scan holding a message of another shape is no scan: the plan is made
// again rather than shown in part. `bodies` false leaves the actions
// without theirs (a card counts them, nothing more).
async function asScan(value: unknown, bodies = true): Promise<SavedInboxCleanerScan | null> {
  if (!value || typeof value !== "object") return null;
  const v = value as Partial<Record<keyof SavedInboxCleanerScan, unknown>>;
  if (!Array.isArray(v.actions)) return null;
  let actions: CleanAction[];
  let scannedMessages: ScannedMessage[] | null;
  try {
    actions = (await checkedList(v.actions, "actions")) as CleanAction[];
    scannedMessages = Array.isArray(v.scannedMessages) ? ((await checkedList(v.scannedMessages, "scannedMessages")) as ScannedMessage[]) : null;
  } catch (e) {
    if (!(e instanceof ShapeError)) throw e;
    reportStoredValue("the saved Inbox Cleaner scan", e.message);
    return null;
  }
  // An older record kept only its actions.
  const scanned = scannedMessages ?? actions.map(statusOf);
  return { actions: bodies ? await withBodiesRestored(actions, scanned) : actions, scannedMessages: scanned, ...headOf(v) };
}

function headOf(v: Record<string, unknown>): Pick<SavedInboxCleanerScan, "days" | "scannedAt"> {
  return {
    days: typeof v.days === "number" ? v.days : 1,
    scannedAt: typeof v.scannedAt === "string" ? v.scannedAt : new Date(0).toISOString(),
  };
}

// What the last-scan card counts.
export interface LastScanFigures {
  actions: number;
  mailActions: number;
  unsubscribes: number;
}

// A card read from the core's figures has no actions of its own yet.
const figuresOf = new WeakMap<SavedInboxCleanerScan, LastScanFigures>();
export function lastScanFigures(scan: SavedInboxCleanerScan): LastScanFigures {
  return (
    figuresOf.get(scan) ?? {
      actions: scan.actions.length,
      mailActions: scan.actions.filter((a) => a.ruleAction !== null || (a.markAsRead && a.isRead === false)).length,
      // One for each list, as the apply visits each list's page once.
      unsubscribes: splitForApply(scan.actions, new Set()).unsubscribes.length,
    }
  );
}

// The payload of the envelope as the core writes it, read without parsing
// megabytes of JSON; null for any other text.
const ENVELOPE_HEAD = '{"encoding":"gzip","payload":"';
function corePayload(text: string): string | null {
  if (!text.startsWith(ENVELOPE_HEAD) || !text.endsWith('"}')) return null;
  const payload = text.slice(ENVELOPE_HEAD.length, -2);
  return payload.includes('"') || payload.includes("\\") ? null : payload;
}

// Either envelope or the plain record; anything unreadable is no scan.
export async function decodeSavedScan(text: string | null): Promise<SavedInboxCleanerScan | null> {
  if (!text) return null;
  try {
    const payload = corePayload(text);
    if (payload !== null) {
      const packed = await fromBase64(payload);
      return packed ? await asScan(await gunzipRecord(packed)) : null;
    }
    const outer = JSON.parse(text);
    if (outer && typeof outer === "object" && typeof outer.encoding === "string" && typeof outer.payload === "string") {
      if (outer.encoding === "raw") return await asScan(await parseRecord(outer.payload));
      if (outer.encoding === "gzip") {
        const packed = await fromBase64(outer.payload);
        if (!packed) return null;
        return await asScan(await gunzipRecord(packed));
      }
      return null;
    }
    return await asScan(outer);
  } catch {
    return null;
  }
}

const SAVED_SCAN_COMMAND = "inbox_cleaner_saved_scan";

// The core's answer to a read, checked against its shape. A long text
// comes a piece at a time: the first with the whole `size` and the `readId`
// the rest is asked for by.
// `card`, where the core could read it, holds the record's head and the
// card's counts of its actions.
interface CoreCard extends LastScanFigures {
  head: Record<string, unknown>;
}
interface FirstPiece {
  text: string;
  size?: number;
  readId?: number;
  card?: CoreCard;
}
type StoredScan = { state: "absent" } | ({ state: "stored" } & FirstPiece) | { state: "damaged"; setAside: string };
const isCount = (v: unknown): v is number => Number.isInteger(v) && (v as number) >= 0;
function asCoreCard(v: unknown): CoreCard | null {
  if (!v || typeof v !== "object") return null;
  const c = v as Record<string, unknown>;
  if (!c.head || typeof c.head !== "object" || Array.isArray(c.head) || !isCount(c.actions) || !isCount(c.mailActions) || !isCount(c.unsubscribes)) return null;
  return { head: c.head as Record<string, unknown>, actions: c.actions, mailActions: c.mailActions, unsubscribes: c.unsubscribes };
}
function asStoredScan(v: unknown): StoredScan | null {
  if (!v || typeof v !== "object") return null;
  const r = v as Record<string, unknown>;
  if (r.state === "absent") return { state: "absent" };
  if (r.state === "stored" && typeof r.text === "string") {
    if (r.size === undefined) return { state: "stored", text: r.text };
    if (!Number.isInteger(r.size) || !Number.isInteger(r.readId)) return null;
    const card = r.card === undefined ? null : asCoreCard(r.card);
    if (r.card !== undefined && !card) return null;
    return { state: "stored", text: r.text, size: r.size as number, readId: r.readId as number, ...(card ? { card } : {}) };
  }
  if (r.state === "damaged" && typeof r.setAside === "string") return { state: "damaged", setAside: r.setAside };
  return null;
}

// A piece the channel failed to bring, told apart from text that does not
// read.
class PieceFailure {
  constructor(readonly reason: unknown) {}
}

// The pieces of a long text in order, the next asked for while the page
// works on the one before.
async function* piecesOf(first: FirstPiece): AsyncGenerator<string> {
  let have = first.text.length;
  const ask = async () => {
    const piece = (await callCore(SAVED_SCAN_COMMAND, { op: "read_piece", readId: first.readId, from: have })) as { text?: unknown } | null;
    if (typeof piece?.text !== "string" || piece.text === "") throw new Error("The core's piece of the saved scan has an unknown shape.");
    return piece.text;
  };
  const more = () => (first.size !== undefined && have < first.size ? ask().catch((e) => Promise.reject(new PieceFailure(e))) : null);
  let next = more();
  // Not left unhandled while the page works on the piece before.
  next?.catch(() => undefined);
  yield first.text;
  while (next) {
    const text = await next;
    have += text.length;
    next = more();
    next?.catch(() => undefined);
    yield text;
  }
}

// The Base64 of the core's envelope unpacked as it comes; the envelope's
// closing `"}` is kept back until the end.
class PayloadReader {
  readonly unpacker = new RecordUnpacker();
  private pending = "";

  async push(text: string): Promise<boolean> {
    this.pending += text;
    const quads = Math.max(0, Math.floor((this.pending.length - 2) / 4) * 4);
    const bytes = base64ToBytes(this.pending.slice(0, quads));
    if (!bytes) return false;
    this.pending = this.pending.slice(quads);
    // A megabyte's Base64 and a slice of gzip are each about a task's worth.
    await pause();
    await this.unpacker.push(bytes);
    return true;
  }

  async end(): Promise<SavedInboxCleanerScan | null> {
    if (!this.pending.endsWith('"}')) return null;
    const bytes = base64ToBytes(this.pending.slice(0, -2));
    if (!bytes) return null;
    await this.unpacker.push(bytes);
    return asScan(this.unpacker.end());
  }
}

// A scan shown before it was all read (its head and actions, as much as the
// last-scan card needs), and the whole scan it becomes.
const rests = new WeakMap<SavedInboxCleanerScan, Promise<SavedInboxCleanerScan | null>>();
export const wholeScan = (scan: SavedInboxCleanerScan): Promise<SavedInboxCleanerScan | null> => rests.get(scan) ?? Promise.resolve(scan);

// The core's envelope read piece by piece as the pieces arrive, `shown`
// given the card at once from the core's figures, else the scan's head and
// actions as soon as they are in; text of another shape is read whole.
async function readStored(first: FirstPiece, shown: (card: SavedInboxCleanerScan) => void): Promise<SavedInboxCleanerScan | null> {
  const pieces = piecesOf(first);
  if (!first.text.startsWith(ENVELOPE_HEAD) || first.size === undefined) {
    const all: string[] = [];
    for await (const text of pieces) all.push(text);
    return decodeSavedScan(all.join(""));
  }
  const payload = new PayloadReader();
  let whole: SavedInboxCleanerScan | null = null;
  let settle: (scan: SavedInboxCleanerScan | null) => void = () => {};
  const showCard = (card: SavedInboxCleanerScan) => {
    rests.set(card, new Promise((resolve) => (settle = resolve)));
    shown(card);
  };
  if (first.card) {
    const card: SavedInboxCleanerScan = { actions: [], scannedMessages: [], ...headOf(first.card.head) };
    const { head: _head, ...figures } = first.card;
    figuresOf.set(card, figures);
    showCard(card);
    // The card is drawn before the unpacking takes the page.
    await pause();
  }
  // Else the card as soon as the plan's actions are in, before any more is unpacked.
  payload.unpacker.between = first.card ? null : async () => {
    const actions = payload.unpacker.reader.actionsRead();
    if (!actions) return;
    payload.unpacker.between = null;
    const card = await asScan({ ...actions, [LIST_KEYS[1]]: [] }, false);
    if (!card) throw new Error("The saved scan's actions are not a plan's.");
    showCard(card);
  };
  try {
    for (let head = true; ; head = false) {
      const next = await pieces.next();
      if (next.done) break;
      if (!(await payload.push(head ? next.value.slice(ENVELOPE_HEAD.length) : next.value))) return null;
    }
    whole = await payload.end();
    return whole;
  } catch (e) {
    if (e instanceof PieceFailure) throw e.reason;
    return null;
  } finally {
    settle(whole);
  }
}

// The saved scan, or none when there is none, it cannot be read, or it was
// damaged (the core has set the file aside). A scan an older version left
// in local storage is still offered until the next save replaces it.
// `show`, where given, gets the scan as soon as the last-scan card can be
// drawn from it (see wholeScan) and then the whole scan or none, unless a
// save or removal is asked for meanwhile.
export async function loadSavedScan(show?: (scan: SavedInboxCleanerScan | null) => void): Promise<SavedInboxCleanerScan | null> {
  const generation = saveGeneration;
  const current = (scan: SavedInboxCleanerScan | null) => {
    if (generation === saveGeneration) show?.(scan);
    return scan;
  };
  let stored: StoredScan | null;
  try {
    stored = asStoredScan(await callCore(SAVED_SCAN_COMMAND, { op: "read", inPieces: true, card: true }));
    if (stored?.state === "damaged") console.warn("The saved Inbox Cleaner scan was damaged and set aside:", stored.setAside);
    if (stored?.state === "stored") return current(await readStored(stored, current));
  } catch (e) {
    console.warn("Could not read the saved Inbox Cleaner scan:", errorText(e));
    return current(null);
  }
  return current(await decodeSavedScan(readStoredText(INBOX_CLEANER_SCAN_KEY)));
}

// The core's answer to a save: written, or the scanned messages whose bodies
// it did not keep from the fetch (a later fetch replaced them, or the
// program started again since), to be sent with the record.
function missingOf(v: unknown): number[] | null {
  if (v === null) return null;
  const r = v as Record<string, unknown> | undefined;
  if (r?.state === "missing" && Array.isArray(r.missing) && r.missing.every((i) => Number.isInteger(i) && i >= 0)) return r.missing as number[];
  throw new Error("The core's answer to the save has an unknown shape.");
}

// Order between saves and removals is kept by the core (the last request
// wins); a failed write removes the file so an older scan cannot pose as
// the last one, unless a newer save or removal was asked for meanwhile.
async function storeScan(whole: SavedInboxCleanerScan, generation: number) {
  removeStored(INBOX_CLEANER_SCAN_KEY);
  // The lists as they are now: the plan may change while the save runs.
  const scan = { ...whole, actions: whole.actions.slice(), scannedMessages: whole.scannedMessages.slice() };
  try {
    // The bodies the core did not keep go with the record the second time;
    // a third time every body does, and the core has nothing left to miss.
    let inline: ReadonlySet<number> | null = new Set();
    for (let round = 0; round < 3; round++) {
      const request = await saveRequestOf(scan, inline);
      if (generation !== saveGeneration) return;
      const missing = missingOf(await callCore(SAVED_SCAN_COMMAND, { op: "save", ...request }));
      if (missing === null) return;
      inline = round === 0 ? new Set(missing) : null;
    }
    throw new Error("The core kept asking for the scan's bodies.");
  } catch (e) {
    console.warn("Could not save the Inbox Cleaner scan:", errorText(e));
    if (generation === saveGeneration) await removeStoredScan();
  }
}

async function removeStoredScan() {
  removeStored(INBOX_CLEANER_SCAN_KEY);
  try {
    await callCore(SAVED_SCAN_COMMAND, { op: "remove" });
  } catch (e) {
    console.warn("Could not remove the saved Inbox Cleaner scan:", errorText(e));
  }
}

// The plain record another screen builds from its own scan, kept as the
// Inbox Cleaner's saved scan.
export async function saveScanRecord(scan: SavedInboxCleanerScan) {
  await storeScan(scan, ++saveGeneration);
}

const groupableOf = (scanned: readonly ScannedMessage[]) => scanned.filter((m) => m.unsubscribeLinks.length > 0 && m.scanRoute !== "blocked");

function stillOffered(candidates: SubscriptionCandidate[], protection: ProtectionEntry[], unsubscribedSenders: ReadonlySet<string>) {
  return candidates.filter(
    (c) => !candidateLeft(c, unsubscribedSenders) && !isProtected(c.email, protection) && !(c.domain && isProtected(c.domain, protection)),
  );
}

// How a found subscription is sorted at first: one whose mail the user kept
// as it is stays kept until the user moves it, on every screen that sorts.
export const subscriptionChoice = (c: SubscriptionCandidate): "keep" | "unsubscribe" => ((c.messages ?? []).some(isKept) ? "keep" : "unsubscribe");

export function subscriptionsViewOf(
  scanned: readonly ScannedMessage[],
  accountEmails: string[],
  protection: ProtectionEntry[],
  unsubscribedSenders: ReadonlySet<string>,
): SubscriptionCandidate[] {
  return stillOffered(groupSubscriptionCandidates(groupableOf(scanned), accountEmails), protection, unsubscribedSenders);
}

// subscriptionsViewOf a slice of messages a task, the first in a task of its own.
export async function subscriptionsViewInTasks(
  scanned: readonly ScannedMessage[],
  accountEmails: string[],
  protection: ProtectionEntry[],
  unsubscribedSenders: ReadonlySet<string>,
): Promise<SubscriptionCandidate[]> {
  const candidates = await groupSubscriptionCandidatesInTasks(groupableOf(scanned), accountEmails);
  return stillOffered(candidates, protection, unsubscribedSenders);
}

export interface SaveContext {
  accountEmails: string[];
  protection: ProtectionEntry[];
  unsubscribedSenders: ReadonlySet<string>;
  // When the plan's scan began, for a plan saved again: outcomes recorded
  // since then settle its entries. Now when not given.
  scannedAtMs?: number;
}

// A save finishes later than the call; a removal or a newer save made
// meanwhile wins over an older write.
let saveGeneration = 0;
// The subscriptions views are made one after another in the order of their
// saves, so they are written as saves one after the other write them (a
// removal leaves the view as it is), and the saves answer in that order.
let viewsBefore: Promise<unknown> = Promise.resolve();

export async function saveInboxCleanerScan(actions: CleanAction[], scannedMessages: ScannedMessage[], days: number, ctx: SaveContext) {
  const mine = ++saveGeneration;
  if (scannedMessages.length === 0) {
    void removeStoredScan();
    return null;
  }
  const at = ctx.scannedAtMs !== undefined && Number.isFinite(ctx.scannedAtMs) ? ctx.scannedAtMs : Date.now();
  const scan: SavedInboxCleanerScan = { actions, scannedMessages, days, scannedAt: new Date(at).toISOString() };
  // The screen draws the plan first: begun in the same task, the save's
  // first steps held the preview of a large scan back by a few hundred
  // milliseconds. A removal or newer save asked for meanwhile wins.
  await pause();
  if (mine !== saveGeneration) return null;
  void storeScan(scan, mine);
  // In tasks of its own beside the save's: both at once held the page for
  // a tenth of a second.
  const before = viewsBefore;
  const view = (async () => {
    await before;
    const candidates = await subscriptionsViewInTasks(scannedMessages, ctx.accountEmails, ctx.protection, ctx.unsubscribedSenders);
    if (candidates.length === 0) return;
    const record: SavedSubscriptionScan = {
      scanResults: candidates,
      assignments: candidates.map((c) => [c.email, subscriptionChoice(c)]),
      scanDays: days,
      scannedAt: scan.scannedAt,
    };
    writeStoredJson(SUBSCRIPTIONS_SCAN_KEY, record);
  })();
  viewsBefore = view.catch(() => undefined);
  await view;
  // A newer save or a removal asked for meanwhile: this scan is no longer the saved one.
  return mine === saveGeneration ? scan : null;
}

export function removeSavedScan() {
  saveGeneration += 1;
  void removeStoredScan();
}
