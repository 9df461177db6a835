// The core's saved-scan command for interface tests: one file's worth of
// text in memory, answered in the core's shapes. `kept` stands for the
// bodies the core kept from its latest fetch: a save's record (Base64 of
// gzip) gets those back, and any other body it is asked to put back is
// answered as missing.
import { gunzipSync, gzipSync, strFromU8, strToU8 } from "fflate";

// Small, so that tests read their scans in several pieces.
const PIECE = 1_024;

export function fakeSavedScanCommand() {
  const store = {
    text: null as string | null,
    reading: null as string | null,
    kept: new Map<string, string>(),
    saves: [] as { record: string; fills: [number, string, number][]; refs: [number, number][] }[],
    command(args: Record<string, unknown>) {
      if (args.op === "read") {
        if (store.text === null) return { state: "absent" };
        if (!args.inPieces || store.text.length <= PIECE) return { state: "stored", text: store.text };
        store.reading = store.text;
        return { state: "stored", text: store.text.slice(0, PIECE), size: store.text.length, readId: 1 };
      }
      if (args.op === "read_piece") {
        if (args.readId !== 1 || store.reading === null) throw "The saved scan's read has ended; read it again.";
        return { text: store.reading.slice(Number(args.from), Number(args.from) + PIECE) };
      }
      if (args.op === "save" && typeof args.record === "string") {
        const fills = args.fills as [number, string, number][];
        store.saves.push({ record: args.record, fills, refs: args.refs as [number, number][] });
        const missing = fills.filter(([, key, units]) => store.kept.get(key)?.length !== units).map(([i]) => i);
        if (missing.length > 0) return { state: "missing", missing };
        const lines = strFromU8(gunzipSync(Uint8Array.from(atob(args.record), (c) => c.charCodeAt(0)))).split("\n");
        const first = lines.indexOf('],"scannedMessages":[') + 1;
        for (const [i, j] of (args.refs ?? []) as [number, number][]) {
          const line = lines[first + j];
          lines[1 + i] = `${line.slice(0, line.lastIndexOf(',"classificationStatus":'))}}${lines[1 + i]}`;
        }
        for (const [i, key] of fills) {
          const line = lines[first + i];
          const comma = line.endsWith(",") ? "," : "";
          lines[first + i] = `${line.slice(0, line.length - comma.length - 1)},"body":${JSON.stringify(store.kept.get(key))}}${comma}`;
        }
        // Several gzip members one after another, as the core writes them.
        const text = strToU8(lines.join("\n"));
        const members = [0, 1, 2, 3].map((k) => gzipSync(text.subarray(Math.floor((k * text.length) / 4), Math.floor(((k + 1) * text.length) / 4)), { level: 1 }));
        const packed = new Uint8Array(members.reduce((n, m) => n + m.length, 0));
        members.reduce((at, m) => (packed.set(m, at), at + m.length), 0);
        let binary = "";
        for (let i = 0; i < packed.length; i += 4096) binary += String.fromCharCode(...packed.subarray(i, i + 4096));
        store.text = JSON.stringify({ encoding: "gzip", payload: btoa(binary) });
        return null;
      }
      if (args.op === "save") {
        store.text = String(args.text);
        return null;
      }
      if (args.op === "remove") {
        store.text = null;
        return null;
      }
      throw `invalid args \`op\` for command \`inbox_cleaner_saved_scan\`: expected read, save or remove`;
    },
  };
  return store;
}
