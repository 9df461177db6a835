// @vitest-environment jsdom
import { gunzipSync, strFromU8 } from "fflate";
import { afterEach, expect, it, vi } from "vitest";
import { installFakeChannel } from "../../testing/fakeChannel";
import { fakeSavedScanCommand } from "../../testing/fakeSavedScan";
import type { ScannedMessage } from "../inboxScan/scannedMessage";
import {
  INBOX_CLEANER_SCAN_KEY,
  SUBSCRIPTIONS_SCAN_KEY,
  decodeSavedScan,
  encodeSavedScan,
  lastScanFigures,
  loadSavedScan,
  removeSavedScan,
  saveInboxCleanerScan,
  saveRequestOf,
  wholeScan,
  type SavedInboxCleanerScan,
} from "./savedScan";

const message = { accountId: "a", seq: 1, from: "News <news@paper.example>", subject: "Issue", unsubscribeLinks: [] } as unknown as ScannedMessage;
const saveCtx = { accountEmails: [], protection: [], unsubscribedSenders: new Set<string>() };
const settle = () => new Promise((r) => setTimeout(r, 0));

afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  localStorage.clear();
});

it("keeps the scan in the core, not in local storage, and reads it back", async () => {
  const store = fakeSavedScanCommand();
  const fake = installFakeChannel({ inbox_cleaner_saved_scan: store.command });
  await saveInboxCleanerScan([], [message], 7, saveCtx);
  await vi.waitFor(() => expect(store.text).not.toBeNull());
  expect(localStorage.getItem(INBOX_CLEANER_SCAN_KEY)).toBeNull();
  expect(JSON.parse(store.text!).encoding).toBe("gzip");
  expect((await loadSavedScan())?.days).toBe(7);
  removeSavedScan();
  await settle();
  expect(store.text).toBeNull();
  expect(fake.callsOf("inbox_cleaner_saved_scan").map((c) => c.op)).toEqual(["save", "read", "remove"]);
});

it("a save the core refuses removes the older scan, so it cannot pose as the last one", async () => {
  const store = fakeSavedScanCommand();
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  installFakeChannel({
    inbox_cleaner_saved_scan: (args: Record<string, unknown>) => {
      if (args.op === "save" && store.text !== null) throw "Could not save the scan: No space left on device";
      return store.command(args);
    },
  });
  await saveInboxCleanerScan([], [message], 7, saveCtx);
  await vi.waitFor(() => expect(store.text).not.toBeNull());
  const kept = await saveInboxCleanerScan([], [message], 30, saveCtx);
  expect(kept?.days).toBe(30);
  await vi.waitFor(() => expect(store.text).toBeNull());
  expect(await loadSavedScan()).toBeNull();
});

it("a removal asked for before the save begins wins, and so does a newer save", async () => {
  const store = fakeSavedScanCommand();
  const fake = installFakeChannel({ inbox_cleaner_saved_scan: store.command });
  const dropped = saveInboxCleanerScan([], [message], 7, saveCtx);
  removeSavedScan();
  expect(await dropped).toBeNull();
  const older = saveInboxCleanerScan([], [message], 7, saveCtx);
  const newer = saveInboxCleanerScan([], [message], 30, saveCtx);
  expect(await older).toBeNull();
  expect((await newer)?.days).toBe(30);
  await vi.waitFor(() => expect(store.text).not.toBeNull());
  expect((await loadSavedScan())?.days).toBe(30);
  expect(fake.callsOf("inbox_cleaner_saved_scan").map((c) => c.op)).toEqual(["remove", "save", "read"]);
});

it.each<[string, unknown]>([
  ["nothing saved", { state: "absent" }],
  ["a damaged file the core set aside", { state: "damaged", setAside: "/data/inbox_cleaner_scan.json.bad-1" }],
  ["an answer of the wrong shape", { state: "stored", text: 5 }],
  ["a failed read", () => Promise.reject("Could not read the saved scan: Input/output error")],
  ["a card of the wrong shape", { state: "stored", text: "{", size: 2_000_000, readId: 1, card: { head: {}, actions: -1, mailActions: 0, unsubscribes: 0 } }],
])("%s counts as no saved scan", async (_name, answer) => {
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  installFakeChannel({ inbox_cleaner_saved_scan: answer });
  expect(await loadSavedScan()).toBeNull();
});

const unpacked = (record: string) => strFromU8(gunzipSync(Uint8Array.from(atob(record), (c) => c.charCodeAt(0))));

it.each<[string, number[], [number, number, number][]]>([
  // [kept by the core, then the fills, the inline bodies and the actions
  // sent as their scanned message of each request]
  ["the core kept every body: none is sent", [0, 1, 2], [[3, 0, 1]]],
  ["a later fetch replaced one: only that one is sent", [0, 2], [[3, 0, 1], [2, 1, 1]]],
  ["the program started again since the fetch: every body is sent", [], [[3, 0, 1], [0, 3, 1]]],
])("%s", async (_name, kept, requests) => {
  const store = fakeSavedScanCommand();
  installFakeChannel({ inbox_cleaner_saved_scan: store.command });
  // Bodies with line breaks, quotes and characters beyond the BMP, as mail has.
  const scanned = [0, 1, 2].map(
    (i) =>
      ({
        ...message,
        seq: i,
        uid: 10 + i,
        uidValidity: 9,
        body: `--b\r\n"part" ${i} \u{1F4EC}\r\n${"x".repeat(900)}`,
        debugTrace: { steps: [{ label: "Classification", detail: `category="newsletter" ${i}` }] },
        classificationStatus: "actionable",
        scanRoute: "evaluated",
      }) as ScannedMessage,
  );
  for (const i of kept) store.kept.set(`a:uid:9:${10 + i}`, scanned[i].body);
  // The second action was changed after the plan: it is sent as it is.
  const actions = [scanned[1], { ...scanned[2], shouldUnsubscribe: true }].map(({ classificationStatus: _s, scanRoute: _r, ...a }) => a);
  await saveInboxCleanerScan(actions, scanned, 7, saveCtx);
  await vi.waitFor(() => expect(store.text).not.toBeNull());
  expect(store.saves.map((r) => [r.fills.length, scanned.filter((m) => unpacked(r.record).includes(JSON.stringify(m.body))).length, r.refs.length])).toEqual(requests);
  const back = await loadSavedScan();
  expect(back?.scannedMessages).toEqual(scanned);
  expect(back?.actions).toEqual(actions);
});

it("a small scan an older version kept in local storage is still offered", async () => {
  installFakeChannel({ inbox_cleaner_saved_scan: { state: "absent" } });
  localStorage.setItem(INBOX_CLEANER_SCAN_KEY, await encodeSavedScan({ actions: [], scannedMessages: [message], days: 60, scannedAt: "2026-01-01T00:00:00.000Z" }));
  expect((await loadSavedScan())?.days).toBe(60);
});

it("writes each body once and gives every action its record's body back", async () => {
  const body = `--b\r\nContent-Type: text/plain\r\n\r\n${"weekly news ".repeat(500)}\r\n--b--`;
  const record = (seq: number, text: string) => ({ ...message, seq, uid: seq, uidValidity: 9, body: text }) as ScannedMessage;
  const scanned = [record(1, body), record(2, `${body} second`), record(3, "kept only as a record")];
  // The third action was edited after the scan: its own body is kept.
  const actions = [scanned[0], scanned[1], { ...scanned[2], body: "an action's own body" }].map(({ classificationStatus: _s, scanRoute: _r, ...a }) => a);
  const text = await encodeSavedScan({ actions, scannedMessages: scanned, days: 7, scannedAt: "2026-01-01T00:00:00.000Z" });
  const packed = Uint8Array.from(atob(JSON.parse(text).payload), (c) => c.charCodeAt(0));
  const payload = await new Response(new Response(packed).body!.pipeThrough(new DecompressionStream("gzip"))).text();
  // Two records with the long body, and no action repeating it.
  expect(payload.split(JSON.stringify(body).slice(1, -1)).length - 1).toBe(2);
  const back = await decodeSavedScan(text);
  expect(back?.actions.map((a) => a.body)).toEqual([body, `${body} second`, "an action's own body"]);
  expect(back?.scannedMessages.map((m) => m.body)).toEqual(scanned.map((m) => m.body));
});

it("an older record with a body in every action reads as it was written", async () => {
  const scanned = [{ ...message, uid: 4, uidValidity: 9, body: "old body" }] as ScannedMessage[];
  const old = JSON.stringify({ actions: [{ ...scanned[0] }], scannedMessages: scanned, days: 30, scannedAt: "2025-06-01T00:00:00.000Z" });
  expect((await decodeSavedScan(old))?.actions[0].body).toBe("old body");
});

// Bodies of random Base64, as attachments are: they hardly compress, so the
// envelope spans many slices of every step.
const randomText = (n: number) => {
  const bytes = new Uint8Array(n);
  for (let i = 0; i < n; i += 65536) crypto.getRandomValues(bytes.subarray(i, Math.min(n, i + 65536)));
  let s = "";
  for (let i = 0; i < n; i += 4096) s += String.fromCharCode(...bytes.subarray(i, i + 4096));
  return btoa(s);
};
// Taken before a case hides it from the page.
const NativeCompressionStream = CompressionStream;
const gzipEnvelope = async (record: unknown) => {
  const packed = new Uint8Array(await new Response(new Response(JSON.stringify(record)).body!.pipeThrough(new NativeCompressionStream("gzip"))).arrayBuffer());
  let binary = "";
  for (let i = 0; i < packed.length; i += 4096) binary += String.fromCharCode(...packed.subarray(i, i + 4096));
  return JSON.stringify({ encoding: "gzip", payload: btoa(binary) });
};

it.each([
  ["packed by the web view's compressor", true],
  ["packed by the script's own, where the web view has none", false],
])("a scan of many megabytes %s reads back whole, and so do the envelopes older versions wrote", async (_name, native) => {
  if (!native) vi.stubGlobal("CompressionStream", undefined);
  const scanned = Array.from({ length: 40 }, (_, i) => ({ ...message, seq: i, uid: i, uidValidity: 9, subject: `Line\nbreak ${i}`, body: randomText(120_000) }) as ScannedMessage);
  const actions = scanned.filter((_, i) => i % 3 === 0).map(({ classificationStatus: _s, scanRoute: _r, ...a }) => a);
  const scan = { actions, scannedMessages: scanned, days: 30, scannedAt: "2026-02-01T00:00:00.000Z" };
  const text = await encodeSavedScan(scan);
  const packed = Uint8Array.from(atob(JSON.parse(text).payload), (c) => c.charCodeAt(0));
  const payload = await new Response(new Response(packed).body!.pipeThrough(new DecompressionStream("gzip"))).text();
  // Any reader of the JSON takes the text whole.
  expect(JSON.parse(payload).scannedMessages).toHaveLength(40);
  for (const [name, envelope] of [
    ["this version's", text],
    ["an older gzip envelope", await gzipEnvelope(scan)],
    ["an older raw envelope", JSON.stringify({ encoding: "raw", payload: JSON.stringify(scan) })],
    ["an older plain record", JSON.stringify(scan)],
  ]) {
    const back = await decodeSavedScan(envelope);
    expect(back, name).toEqual(scan);
  }
  // A damaged payload is no scan.
  const cut = JSON.stringify({ encoding: "gzip", payload: JSON.parse(text).payload.slice(0, -4000) });
  expect(await decodeSavedScan(cut)).toBeNull();
});

it("a plan packed a line a task, as on a machine too busy for more, reads back as one packed at once", async () => {
  const scanned = Array.from({ length: 30 }, (_, i) => ({ ...message, seq: i, uid: i, uidValidity: 9, body: randomText(500) }) as ScannedMessage);
  const scan = { actions: scanned.slice(0, 10), scannedMessages: scanned, days: 7, scannedAt: "2026-02-01T00:00:00.000Z" };
  const post = vi.spyOn(window, "postMessage");
  const quick = await encodeSavedScan(scan);
  const tasks = post.mock.calls.length;
  // Every look at the clock finds a slice's time gone.
  let now = 0;
  vi.spyOn(performance, "now").mockImplementation(() => (now += 50));
  const slow = await encodeSavedScan(scan);
  expect(post.mock.calls.length - tasks).toBeGreaterThan(tasks + 30);
  expect(await decodeSavedScan(slow)).toEqual(await decodeSavedScan(quick));
  expect(await decodeSavedScan(slow)).toEqual(scan);
});

it.each([
  ["shows the whole scan after it", false],
  ["shows nothing more once the scan is dismissed meanwhile", true],
])("a long saved scan offers its card once the plan's actions are read, before the rest arrives, and %s", async (_name, dismiss) => {
  const store = fakeSavedScanCommand();
  const shown: (SavedInboxCleanerScan | null)[] = [];
  let release = () => {};
  const held = new Promise<void>((resolve) => (release = resolve));
  // Every piece after the card waits until the case lets it through.
  installFakeChannel({
    inbox_cleaner_saved_scan: async (args: Record<string, unknown>) => {
      if (args.op === "read_piece" && shown.length > 0) await held;
      return store.command(args);
    },
  });
  const scanned = Array.from(
    { length: 20 },
    (_, i) => ({ ...message, seq: i, uid: i, uidValidity: 9, body: randomText(3000), classificationStatus: "actionable", scanRoute: "evaluated" }) as ScannedMessage,
  );
  const actions = scanned.slice(0, 5).map(({ classificationStatus: _s, scanRoute: _r, ...a }) => ({ ...a, shouldUnsubscribe: true }));
  await saveInboxCleanerScan(actions, scanned, 7, saveCtx);
  await vi.waitFor(() => expect(store.text).not.toBeNull());
  const loading = loadSavedScan((scan) => shown.push(scan));
  await vi.waitFor(() => expect(shown).toHaveLength(1));
  const card = shown[0]!;
  expect([card.days, card.actions.map((a) => [a.seq, a.shouldUnsubscribe])]).toEqual([7, actions.map((a) => [a.seq, true])]);
  const whole = wholeScan(card);
  if (dismiss) removeSavedScan();
  release();
  const back = await loading;
  expect(back?.scannedMessages).toEqual(scanned);
  expect(back?.actions).toEqual(actions);
  expect(await whole).toBe(back);
  expect(shown).toEqual(dismiss ? [card] : [card, back]);
});

it("a long saved scan with the core's figures offers its card from them before any piece is read, and then the whole scan", async () => {
  const store = fakeSavedScanCommand();
  const shown: (SavedInboxCleanerScan | null)[] = [];
  const pieces: number[] = [];
  const card = { head: { days: 7, scannedAt: "2026-03-04T05:06:07.000Z", other: true }, actions: 5, mailActions: 2, unsubscribes: 5 };
  installFakeChannel({
    inbox_cleaner_saved_scan: (args: Record<string, unknown>) => {
      if (args.op === "read_piece") pieces.push(shown.length);
      const answer = store.command(args);
      return args.op === "read" && args.card === true ? { ...answer, card } : answer;
    },
  });
  const scanned = Array.from(
    { length: 20 },
    (_, i) => ({ ...message, seq: i, uid: i, uidValidity: 9, body: randomText(3000), classificationStatus: "actionable", scanRoute: "evaluated" }) as ScannedMessage,
  );
  const actions = scanned.slice(0, 5).map(({ classificationStatus: _s, scanRoute: _r, ...a }) => ({ ...a, ruleAction: null, shouldUnsubscribe: true }));
  await saveInboxCleanerScan(actions, scanned, 7, saveCtx);
  await vi.waitFor(() => expect(store.text).not.toBeNull());
  const back = await loadSavedScan((scan) => shown.push(scan));
  expect(pieces.length).toBeGreaterThan(1);
  expect(pieces.every((n) => n === 1)).toBe(true);
  const [first, whole] = shown;
  expect([first?.days, first?.scannedAt, lastScanFigures(first!)]).toEqual([7, "2026-03-04T05:06:07.000Z", { actions: 5, mailActions: 2, unsubscribes: 5 }]);
  expect(await wholeScan(first!)).toBe(back);
  expect(whole).toBe(back);
  expect(back?.actions).toEqual(actions);
  expect(lastScanFigures(back!)).toEqual({ actions: 5, mailActions: 0, unsubscribes: 5 });
});

it("lets the page go between slices of a plan whose actions all refer to their messages", async () => {
  // The page's own next-task messages, one per pause.
  const post = vi.spyOn(window, "postMessage");
  const scanned = Array.from(
    { length: 3_000 },
    (_, i) => ({ ...message, seq: i, uid: i, uidValidity: 9, body: "", classificationStatus: "actionable", scanRoute: "evaluated" }) as ScannedMessage,
  );
  const actions = scanned.map(({ classificationStatus: _s, scanRoute: _r, ...a }) => a);
  const request = await saveRequestOf({ actions, scannedMessages: scanned, days: 7, scannedAt: "2026-03-04T05:06:07.000Z" }, new Set());
  expect(request.refs).toHaveLength(3_000);
  // Each action is a line of its own, and so is each message: six thousand
  // lines of hardly a megabyte.
  expect(post.mock.calls.length).toBeGreaterThanOrEqual(5);
});

// What the saves answer is what the screen shows as the saved scan, the last
// answer standing: a newer save answers after an older one, and an older one
// answers nothing once a newer save or a removal has been asked for.
const manyFrom = (sender: string, n: number) =>
  Array.from(
    { length: n },
    (_, i) => ({ ...message, from: sender, seq: i, uid: i, uidValidity: 9, body: "", unsubscribeLinks: ["https://u.example/x"], scanRoute: "evaluated" }) as ScannedMessage,
  );
it.each<[string, ScannedMessage[] | "removal", string[], (number | null)[]]>([
  ["a newer save's subscriptions view wins, though the older one's takes longer to make", manyFrom("new@paper.example", 1), ["new@paper.example"], [null, 30]],
  [
    "a newer save with no subscriptions leaves the older one's view, as saves one after the other do",
    [{ ...message, seq: 1, uid: 1, uidValidity: 9, body: "" } as ScannedMessage],
    ["old@paper.example"],
    [null, 30],
  ],
  ["a removal leaves the view, and the save it overtook answers nothing", "removal", ["old@paper.example"], [null]],
])("while a large save makes its subscriptions view, %s", async (_, then, view, answers) => {
  const store = fakeSavedScanCommand();
  installFakeChannel({ inbox_cleaner_saved_scan: store.command });
  const viewOf = () => (JSON.parse(localStorage.getItem(SUBSCRIPTIONS_SCAN_KEY) ?? "null") as { scanResults: { email: string }[] } | null)?.scanResults.map((c) => c.email);
  const answered: (number | null)[] = [];
  const older = saveInboxCleanerScan([], manyFrom("old@paper.example", 3_000), 7, saveCtx).then((s) => answered.push(s?.days ?? null));
  await settle();
  const newer = then === "removal" ? removeSavedScan() : saveInboxCleanerScan([], then, 30, saveCtx).then((s) => answered.push(s?.days ?? null));
  await Promise.all([older, newer]);
  expect(viewOf()).toEqual(view);
  expect(answered).toEqual(answers);
});
