// A message file read as bytes (the Dropzone) turned into the text the page
// reads everywhere else, as the core turns a fetched message into a
// "mail:new" body: every text part sent as 8-bit bytes is read with its
// declared charset and relabelled UTF-8; every other byte is read as UTF-8.
import { decodeBody, UTF8 } from "./charsets";
import { partsOf, readMessage, type MimePart } from "./mime";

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
const asUtf8 = (byteText: string) => (hasHighBytes(byteText) ? UTF8.decode(bytesOf(byteText)) : byteText);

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
    if (!p.type.startsWith("text/") || !IDENTITY.has(p.encoding) || p.children.length > 0) continue;
    const body = p.body;
    if (!hasHighBytes(body)) continue;
    const text = decodeBody(bytesOf(body), p.charset);
    const label = charsetValueIn(p.src, p.headStart, p.headEnd);
    if (label) edits.push({ start: label[0], end: label[1], text: "utf-8" });
    edits.push({ start: p.bodyStart, end: p.bodyEnd, text });
  }
  return edits.sort((a, b) => a.start - b.start);
}

export function messageTextOfBytes(bytes: Uint8Array): string {
  const src = windows1252.decode(bytes);
  if (!hasHighBytes(src)) return src;
  let out = "";
  let copied = 0;
  for (const e of editsOf(readMessage(src))) {
    if (e.start < copied) continue;
    out += asUtf8(src.slice(copied, e.start)) + e.text;
    copied = e.end;
  }
  return out + asUtf8(src.slice(copied));
}
