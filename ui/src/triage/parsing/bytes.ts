// Byte-level helpers of the mail parser: base64 and quoted-printable decoding
// and lenient UTF-8. Every decoding either succeeds or hands back nothing, so
// callers can keep the text they started from.

const utf8 = new TextDecoder("utf-8");

// Each character's base64 value; PAD for "=", SPACE for ASCII white space.
const PAD = 64;
const SPACE = 65;
const BAD = 66;
const BASE64_VALUES = (() => {
  const t = new Uint8Array(128).fill(BAD);
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (let i = 0; i < alphabet.length; i++) t[alphabet.charCodeAt(i)] = i;
  t[61] = PAD;
  for (const c of [9, 10, 11, 12, 13, 32]) t[c] = SPACE;
  return t;
})();
const WHITE_SPACE = /\s/;

// One pass over the text into bytes, without the copies a regular
// expression, atob and a byte loop would each make. The alphabet, then at
// most two "="; white space (as /\s/ reads it) skipped only when
// `skipSpace`. Null for anything else, for an empty text when `skipSpace`,
// and for a last group of one character.
function decodeBase64(text: string, skipSpace: boolean): Uint8Array | null {
  const out = new Uint8Array(Math.ceil(text.length / 4) * 3);
  let n = 0;
  let acc = 0;
  let count = 0;
  let pads = 0;
  let seen = false;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    const v = c < 128 ? BASE64_VALUES[c] : WHITE_SPACE.test(text[i]) ? SPACE : BAD;
    if (v < PAD) {
      if (pads > 0) return null;
      seen = true;
      acc = (acc << 6) | v;
      if (++count === 4) {
        out[n] = acc >> 16;
        out[n + 1] = (acc >> 8) & 255;
        out[n + 2] = acc & 255;
        n += 3;
        acc = 0;
        count = 0;
      }
    } else if (v === PAD) {
      if (++pads > 2) return null;
      seen = true;
    } else if (v !== SPACE || !skipSpace) {
      return null;
    }
  }
  if (skipSpace && !seen) return null;
  if (count === 1) return null;
  // The bits left over after the last whole byte are dropped, as atob does.
  if (count === 2) out[n++] = acc >> 4;
  else if (count === 3) {
    out[n] = acc >> 10;
    out[n + 1] = (acc >> 2) & 255;
    n += 2;
  }
  return out.subarray(0, n);
}

// Standard alphabet, no white space; padding optional unless `canonical`.
export function base64ToBytes(text: string, canonical = false): Uint8Array | null {
  if (canonical && text.length % 4 !== 0) return null;
  return decodeBase64(text, false);
}

// A base64 part body: its white space ignored; null when what is left is
// empty or not base64.
export const base64BodyToBytes = (text: string): Uint8Array | null => decodeBase64(text, true);

const isHex = (c: string) => /^[0-9A-Fa-f]$/.test(c);
const HEX_VALUES = (() => {
  const t = new Int8Array(128).fill(-1);
  for (let i = 0; i < 16; i++) {
    t["0123456789abcdef".charCodeAt(i)] = i;
    t["0123456789ABCDEF".charCodeAt(i)] = i;
  }
  return t;
})();
const hexAt = (text: string, i: number) => {
  const c = text.charCodeAt(i);
  return c < 128 ? HEX_VALUES[c] : -1;
};

// The bytes of one run of escapes, kept from run to run.
let runBytes = new Uint8Array(256);

// The length of the soft line break ("=\n" or "=\r\n") at `at`, or 0.
const softBreakAt = (text: string, at: number) => {
  if (text.charCodeAt(at) !== 61) return 0;
  const c = text.charCodeAt(at + 1);
  return c === 10 ? 2 : c === 13 && text.charCodeAt(at + 2) === 10 ? 3 : 0;
};

// Every run of "=XX" sequences becomes the UTF-8 reading of its bytes: the
// runs found by looking from one "=" to the next, not a pattern tried at
// every character, and a run of ASCII bytes (most of them: "=3D", "=20")
// read without a decoder call.
export function decodeQuotedPrintableRuns(text: string): string {
  let at = text.indexOf("=");
  if (at < 0) return text;
  let out = "";
  let copied = 0;
  while (at >= 0) {
    let end = at;
    let n = 0;
    let ascii = true;
    for (;;) {
      if (text.charCodeAt(end) !== 61) break;
      const high = hexAt(text, end + 1);
      const low = high < 0 ? -1 : hexAt(text, end + 2);
      if (low < 0) break;
      const b = (high << 4) | low;
      if (b >= 0x80) ascii = false;
      if (n === runBytes.length) {
        const grown = new Uint8Array(2 * n);
        grown.set(runBytes);
        runBytes = grown;
      }
      runBytes[n++] = b;
      end += 3;
    }
    if (n === 0) {
      at = text.indexOf("=", at + 1);
      continue;
    }
    const bytes = runBytes.subarray(0, n);
    const run = ascii && n <= 1024 ? String.fromCharCode.apply(null, bytes as unknown as number[]) : utf8.decode(bytes);
    out += text.slice(copied, at) + run;
    copied = end;
    at = text.indexOf("=", end);
  }
  return copied === 0 ? text : out + text.slice(copied);
}

// text.replace(/=\r?\n/g, ""), looking from one "=" to the next.
export function removeSoftLineBreaks(text: string): string {
  let out = "";
  let copied = 0;
  for (let at = text.indexOf("="); at >= 0; at = text.indexOf("=", at + 1)) {
    const end = softBreakAt(text, at);
    if (end === 0) continue;
    out += text.slice(copied, at);
    copied = at + end;
    at = copied - 1;
  }
  return copied === 0 ? text : out + text.slice(copied);
}


const NOT_ASCII = /[^\x00-\x7f]/;

const utf8KeepingMark = new TextDecoder("utf-8", { ignoreBOM: true, fatal: true });

// A 7-bit quoted-printable body as text, without a trip of the whole body
// through bytes: null for a body with characters past ASCII or a soft break
// within an escape. Escaped bytes past ASCII are read as UTF-8 when `utf8`
// (each run of escapes on its own: an ASCII byte ends a sequence as the end
// of the bytes does, and a byte order mark counts only at the start), else
// the body is null, as it is for bytes that open with a UTF-16 byte order
// mark; ASCII bytes read the same in either case.
export function quotedPrintableText(quoted: string, utf8: boolean): string | null {
  if (NOT_ASCII.test(quoted)) return null;
  let out = "";
  let copied = 0;
  let n = 0;
  let runStart = -1;
  let ascii = true;
  // Bytes that are not UTF-8 are read with the whole body's bytes.
  let invalid = false;
  // The run of escapes so far (soft breaks within it left out) as text.
  const flush = () => {
    if (n === 0) return;
    const bytes = runBytes.subarray(0, n);
    let text = "";
    if (ascii && n <= 1024) text = String.fromCharCode.apply(null, bytes as unknown as number[]);
    else
      try {
        text = utf8KeepingMark.decode(bytes);
      } catch {
        invalid = true;
      }
    if (runStart === 0 && !ascii && bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf) text = text.slice(1);
    out += text;
    n = 0;
    ascii = true;
    runStart = -1;
  };
  for (let at = quoted.indexOf("="); at >= 0; at = quoted.indexOf("=", at + 1)) {
    const soft = softBreakAt(quoted, at);
    if (soft > 0) {
      if (at > copied) {
        flush();
        out += quoted.slice(copied, at);
      }
      copied = at + soft;
      at = copied - 1;
      continue;
    }
    const high = hexAt(quoted, at + 1);
    const low = high < 0 ? -1 : hexAt(quoted, at + 2);
    if (low >= 0) {
      if (high >= 8 && !utf8) return null;
      if (at > copied) {
        flush();
        out += quoted.slice(copied, at);
      }
      // After the flush, which starts the next run as ASCII.
      if (high >= 8) ascii = false;
      if (n === 0) runStart = out.length;
      if (n === runBytes.length) {
        const grown = new Uint8Array(2 * n);
        grown.set(runBytes);
        runBytes = grown;
      }
      runBytes[n++] = (high << 4) | low;
      // A UTF-16 byte order mark at the start says more than the label.
      if (runStart === 0 && n === 2 && ((runBytes[0] === 0xfe && runBytes[1] === 0xff) || (runBytes[0] === 0xff && runBytes[1] === 0xfe))) return null;
      copied = at + 3;
      at = copied - 1;
      continue;
    }
    if (softBreakAt(quoted, high < 0 ? at + 1 : at + 2) > 0) return null;
  }
  if (copied === 0) return quoted;
  if (copied < quoted.length) {
    flush();
    out += quoted.slice(copied);
  }
  flush();
  return invalid ? null : out;
}

// A quoted-printable body as the bytes it encodes: soft line breaks gone,
// each "=XX" its byte, other characters their UTF-8 bytes. Decoding the
// whole part once with its charset keeps a multi-byte character whole when
// some of its bytes were escaped and some were not (Shift_JIS, Big5, GBK).
// The text is made UTF-8 by the engine's encoder, then each "=" is undone in
// place: none of "=", CR, LF and the hex digits is part of a longer character.
export function quotedPrintableToBytes(quoted: string): Uint8Array {
  const bytes = utf8Encoder.encode(quoted);
  const n = bytes.length;
  const hex = (i: number) => (i < n && bytes[i] < 128 ? HEX_VALUES[bytes[i]] : -1);
  const soft = (i: number) => (bytes[i] !== 61 ? 0 : bytes[i + 1] === 10 ? 2 : bytes[i + 1] === 13 && bytes[i + 2] === 10 ? 3 : 0);
  let w = 0;
  let r = 0;
  for (let at = bytes.indexOf(61); at >= 0; at = bytes.indexOf(61, r)) {
    if (w !== r) bytes.copyWithin(w, r, at);
    w += at - r;
    const breakLength = soft(at);
    if (breakLength > 0) {
      r = at + breakLength;
      continue;
    }
    const high = hex(at + 1);
    const low = high < 0 ? -1 : hex(at + 2);
    if (low >= 0) {
      bytes[w++] = (high << 4) | low;
      r = at + 3;
      continue;
    }
    // A soft break within an escape ("=4=\r\n1", "==\r\n41"): read as the
    // text with its soft breaks gone.
    if (soft(high < 0 ? at + 1 : at + 2) > 0) return escapedBytes(removeSoftLineBreaks(quoted));
    bytes[w++] = 61;
    r = at + 1;
  }
  if (w !== r) bytes.copyWithin(w, r, n);
  return bytes.subarray(0, w + n - r);
}

// The bytes of a text without soft line breaks, one character at a time.
function escapedBytes(text: string): Uint8Array {
  let out = new Uint8Array(text.length);
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c === 61) {
      const high = hexAt(text, i + 1);
      const low = high < 0 ? -1 : hexAt(text, i + 2);
      if (low >= 0) {
        out[n++] = (high << 4) | low;
        i += 2;
        continue;
      }
    }
    if (c < 0x80) {
      out[n++] = c;
      continue;
    }
    // A character past ASCII (a sender that did not escape it): its UTF-8.
    let end = i + 1;
    while (end < text.length && text.charCodeAt(end) >= 0x80) end++;
    const bytes = utf8Encoder.encode(text.slice(i, end));
    if (n + bytes.length + (text.length - end) > out.length) {
      const grown = new Uint8Array(n + bytes.length + (text.length - end));
      grown.set(out.subarray(0, n));
      out = grown;
    }
    out.set(bytes, n);
    n += bytes.length;
    i = end - 1;
  }
  return out.subarray(0, n);
}

const utf8Encoder = new TextEncoder();

// A Q-encoded word as byte runs (to be read with the word's charset) and raw
// non-ASCII characters: those are sender text that skipped encoding and is
// already text, so it is kept as it stands rather than read as bytes.
export type WordPiece = number[] | string;

export function qWordPieces(text: string): WordPiece[] {
  const pieces: WordPiece[] = [];
  const push = (b: number) => {
    const last = pieces[pieces.length - 1];
    if (Array.isArray(last)) last.push(b);
    else pieces.push([b]);
  };
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === "_") push(0x20);
    else if (c === "=" && isHex(text[i + 1] ?? "") && isHex(text[i + 2] ?? "")) {
      push(parseInt(text.slice(i + 1, i + 3), 16));
      i += 2;
    } else if (c.charCodeAt(0) < 0x80) push(c.charCodeAt(0));
    else {
      const last = pieces[pieces.length - 1];
      if (typeof last === "string") pieces[pieces.length - 1] = last + c;
      else pieces.push(c);
    }
  }
  return pieces;
}
