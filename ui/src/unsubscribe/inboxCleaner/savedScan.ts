// The saved Inbox Cleaner scan (gzip-compressed where the web view can),
// kept by the core in one file of the data folder: a scan of thousands of
// messages with their bodies does not fit in local storage. The
// subscriptions view written beside it is small and stays there.
import { base64ToBytes } from "../../triage/parsing/bytes";
import { callCore } from "../../shared/core";
import { errorText } from "../../shared/commandErrors";
import { readStoredText, removeStored, reportStoredValue, writeStoredJson } from "../../shared/storage/localJson";
import { finite, flag, listOf, nullable, oneOf, optional, record, ShapeError, text, type Guard } from "../../shared/storage/shape";
import type { ProtectionEntry } from "../../triage/rules/rules";
import { groupSubscriptionCandidates, type SubscriptionCandidate } from "../subscriptionIdentity/grouping";
import { isProtected, type ScannedMessage } from "../inboxScan/scannedMessage";
import type { CleanAction } from "./engine";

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

const hasStreams = () => typeof CompressionStream === "function" && typeof DecompressionStream === "function";

async function pipeThrough(bytes: Uint8Array, stream: CompressionStream | DecompressionStream): Promise<Uint8Array> {
  const writer = stream.writable.getWriter();
  void writer.write(bytes as Uint8Array<ArrayBuffer>).catch(() => {});
  void writer.close().catch(() => {});
  return new Uint8Array(await new Response(stream.readable).arrayBuffer());
}

// Base64 in slices: one huge binary string for btoa costs more than the
// compression itself, and building the text four characters at a time
// took seconds for a scan of thousands of messages. A slice is a multiple
// of three bytes, so the pieces join without padding between them.
const SLICE = 3 * 16_384;
function toBase64(bytes: Uint8Array): string {
  const native = (bytes as Uint8Array & { toBase64?: () => string }).toBase64;
  if (typeof native === "function") return native.call(bytes);
  const parts: string[] = [];
  for (let i = 0; i < bytes.length; i += SLICE) {
    const slice = bytes.subarray(i, Math.min(bytes.length, i + SLICE));
    let binary = "";
    for (let j = 0; j < slice.length; j += 4096) binary += String.fromCharCode.apply(null, slice.subarray(j, j + 4096) as unknown as number[]);
    parts.push(btoa(binary));
  }
  return parts.join("");
}

export async function encodeSavedScan(scan: SavedInboxCleanerScan): Promise<string> {
  const json = JSON.stringify(scan);
  if (hasStreams()) {
    try {
      const packed = await pipeThrough(new TextEncoder().encode(json), new CompressionStream("gzip"));
      return JSON.stringify({ encoding: "gzip", payload: toBase64(packed) });
    } catch {
      // fall through to the plain envelope
    }
  }
  return JSON.stringify({ encoding: "raw", payload: json });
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

// A scan holding a message of another shape is no scan: the plan is made
// again rather than shown in part.
function asScan(value: unknown): SavedInboxCleanerScan | null {
  if (!value || typeof value !== "object") return null;
  const v = value as Partial<Record<keyof SavedInboxCleanerScan, unknown>>;
  if (!Array.isArray(v.actions)) return null;
  let actions: CleanAction[];
  let scannedMessages: ScannedMessage[] | null;
  try {
    actions = listOf(savedMessageShape)(v.actions, "actions") as unknown as CleanAction[];
    scannedMessages = Array.isArray(v.scannedMessages)
      ? (listOf(savedMessageShape)(v.scannedMessages, "scannedMessages") as unknown as ScannedMessage[])
      : null;
  } catch (e) {
    if (!(e instanceof ShapeError)) throw e;
    reportStoredValue("the saved Inbox Cleaner scan", e.message);
    return null;
  }
  return {
    actions,
    // An older record kept only its actions.
    scannedMessages: scannedMessages ?? actions.map(statusOf),
    days: typeof v.days === "number" ? v.days : 1,
    scannedAt: typeof v.scannedAt === "string" ? v.scannedAt : new Date(0).toISOString(),
  };
}

// Either envelope or the plain record; anything unreadable is no scan.
export async function decodeSavedScan(text: string | null): Promise<SavedInboxCleanerScan | null> {
  if (!text) return null;
  try {
    const outer = JSON.parse(text);
    if (outer && typeof outer === "object" && typeof outer.encoding === "string" && typeof outer.payload === "string") {
      if (outer.encoding === "raw") return asScan(JSON.parse(outer.payload));
      if (outer.encoding === "gzip" && hasStreams()) {
        const packed = base64ToBytes(outer.payload);
        if (!packed) return null;
        const bytes = await pipeThrough(packed, new DecompressionStream("gzip"));
        return asScan(JSON.parse(new TextDecoder().decode(bytes)));
      }
      return null;
    }
    return asScan(outer);
  } catch {
    return null;
  }
}

const SAVED_SCAN_COMMAND = "inbox_cleaner_saved_scan";

// The core's answer to a read, checked against its shape.
type StoredScan = { state: "absent" } | { state: "stored"; text: string } | { state: "damaged"; setAside: string };
function asStoredScan(v: unknown): StoredScan | null {
  if (!v || typeof v !== "object") return null;
  const r = v as Record<string, unknown>;
  if (r.state === "absent") return { state: "absent" };
  if (r.state === "stored" && typeof r.text === "string") return { state: "stored", text: r.text };
  if (r.state === "damaged" && typeof r.setAside === "string") return { state: "damaged", setAside: r.setAside };
  return null;
}

// The saved scan, or none when there is none, it cannot be read, or it was
// damaged (the core has set the file aside). A scan an older version left
// in local storage is still offered until the next save replaces it.
export async function loadSavedScan(): Promise<SavedInboxCleanerScan | null> {
  let stored: StoredScan | null = null;
  try {
    stored = asStoredScan(await callCore(SAVED_SCAN_COMMAND, { op: "read" }));
  } catch (e) {
    console.warn("Could not read the saved Inbox Cleaner scan:", errorText(e));
    return null;
  }
  if (stored?.state === "stored") return decodeSavedScan(stored.text);
  if (stored?.state === "damaged") console.warn("The saved Inbox Cleaner scan was damaged and set aside:", stored.setAside);
  return decodeSavedScan(readStoredText(INBOX_CLEANER_SCAN_KEY));
}

// Order between saves and removals is kept by the core (the last request
// wins); a failed write removes the file so an older scan cannot pose as
// the last one, unless a newer save or removal was asked for meanwhile.
async function storeScanText(text: string, generation: number) {
  removeStored(INBOX_CLEANER_SCAN_KEY);
  try {
    await callCore(SAVED_SCAN_COMMAND, { op: "save", text });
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
  const mine = ++saveGeneration;
  const text = await encodeSavedScan(scan);
  if (mine === saveGeneration) await storeScanText(text, mine);
}

export function subscriptionsViewOf(
  scanned: readonly ScannedMessage[],
  accountEmails: string[],
  protection: ProtectionEntry[],
  unsubscribedSenders: ReadonlySet<string>,
): SubscriptionCandidate[] {
  const groupable = scanned.filter((m) => m.unsubscribeLinks.length > 0 && m.scanRoute !== "blocked");
  return groupSubscriptionCandidates(groupable, accountEmails).filter(
    (c) => !unsubscribedSenders.has(c.email) && !isProtected(c.email, protection) && !(c.domain && isProtected(c.domain, protection)),
  );
}

export interface SaveContext {
  accountEmails: string[];
  protection: ProtectionEntry[];
  unsubscribedSenders: ReadonlySet<string>;
}

// Compression finishes later than the call; a removal or a newer save made
// meanwhile wins over an older write.
let saveGeneration = 0;

export async function saveInboxCleanerScan(actions: CleanAction[], scannedMessages: ScannedMessage[], days: number, ctx: SaveContext) {
  const mine = ++saveGeneration;
  if (scannedMessages.length === 0) {
    void removeStoredScan();
    return null;
  }
  const scan: SavedInboxCleanerScan = { actions, scannedMessages, days, scannedAt: new Date().toISOString() };
  const text = await encodeSavedScan(scan);
  if (mine !== saveGeneration) return null;
  void storeScanText(text, mine);
  const candidates = subscriptionsViewOf(scannedMessages, ctx.accountEmails, ctx.protection, ctx.unsubscribedSenders);
  if (candidates.length > 0) {
    const view: SavedSubscriptionScan = {
      scanResults: candidates,
      assignments: candidates.map((c) => [c.email, "unsubscribe"]),
      scanDays: days,
      scannedAt: scan.scannedAt,
    };
    writeStoredJson(SUBSCRIPTIONS_SCAN_KEY, view);
  }
  return scan;
}

export function removeSavedScan() {
  saveGeneration += 1;
  void removeStoredScan();
}
