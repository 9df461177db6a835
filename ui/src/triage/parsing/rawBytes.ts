// A message file read as bytes (the Dropzone) turned into the text the page
// reads everywhere else, as the core turns a fetched message into a
// "mail:new" body: every text part sent as 8-bit bytes is read with its
// declared charset and relabelled UTF-8; raw 8-bit bytes in a
// quoted-printable text part become its escapes, to be read with its
// charset; every other line is UTF-8 when its bytes are, else in the
// message's charset, else windows-1252 (a raw "Frösche" in a subject).
import { charsetDecoder, decodeBody, type CharsetDecoder } from "./charsets";

const WINDOWS_1252 = charsetDecoder("windows-1252")!;
import { partsOf, readMessage, withoutTransportCrs, type MimePart } from "./mime";

// windows-1252 as the Encoding Standard reads it gives each of the 256 bytes
// its own character, so a text read that way is the file byte for byte,
// searchable for boundaries and headers at the engine's speed.
const windows1252 = new TextDecoder("windows-1252");
const BYTE_OF = (() => {
  const text = windows1252.decode(new Uint8Array(256).map((_, i) => i));
  let top = 0;
  for (let i = 0; i < 256; i++) top = Math.max(top, text.charCodeAt(i));
  const t = new Uint8Array(top + 1);
  for (let i = 0; i < 256; i++) t[text.charCodeAt(i)] = i;
  return t;
})();

function bytesOf(byteText: string): Uint8Array {
  const out = new Uint8Array(byteText.length);
  for (let i = 0; i < byteText.length; i++) {
    const c = byteText.charCodeAt(i);
    out[i] = c < 0x80 ? c : BYTE_OF[c];
  }
  return out;
}

const hasHighBytes = (byteText: string) => /[^\x00-\x7f]/.test(byteText);
const strictUtf8 = new TextDecoder("utf-8", { fatal: true });

function utf8Or(bytes: Uint8Array, fallback: CharsetDecoder | null): string {
  try {
    return strictUtf8.decode(bytes);
  } catch {
    return (fallback ?? WINDOWS_1252).decode(bytes);
  }
}

// Text outside the text parts (header blocks, boundaries, other parts), a
// line at a time when it is not UTF-8 as a whole.
function asText(byteText: string, fallback: CharsetDecoder | null): string {
  if (!hasHighBytes(byteText)) return byteText;
  try {
    return strictUtf8.decode(bytesOf(byteText));
  } catch {
    return byteText
      .split("\n")
      .map((line) => (hasHighBytes(line) ? utf8Or(bytesOf(line), fallback) : line))
      .join("\n");
  }
}

// The charset the message declares for its text (its own, else its first
// text part's), when it is a legacy one: raw bytes in its headers are most
// likely in it.
function messageCharset(root: MimePart): CharsetDecoder | null {
  for (const p of partsOf(root)) {
    if (p.charset === null || (p !== root && !p.type.startsWith("text/"))) continue;
    const d = charsetDecoder(p.charset);
    if (d && d.asciiCompatible && d.encoding !== "utf-8" && d.encoding !== "replacement") return d;
    if (d) return null;
  }
  return null;
}

const escaped = (byteText: string) =>
  byteText.replace(/[^\x00-\x7f]/g, (c) => `=${BYTE_OF[c.charCodeAt(0)].toString(16).toUpperCase().padStart(2, "0")}`);

const IDENTITY = new Set(["", "7bit", "8bit", "binary"]);

interface Edit {
  start: number;
  end: number;
  text: string;
}

// The charset parameter's value within a part's Content-Type field.
function charsetValueIn(src: string, from: number, to: number): [number, number] | null {
  const head = src.slice(from, to);
  const type = /^content-type[ \t]*:/im.exec(head);
  if (!type) return null;
  const rest = head.slice(type.index);
  const fieldEnd = /\r?\n(?![ \t])/.exec(rest)?.index ?? rest.length;
  const m = /([;\s]charset[ \t]*=[ \t]*)("?)([^";\s]*)/i.exec(rest.slice(0, fieldEnd));
  if (!m) return null;
  const at = from + type.index + m.index + m[1].length + m[2].length;
  return [at, at + m[3].length];
}

function editsOf(root: MimePart): Edit[] {
  const edits: Edit[] = [];
  for (const p of partsOf(root)) {
    if (!p.type.startsWith("text/") || p.children.length > 0) continue;
    const body = p.body;
    if (!hasHighBytes(body)) continue;
    if (p.encoding === "quoted-printable") {
      edits.push({ start: p.bodyStart, end: p.bodyEnd, text: escaped(body) });
      continue;
    }
    if (!IDENTITY.has(p.encoding)) continue;
    const text = decodeBody(bytesOf(withoutTransportCrs(body, p.encoding, charsetDecoder(p.charset))), p.charset);
    const label = charsetValueIn(p.src, p.headStart, p.headEnd);
    if (label) edits.push({ start: label[0], end: label[1], text: "utf-8" });
    edits.push({ start: p.bodyStart, end: p.bodyEnd, text });
  }
  return edits.sort((a, b) => a.start - b.start);
}

export function messageTextOfBytes(bytes: Uint8Array): string {
  const src = windows1252.decode(bytes);
  if (!hasHighBytes(src)) return src;
  const root = readMessage(src, undefined, true);
  const fallback = messageCharset(root);
  let out = "";
  let copied = 0;
  for (const e of editsOf(root)) {
    if (e.start < copied) continue;
    out += asText(src.slice(copied, e.start), fallback) + e.text;
    copied = e.end;
  }
  return out + asText(src.slice(copied), fallback);
}
