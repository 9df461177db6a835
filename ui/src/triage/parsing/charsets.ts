// Charset labels of mail (part bodies and encoded words alike) resolved the
// way the Encoding Standard resolves them, and a decoder for each. UTF-7,
// which the standard leaves out and mail still carries, is decoded here.

export interface CharsetDecoder {
  // The encoding's name in the standard ("windows-1252", "gbk"), or "utf-7".
  encoding: string;
  // Keeps a stream's state from one call to the next, so adjacent pieces
  // of one text may not be joined as bytes.
  stateful: boolean;
  // Reads ASCII bytes as ASCII: a 7-bit text in this charset is its own text.
  asciiCompatible: boolean;
  decode(bytes: Uint8Array): string;
}

const STATEFUL = new Set(["iso-2022-jp", "utf-7"]);
const NOT_ASCII = new Set(["iso-2022-jp", "utf-7", "utf-16le", "utf-16be"]);
const UTF7_LABELS = new Set(["utf-7", "utf7", "unicode-1-1-utf-7", "csunicode11utf7", "x-unicode20utf7"]);

const known = new Map<string, CharsetDecoder | null>();

function build(name: string): CharsetDecoder | null {
  if (UTF7_LABELS.has(name)) return { encoding: "utf-7", stateful: true, asciiCompatible: false, decode: decodeUtf7 };
  let d: TextDecoder;
  try {
    d = new TextDecoder(name);
  } catch {
    return null;
  }
  const encoding = d.encoding;
  const decode = encoding === "windows-1252" ? (b: Uint8Array) => withC1Letters(d.decode(b)) : (b: Uint8Array) => d.decode(b);
  return { encoding, stateful: STATEFUL.has(encoding), asciiCompatible: !NOT_ASCII.has(encoding), decode };
}

// windows-1252's letters at 0x80-0x9F ("€", "œ", curly quotes): some engines
// (Node's) read the label as ISO-8859-1 and give the C1 controls there.
const C1_LETTERS = "\u20ac\u0081\u201a\u0192\u201e\u2026\u2020\u2021\u02c6\u2030\u0160\u2039\u0152\u008d\u017d\u008f" +
  "\u0090\u2018\u2019\u201c\u201d\u2022\u2013\u2014\u02dc\u2122\u0161\u203a\u0153\u009d\u017e\u0178";
const withC1Letters = (text: string) => text.replace(/[\x80-\x9f]/g, (c) => C1_LETTERS[c.charCodeAt(0) - 0x80]);

// The decoder of a label, or null when the standard does not know it (or
// maps it to its "replacement" encoding, which reads nothing).
export function charsetDecoder(label: string | null | undefined): CharsetDecoder | null {
  // RFC 2231 allows a language after the charset: "us-ascii*en".
  const name = (label ?? "").split("*")[0].trim().toLowerCase();
  if (!name) return null;
  let d = known.get(name);
  if (d === undefined) {
    d = build(name);
    if (known.size > 256) known.clear();
    known.set(name, d);
  }
  return d;
}

export const resolveCharset = (label: string): string | null => charsetDecoder(label)?.encoding ?? null;

export const UTF8: CharsetDecoder = charsetDecoder("utf-8")!;

const B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const B64_VALUE = (() => {
  const t = new Int8Array(128).fill(-1);
  for (let i = 0; i < 64; i++) t[B64.charCodeAt(i)] = i;
  return t;
})();

// RFC 2152: "+" opens a run of modified base64 of UTF-16 code units, ended
// by "-" (taken with it) or by any other character; "+-" is a plus sign.
export function decodeUtf7(bytes: Uint8Array): string {
  const units: number[] = [];
  let out = "";
  const flush = () => {
    for (let i = 0; i < units.length; i += 4096) out += String.fromCharCode(...units.slice(i, i + 4096));
    units.length = 0;
  };
  let i = 0;
  while (i < bytes.length) {
    const b = bytes[i];
    if (b !== 0x2b) {
      units.push(b < 0x80 ? b : 0xfffd);
      i++;
      continue;
    }
    i++;
    if (bytes[i] === 0x2d) {
      units.push(0x2b);
      i++;
      continue;
    }
    let acc = 0;
    let bits = 0;
    for (; i < bytes.length; i++) {
      const v = bytes[i] < 128 ? B64_VALUE[bytes[i]] : -1;
      if (v < 0) break;
      acc = ((acc << 6) | v) & 0xffffff;
      bits += 6;
      if (bits >= 16) {
        bits -= 16;
        units.push((acc >> bits) & 0xffff);
      }
    }
    if (bytes[i] === 0x2d) i++;
    if (units.length > 8192) flush();
  }
  flush();
  // An unpaired surrogate reads as U+FFFD, as TextDecoder reads one.
  return out.replace(/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g, "\ufffd");
}
