// Charset labels of mail (part bodies and encoded words alike) resolved the
// way the Encoding Standard resolves them, and a decoder for each. UTF-7,
// ISO-2022-KR, HZ-GB-2312 and ISO-2022-CN, which the standard leaves out or
// will not read and mail still carries, are decoded here.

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

// Labels mailers write that the standard does not list, for a charset it has.
const ALIASES = new Map([["eucgb2312_cn", "gbk"]]);

// Labels of charsets the standard will not read (they served to smuggle
// script past filters into pages) and names "replacement": mail still
// carries them, so they are read here, as the core reads them, from the
// standard's EUC-KR and GBK tables. The label "replacement" reads as one U+FFFD.
const SEVEN_BIT_LABELS = new Map([
  ["csiso2022kr", "iso-2022-kr"], ["iso-2022-kr", "iso-2022-kr"], ["hz-gb-2312", "hz-gb-2312"],
  ["iso-2022-cn", "iso-2022-cn"], ["iso-2022-cn-ext", "iso-2022-cn-ext"],
]);
const SEVEN_BIT_DECODERS: Record<string, (b: Uint8Array) => string> = {
  "iso-2022-kr": decodeIso2022Kr,
  "hz-gb-2312": decodeHz,
  "iso-2022-cn": decodeIso2022Cn,
  "iso-2022-cn-ext": decodeIso2022Cn,
};

function build(name: string): CharsetDecoder | null {
  if (UTF7_LABELS.has(name)) return { encoding: "utf-7", stateful: true, asciiCompatible: false, decode: decodeUtf7 };
  const sevenBit = SEVEN_BIT_LABELS.get(name);
  if (sevenBit) return { encoding: sevenBit, stateful: true, asciiCompatible: false, decode: SEVEN_BIT_DECODERS[sevenBit] };
  if (name === "replacement")
    return { encoding: "replacement", stateful: false, asciiCompatible: false, decode: (b) => (b.length > 0 ? "\ufffd" : "") };
  if (name === "x-user-defined") return { encoding: name, stateful: false, asciiCompatible: true, decode: decodeUserDefined };
  let d: TextDecoder;
  try {
    d = new TextDecoder(name);
  } catch {
    // Some engines (Node's) lack this one of the standard's encodings.
    if (name === "iso-8859-16" || name === "iso8859-16")
      return { encoding: "iso-8859-16", stateful: false, asciiCompatible: true, decode: decodeIso885916 };
    return null;
  }
  const encoding = d.encoding;
  // A stateful decoder starts fresh for each text: some engines (WebKit's)
  // carry a shift state over from the last call into the next.
  const decode =
    encoding === "windows-1252"
      ? (b: Uint8Array) => withC1Letters(d.decode(b))
      : STATEFUL.has(encoding)
        ? (b: Uint8Array) => new TextDecoder(encoding).decode(b)
        : (b: Uint8Array) => d.decode(b);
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
  const given = (label ?? "").split("*")[0].trim().toLowerCase();
  const name = ALIASES.get(given) ?? given;
  if (!name) return null;
  let d = known.get(name);
  if (d === undefined) {
    d = build(name);
    if (known.size > 256) known.clear();
    known.set(name, d);
  }
  return d;
}

// The standard's name for a label, as the table shared with the core has
// it ("replacement" for the charsets it will not read, which mail's reading
// decodes all the same).
export const resolveCharset = (label: string): string | null => {
  const encoding = charsetDecoder(label)?.encoding ?? null;
  return encoding !== null && SEVEN_BIT_DECODERS[encoding] ? "replacement" : encoding;
};

export const UTF8: CharsetDecoder = charsetDecoder("utf-8")!;
const WINDOWS_1252: CharsetDecoder = charsetDecoder("windows-1252")!;
const strictUtf8 = new TextDecoder("utf-8", { fatal: true });
const strictUtf8KeepingMark = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true });

// What a label the standard does not know reads as in a header word, as the
// core reads it: UTF-8 when the bytes are UTF-8, else windows-1252.
export const UNLABELLED: CharsetDecoder = {
  encoding: "",
  stateful: false,
  asciiCompatible: true,
  decode(bytes) {
    try {
      return strictUtf8KeepingMark.decode(bytes);
    } catch {
      return WINDOWS_1252.decode(bytes);
    }
  },
};

const UTF16 = new Set(["utf-16le", "utf-16be"]);

const hasHighByte = (bytes: Uint8Array) => {
  for (let i = 0; i < bytes.length; i++) if (bytes[i] >= 0x80) return true;
  return false;
};

// A part body's text. Bytes that are valid UTF-8 and hold more than ASCII
// are UTF-8 whatever legacy label they carry (mailers label UTF-8 text
// us-ascii, iso-8859-1 or gb2312; no legacy text is valid UTF-8 by chance);
// otherwise the label says, then, without one the standard knows,
// windows-1252. A UTF-16 byte order mark says more than a UTF-8 or UTF-16
// label or none, never more than a legacy one: "EF BB BF" or "FF FE" may be
// the first characters of a GBK or Latin-1 text.
export function decodeBody(bytes: Uint8Array, label: string | null | undefined): string {
  const decoder = charsetDecoder(label);
  const b0 = bytes[0];
  const b1 = bytes[1];
  const unicode = decoder !== null && (decoder.encoding === "utf-8" || UTF16.has(decoder.encoding));
  if (decoder === null || unicode) {
    if (b0 === 0xfe && b1 === 0xff) return charsetDecoder("utf-16be")!.decode(bytes);
    if (b0 === 0xff && b1 === 0xfe) return charsetDecoder("utf-16le")!.decode(bytes);
  }
  if (unicode) return decoder.encoding === "utf-8" ? utf8OrWindows1252(bytes) : decoder.decode(bytes);
  if (hasHighByte(bytes)) {
    try {
      return strictUtf8.decode(bytes);
    } catch {
      // Not UTF-8: the label's.
    }
  }
  return (decoder ?? WINDOWS_1252).decode(bytes);
}

// The length of the valid UTF-8 sequence at `i`, or 0 (as the standard's
// decoder judges one: no overlong forms, surrogates or code points past U+10FFFF).
function utf8SequenceAt(bytes: Uint8Array, i: number): number {
  const b = bytes[i];
  if (b < 0x80) return 1;
  const cont = (k: number, lo = 0x80, hi = 0xbf) => i + k < bytes.length && bytes[i + k] >= lo && bytes[i + k] <= hi;
  if (b >= 0xc2 && b <= 0xdf) return cont(1) ? 2 : 0;
  if (b >= 0xe0 && b <= 0xef) {
    const ok = b === 0xe0 ? cont(1, 0xa0) : b === 0xed ? cont(1, 0x80, 0x9f) : cont(1);
    return ok && cont(2) ? 3 : 0;
  }
  if (b >= 0xf0 && b <= 0xf4) {
    const ok = b === 0xf0 ? cont(1, 0x90) : b === 0xf4 ? cont(1, 0x80, 0x8f) : cont(1);
    return ok && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// A text labelled UTF-8 whose bytes are not all UTF-8 (legacy text under
// the label, or a line of it): its UTF-8 runs as UTF-8, each other byte as
// windows-1252, as the core reads it.
function utf8OrWindows1252(bytes: Uint8Array): string {
  try {
    return strictUtf8.decode(bytes);
  } catch {
    // Some bytes are not UTF-8.
  }
  let out = "";
  let run = 0;
  for (let i = 0; i < bytes.length; ) {
    const n = utf8SequenceAt(bytes, i);
    if (n > 0) {
      i += n;
      continue;
    }
    out += UTF8.decode(bytes.subarray(run, i)) + WINDOWS_1252.decode(bytes.subarray(i, i + 1));
    run = ++i;
  }
  return out + UTF8.decode(bytes.subarray(run));
}

// ISO-8859-16's upper half, 0xA0 to 0xFF.
const ISO_8859_16_HIGH =
  "\u00a0\u0104\u0105\u0141\u20ac\u201e\u0160\u00a7\u0161\u00a9\u0218\u00ab\u0179\u00ad\u017a\u017b" +
  "\u00b0\u00b1\u010c\u0142\u017d\u201d\u00b6\u00b7\u017e\u010d\u0219\u00bb\u0152\u0153\u0178\u017c" +
  "\u00c0\u00c1\u00c2\u0102\u00c4\u0106\u00c6\u00c7\u00c8\u00c9\u00ca\u00cb\u00cc\u00cd\u00ce\u00cf" +
  "\u0110\u0143\u00d2\u00d3\u00d4\u0150\u00d6\u015a\u0170\u00d9\u00da\u00db\u00dc\u0118\u021a\u00df" +
  "\u00e0\u00e1\u00e2\u0103\u00e4\u0107\u00e6\u00e7\u00e8\u00e9\u00ea\u00eb\u00ec\u00ed\u00ee\u00ef" +
  "\u0111\u0144\u00f2\u00f3\u00f4\u0151\u00f6\u015b\u0171\u00f9\u00fa\u00fb\u00fc\u0119\u021b\u00ff";

function decodeIso885916(bytes: Uint8Array): string {
  let out = "";
  for (let i = 0; i < bytes.length; i += 4096) {
    const piece = Array.from(bytes.subarray(i, i + 4096), (b) => (b < 0xa0 ? b : ISO_8859_16_HIGH.charCodeAt(b - 0xa0)));
    out += String.fromCharCode(...piece);
  }
  return out;
}

function decodeUserDefined(bytes: Uint8Array): string {
  let out = "";
  for (let i = 0; i < bytes.length; i += 4096) {
    const piece = Array.from(bytes.subarray(i, i + 4096), (b) => (b < 0x80 ? b : 0xf700 + b));
    out += String.fromCharCode(...piece);
  }
  return out;
}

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

// The 7-bit charsets that shift into a double-byte set: its pairs of bytes
// 0x21-0x7E are the standard's EUC-KR or GBK bytes with the high bit set.
// Each text starts in ASCII, and each line: none of them carries a shift
// over a line end. A pair of a set with no table here (CNS 11643) reads as
// one U+FFFD.
class ShiftedText {
  private out = "";
  private bytes: number[] = [];
  private decoder: TextDecoder | null = null;
  constructor(private readonly tables: Record<string, TextDecoder>) {}
  ascii(b: number) {
    this.switchTo(null);
    this.out += String.fromCharCode(b);
  }
  pair(table: string | null, b1: number, b2: number) {
    const d = table === null ? null : this.tables[table];
    if (!d) {
      this.switchTo(null);
      this.out += "\ufffd";
      return;
    }
    this.switchTo(d);
    this.bytes.push(b1 | 0x80, b2 | 0x80);
  }
  private switchTo(d: TextDecoder | null) {
    if (d === this.decoder) return;
    if (this.decoder && this.bytes.length > 0) this.out += this.decoder.decode(Uint8Array.from(this.bytes));
    this.bytes = [];
    this.decoder = d;
  }
  text(): string {
    this.switchTo(null);
    return this.out;
  }
}

const isPairByte = (b: number) => b >= 0x21 && b <= 0x7e;
const SO = 0x0e;
const SI = 0x0f;
const ESC = 0x1b;

// RFC 1557: "ESC $ ) C" announces KS X 1001; SO shifts into it, SI out.
function decodeIso2022Kr(bytes: Uint8Array): string {
  const t = new ShiftedText({ ksc: new TextDecoder("euc-kr") });
  let shifted = false;
  for (let i = 0; i < bytes.length; i++) {
    const b = bytes[i];
    if (b === ESC && bytes[i + 1] === 0x24 && bytes[i + 2] === 0x29 && bytes[i + 3] === 0x43) i += 3;
    else if (b === SO) shifted = true;
    else if (b === SI) shifted = false;
    else if (shifted && isPairByte(b) && isPairByte(bytes[i + 1])) t.pair("ksc", b, bytes[++i]);
    else {
      if (b === 0x0a || b === 0x0d) shifted = false;
      t.ascii(b < 0x80 ? b : 0xfffd);
    }
  }
  return t.text();
}

// RFC 1843: "~{" into GB 2312, "~}" out, "~~" a tilde, "~" and a line end nothing.
function decodeHz(bytes: Uint8Array): string {
  const t = new ShiftedText({ gb: new TextDecoder("gbk") });
  let shifted = false;
  for (let i = 0; i < bytes.length; i++) {
    const b = bytes[i];
    const next = bytes[i + 1];
    if (b === 0x7e && next === 0x7b) {
      shifted = true;
      i++;
    } else if (b === 0x7e && next === 0x7d) {
      shifted = false;
      i++;
    } else if (!shifted && b === 0x7e && next === 0x7e) {
      t.ascii(0x7e);
      i++;
    } else if (!shifted && b === 0x7e && next === 0x0a) i++;
    else if (shifted && isPairByte(b) && isPairByte(next)) t.pair("gb", b, bytes[++i]);
    else {
      if (b === 0x0a || b === 0x0d) shifted = false;
      t.ascii(b < 0x80 ? b : 0xfffd);
    }
  }
  return t.text();
}

// RFC 1922: "ESC $ ) A" (GB 2312), "ESC $ ) G" (CNS plane 1) or "ESC $ ) E"
// announce the set SO shifts into; "ESC $ * H" the set of the pair after
// "ESC N" (CNS plane 2). Only GB 2312 has a table here.
function decodeIso2022Cn(bytes: Uint8Array): string {
  const t = new ShiftedText({ gb: new TextDecoder("gbk") });
  let g1: string | null = null;
  let shifted = false;
  for (let i = 0; i < bytes.length; i++) {
    const b = bytes[i];
    if (b === ESC && bytes[i + 1] === 0x24 && (bytes[i + 2] === 0x29 || bytes[i + 2] === 0x2a || bytes[i + 2] === 0x2b)) {
      if (bytes[i + 2] === 0x29) g1 = bytes[i + 3] === 0x41 ? "gb" : "other";
      i += 3;
    } else if (b === ESC && (bytes[i + 1] === 0x4e || bytes[i + 1] === 0x4f) && isPairByte(bytes[i + 2]) && isPairByte(bytes[i + 3])) {
      t.pair(null, bytes[i + 2], bytes[i + 3]);
      i += 3;
    } else if (b === SO) shifted = true;
    else if (b === SI) shifted = false;
    else if (shifted && isPairByte(b) && isPairByte(bytes[i + 1])) t.pair(g1 === "gb" ? "gb" : null, b, bytes[++i]);
    else {
      if (b === 0x0a || b === 0x0d) {
        shifted = false;
        g1 = null;
      }
      t.ascii(b < 0x80 ? b : 0xfffd);
    }
  }
  return t.text();
}
