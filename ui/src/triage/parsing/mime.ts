// A raw message (or a raw body with its top-level content headers, or a raw
// body alone) read once into one tree of parts. Each part knows its own
// type, transfer encoding and charset and is decoded once, when first read:
// transfer encoding to bytes, then bytes to text with its charset. Never
// throws; what cannot be read stays text as it stands.
import { base64BodyToBytes, quotedPrintableText, quotedPrintableToBytes } from "./bytes";
import { charsetDecoder, decodeBody, UNLABELLED, UTF8, type CharsetDecoder } from "./charsets";
import { decodeEncodedWords } from "./encodedWords";

// How deep multiparts are read: far past what mailers write, short of what
// would let a crafted message cost a pass over itself per level.
export const PART_NESTING_LIMIT = 16;

export interface MimePart {
  // The header block, folded lines joined; "" for a part without headers.
  head: string;
  type: string;
  charset: string | null;
  encoding: string;
  disposition: string;
  filename: string | null;
  name: string | null;
  contentId: boolean;
  // A multipart's boundary: declared, or found in a body without headers.
  boundary: string | null;
  // Where the body lies in the source text.
  src: string;
  bodyStart: number;
  bodyEnd: number;
  // Where the header block lies (bodyStart of a part without headers).
  headStart: number;
  headEnd: number;
  depth: number;
  // Parts of a multipart; the message of a message/rfc822 part, read when asked.
  readonly children: MimePart[];
  // The body as text, its transfer encoding and charset undone.
  readonly text: string;
  readonly body: string;
}

const HEADER_LINE = /^[A-Za-z0-9][A-Za-z0-9_.-]*[ \t]*:/;

const unfold = (text: string) => text.replace(/\r?\n[ \t]+/g, " ");

// Whether a header field or a continuation line starts at `at`: a field
// name as mailers write them with the ":" right after it, so a body's
// "Prix : 249 €" or a quoted-printable "=1B$B...:" line is no field.
const FIELD_START = /^[A-Za-z0-9][A-Za-z0-9_.-]*:/;
function headerGoesOnAt(src: string, at: number, to: number): boolean {
  if (at >= to) return false;
  const c = src.charCodeAt(at);
  if (c === 32 || c === 9) return true;
  return FIELD_START.test(src.slice(at, Math.min(to, at + 1000)));
}

// The first blank line at or after `from` (before `to`): [start of its line
// break, start of what follows it], or null. A line of only spaces or tabs
// followed by a field or a continuation is a fold inside the header block,
// not its end: mailers fold a long field with such a line.
export function blankLineIn(src: string, from: number, to: number): [number, number] | null {
  if (from < to && (src.charCodeAt(from) === 10 || (src.charCodeAt(from) === 13 && src.charCodeAt(from + 1) === 10)))
    return [from, from + (src.charCodeAt(from) === 13 ? 2 : 1)];
  for (let nl = src.indexOf("\n", from); nl >= 0 && nl < to; nl = src.indexOf("\n", nl + 1)) {
    let end = nl + 1;
    for (let c = src.charCodeAt(end); c === 32 || c === 9; c = src.charCodeAt(++end));
    const spaced = end > nl + 1;
    if (src.charCodeAt(end) === 13) end++;
    if (end >= to || src.charCodeAt(end) !== 10) continue;
    if (spaced && headerGoesOnAt(src, end + 1, to)) continue;
    const start = nl > from && src.charCodeAt(nl - 1) === 13 ? nl - 1 : nl;
    return [start, end + 1];
  }
  return null;
}

// Where a whole message's header block ends: [its end, the body's start],
// or null. A line of spaces ends it as an empty line does when no field
// follows it; so does an empty line of bare CRs, as old mailers end lines.
export function headerBlockEnd(raw: string): [number, number] | null {
  const blank = blankLineIn(raw, 0, raw.length);
  if (blank) return blank;
  const cr = raw.indexOf("\r\r");
  return cr >= 0 ? [cr, cr + 2] : null;
}

const CONTINUATION = /^[ \t]/;
// The header block of a whole message: at least one of these in it.
const MESSAGE_HEADER = /^(?:from|to|subject|date|message-id|mime-version|content-type|received|return-path):/i;
const SENT_MESSAGE_HEADER = /^(?:from|sender|message-id|mime-version|content-type|content-transfer-encoding|received|return-path|delivered-to):/i;
const MIME_HEADER = /^(?:content-[a-z-]*|mime-version)[ \t]*:/i;

function headerLike(block: string, needed: RegExp): boolean {
  const lines = block.replace(/(?:\r?\n)+$/, "").split(/\r?\n/);
  return lines.every((l) => HEADER_LINE.test(l) || CONTINUATION.test(l)) && lines.some((l) => needed.test(l));
}

const fieldPattern = (name: string) => new RegExp(`^${name}[ \\t]*:[ \\t]*(.*)$`, "im");
const paramPattern = (name: string) => new RegExp(`(?:^|[;\\s])${name}[ \\t]*=[ \\t]*(?:"([^"]*)"|([^\\s;"]*))`, "i");
const CONTENT_TYPE = fieldPattern("content-type");
const CONTENT_DISPOSITION = fieldPattern("content-disposition");
const CONTENT_TRANSFER_ENCODING = fieldPattern("content-transfer-encoding");
const CONTENT_ID = fieldPattern("content-id");
const CHARSET = paramPattern("charset");
const BOUNDARY = paramPattern("boundary");
const FIRST_WORD = /^[^\s;]*/;
// type "/" subtype, each an RFC 2045 token.
const MEDIA_TYPE = /^[!#$%&'*+.^`|~0-9A-Za-z-]+\/[!#$%&'*+.^`|~0-9A-Za-z-]+$/;

const field = (head: string, pattern: RegExp) => pattern.exec(head)?.[1] ?? null;
const param = (value: string, pattern: RegExp) => {
  const m = pattern.exec(value);
  return m ? (m[1] ?? m[2]).trim() : null;
};

// Every parameter of a field value, names lower-cased, values unquoted; an
// unquoted value runs to the next ";" (mailers leave blanks in file names).
const PARAMETER = /(?:^|[;\s])([A-Za-z0-9!#$%&'+^_`{|}~.-]+(?:\*[0-9]+)?\*?)[ \t]*=[ \t]*(?:"([^"]*)"?|([^;"]*))/g;

function parametersOf(value: string): Map<string, string> {
  const out = new Map<string, string>();
  PARAMETER.lastIndex = 0;
  for (let m = PARAMETER.exec(value); m; m = PARAMETER.exec(value)) {
    const key = m[1].toLowerCase();
    if (!out.has(key)) out.set(key, (m[2] ?? m[3]).trim());
  }
  return out;
}

// RFC 2231 "charset'language'%XX..." (or a continuation's "%XX...") as bytes.
const utf8Encoder = new TextEncoder();
function percentBytes(text: string, into: number[]) {
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c === 37 && /^[0-9A-Fa-f]{2}$/.test(text.slice(i + 1, i + 3))) {
      into.push(parseInt(text.slice(i + 1, i + 3), 16));
      i += 2;
    } else if (c < 0x80) into.push(c);
    else for (const b of utf8Encoder.encode(text[i])) into.push(b);
  }
}

// A file name as written: RFC 2231 ("name*=UTF-8''...", or "name*0*=",
// "name*1=" pieces) before the plain parameter, whose encoded words (which
// mailers put there though RFC 2047 says not to) are decoded.
export function fileNameParam(value: string, base: "filename" | "name"): string | null {
  if (!value.includes("=")) return null;
  const params = parametersOf(value);
  const pieces: [string, boolean][] = [];
  if (params.has(`${base}*`)) pieces.push([params.get(`${base}*`)!, true]);
  else pieces.push(...continuationsOf(params, base));
  if (pieces.length === 0) {
    const plain = params.get(base);
    return plain === undefined ? null : decodeEncodedWords(plain);
  }
  let charset: string | null = null;
  const bytes: number[] = [];
  pieces.forEach(([text, encoded], i) => {
    let rest = text;
    if (i === 0 && encoded) {
      const m = /^([^']*)'[^']*'/.exec(text);
      if (m) {
        charset = m[1];
        rest = text.slice(m[0].length);
      }
    }
    if (encoded) percentBytes(rest, bytes);
    else percentBytes(rest.replace(/%/g, "%25"), bytes);
  });
  const decoder = charsetDecoder(charset) ?? UNLABELLED;
  return decoder.decode(Uint8Array.from(keptEnds(bytes))).trim();
}

// Every "name*N" piece present, in the order of N, however many there are
// and with gaps: a name cut at a missing or late piece would hide its
// extension from the attachment checks.
function continuationsOf(params: Map<string, string>, base: string): [string, boolean][] {
  const found = new Map<number, [string, boolean]>();
  const prefix = `${base}*`;
  for (const [key, text] of params) {
    if (!key.startsWith(prefix)) continue;
    const m = /^([0-9]{1,9})(\*?)$/.exec(key.slice(prefix.length));
    if (!m) continue;
    const n = Number(m[1]);
    // An encoded piece wins over a plain one of the same number.
    if (m[2] === "*" || !found.has(n)) found.set(n, [text, m[2] === "*"]);
  }
  return [...found.entries()].sort((a, b) => a[0] - b[0]).map((e) => e[1]);
}

// A file name longer than any file system takes keeps its start and its
// end: the end is the extension the checks look at.
const FILE_NAME_BYTES = 4096;
function keptEnds(bytes: number[]): number[] {
  if (bytes.length <= FILE_NAME_BYTES) return bytes;
  const half = FILE_NAME_BYTES / 2;
  return [...bytes.slice(0, half), ...bytes.slice(bytes.length - half)];
}

function fieldsOf(head: string, defaultType: string) {
  const ct = field(head, CONTENT_TYPE);
  const cd = field(head, CONTENT_DISPOSITION);
  // A type that is no "type/subtype" ("text plain", "BINARY") is the
  // default, as RFC 2045 reads it.
  const word = ct ? FIRST_WORD.exec(ct)![0].toLowerCase() : "";
  const type = MEDIA_TYPE.test(word) ? word : defaultType;
  return {
    type,
    charset: ct ? param(ct, CHARSET) : null,
    boundary: ct ? param(ct, BOUNDARY) : null,
    name: ct ? fileNameParam(ct, "name") : null,
    encoding: (FIRST_WORD.exec(field(head, CONTENT_TRANSFER_ENCODING) ?? "")![0] ?? "").toLowerCase(),
    disposition: cd ? FIRST_WORD.exec(cd)![0].toLowerCase() : "",
    filename: cd ? fileNameParam(cd, "filename") : null,
    contentId: field(head, CONTENT_ID) !== null,
  };
}

const isAscii = (text: string) => !/[^\x00-\x7f]/.test(text);

function asciiBytes(text: string): Uint8Array {
  const out = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i);
  return out;
}

// Whether a decoder reads each ASCII byte as its own character, as the
// standard's charsets but ISO-2022-JP, UTF-7 and UTF-16 do (some engines'
// Shift_JIS swaps a few controls): asked of the decoder itself, once.
const ASCII_BYTES = Uint8Array.from({ length: 128 }, (_, i) => i);
const ASCII_TEXT = String.fromCharCode(...ASCII_BYTES);
const asciiAsItself = new WeakMap<CharsetDecoder, boolean>();
function readsAsciiAsItself(decoder: CharsetDecoder): boolean {
  let answer = asciiAsItself.get(decoder);
  if (answer === undefined) {
    answer = decoder.asciiCompatible && !decoder.stateful && decoder.decode(ASCII_BYTES) === ASCII_TEXT;
    asciiAsItself.set(decoder, answer);
  }
  return answer;
}

// A UTF-16 part sent as 8-bit lines has had CRLF made of its line feeds on
// the way ("\r\n\0" for "\n\0") and a line end put after its last line,
// as every line of mail has: those bytes are the transport's, and each
// would shift every character after it. A CR is the transport's where it
// stands between characters (at an even offset in UTF-16LE, an odd one in
// UTF-16BE, which no character's own bytes can give), right before a line feed.
export function withoutTransportCrs(body: string, encoding: string, decoder: CharsetDecoder | null): string {
  if (decoder === null || !decoder.encoding.startsWith("utf-16") || encoding === "binary" || !body.includes("\n")) return body;
  const be = decoder.encoding === "utf-16be";
  let out = "";
  let copied = 0;
  let dropped = 0;
  for (let at = body.indexOf("\r\n"); at >= 0; at = body.indexOf("\r\n", at + 1)) {
    const offset = at - dropped;
    const last = at + 2 === body.length;
    if (last ? offset % 2 === 0 : be ? offset % 2 === 1 && body.charCodeAt(at - 1) === 0 : offset % 2 === 0 && body.charCodeAt(at + 2) === 0) {
      out += body.slice(copied, at);
      copied = last ? at + 2 : at + 1;
      dropped += copied - at;
    }
  }
  return copied === 0 ? body : out + body.slice(copied);
}

// A leaf's text. An identity part that holds more than ASCII is already
// text (the core has read its 8-bit bytes with its charset); a 7-bit one may
// still be in a charset that is not ASCII (ISO-2022-JP, UTF-7, UTF-16).
export function decodePartBody(body: string, encoding: string, charset: string | null): string {
  if (encoding === "base64") {
    const bytes = base64BodyToBytes(body);
    return bytes ? decodeBody(bytes, charset) : body;
  }
  const declared = charsetDecoder(charset);
  if (encoding === "quoted-printable") {
    const text = declared === null || readsAsciiAsItself(declared) ? quotedPrintableText(body, declared?.encoding === "utf-8") : null;
    return text ?? decodeBody(quotedPrintableToBytes(body), charset);
  }
  const decoder = declared ?? UTF8;
  if (!decoder.asciiCompatible && isAscii(body)) return decoder.decode(asciiBytes(withoutTransportCrs(body, encoding, decoder)));
  return body;
}

class Part implements MimePart {
  head = "";
  type = "text/plain";
  charset: string | null = null;
  encoding = "";
  disposition = "";
  filename: string | null = null;
  name: string | null = null;
  contentId = false;
  boundary: string | null = null;
  private kids: MimePart[] | undefined;
  private decoded: string | undefined;
  constructor(
    readonly src: string,
    readonly headStart: number,
    readonly headEnd: number,
    readonly bodyStart: number,
    readonly bodyEnd: number,
    readonly depth: number,
    head: string | null,
    defaultType: string,
    // A raw body without its headers: its boundary is looked for in it.
    bare = false,
  ) {
    if (head !== null) {
      this.head = unfold(head);
      const d = fieldsOf(this.head, defaultType);
      Object.assign(this, d);
    } else this.type = defaultType;
    if (this.type.startsWith("multipart/") || bare) {
      const declared = this.boundary !== null && delimiterAt(src, bodyStart, bodyEnd, this.boundary) >= 0 ? this.boundary : null;
      this.boundary = declared ?? scannedBoundary(src, bodyStart, bodyEnd);
      if (this.boundary !== null && !this.type.startsWith("multipart/")) this.type = "multipart/mixed";
      if (this.boundary === null && bare) this.type = "text/plain";
    }
  }
  get body(): string {
    return this.src.slice(this.bodyStart, this.bodyEnd);
  }
  get children(): MimePart[] {
    if (this.kids) return this.kids;
    this.kids = [];
    if (this.depth >= PART_NESTING_LIMIT) return this.kids;
    if (this.type.startsWith("multipart/") && this.boundary !== null) {
      const inner = this.type === "multipart/digest" ? "message/rfc822" : "text/plain";
      for (const [s, e] of piecesOf(this.src, this.bodyStart, this.bodyEnd, this.boundary))
        this.kids.push(partAt(this.src, s, e, this.depth + 1, inner));
    } else if ((this.type === "message/rfc822" || this.type === "message/global") && this.encoding !== "base64") {
      this.kids.push(wholeMessageAt(this.src, this.bodyStart, this.bodyEnd, this.depth + 1));
    }
    return this.kids;
  }
  get text(): string {
    if (this.decoded !== undefined) return this.decoded;
    // Blank lines before a text are dropped, but not as bytes of a charset
    // that is not ASCII: a UTF-16 " Hi" opens with the byte of a space.
    const declared = charsetDecoder(this.charset);
    const body = this.encoding === "base64" || declared?.asciiCompatible !== false ? this.body.replace(/^\s+/, "") : this.body;
    return (this.decoded = decodePartBody(body, this.encoding, this.charset));
  }
}

// One part between two delimiters: its headers, when it has any, up to the
// first blank line; a part whose first lines are no MIME headers is all body.
// Headers with nothing after them are a part with an empty body (the line
// break before the next delimiter belongs to the delimiter), never text.
function partAt(src: string, start: number, end: number, depth: number, defaultType: string): MimePart {
  let from = start;
  // Some mailers leave a blank line between the delimiter and the headers.
  const lead = blankLineIn(src, start, end);
  if (lead && lead[0] === start) {
    const next = blankLineIn(src, lead[1], end);
    const block = src.slice(lead[1], next ? next[0] : end);
    if (block.length < 16384 && headerLike(block, MIME_HEADER)) from = lead[1];
    else return new Part(src, start, start, lead[1], end, depth, "", defaultType);
  }
  const blank = from === start ? lead : blankLineIn(src, from, end);
  const headEnd = blank ? blank[0] : end;
  const block = headEnd - from < 65536 ? src.slice(from, headEnd) : "";
  if (block && headerLike(block, MIME_HEADER)) return new Part(src, from, headEnd, blank ? blank[1] : end, end, depth, block, defaultType);
  return new Part(src, start, start, start, end, depth, "", defaultType);
}

function wholeMessageAt(src: string, start: number, end: number, depth: number): MimePart {
  const blank = blankLineIn(src, start, end);
  const headEnd = blank ? blank[0] : end;
  return new Part(src, start, headEnd, blank ? blank[1] : end, end, depth, src.slice(start, headEnd), "text/plain");
}

// The last trees read: one message is read by the body text, the links and
// the signals in turn, each from the same text.
interface Read {
  raw: string;
  headers: string | undefined;
  whole: boolean;
  root: MimePart;
}
const lastRead: Read[] = [];

// The tree of a raw text. With `contentHeaders` the text is a body after the
// header block and those are its top-level content headers ("" for none: a
// "mail:new" body whose message had none, which still opens with MIME fields
// of its own when it has a header block). Without them, `whole` says the
// text is a whole message; else it is one when it opens
// with a header block that names a sender or a transport (From, Received,
// MIME fields), and otherwise a raw body alone, whose boundary is looked for
// in it: a body that opens with "Date:", "Host:" and "Status:" lines (an
// alert's) is text, not headers.
export function readMessage(raw: string, contentHeaders?: string, whole = false): MimePart {
  for (const r of lastRead) if (r.raw === raw && r.headers === contentHeaders && r.whole === whole) return r.root;
  const root = readTree(raw, contentHeaders, whole);
  lastRead.unshift({ raw, headers: contentHeaders, whole, root });
  if (lastRead.length > 2) lastRead.length = 2;
  return root;
}

function readTree(raw: string, contentHeaders: string | undefined, whole: boolean): MimePart {
  if (contentHeaders !== undefined && contentHeaders.trim() !== "")
    return new Part(raw, 0, 0, 0, raw.length, 0, contentHeaders, "text/plain");
  // A body known to be one (its message had no content fields) may still
  // open with its own MIME fields, never with a message's header block.
  const body = contentHeaders !== undefined && !whole;
  const blank = headerBlockEnd(raw);
  if (blank && blank[0] > 0 && blank[0] < 1 << 20) {
    const block = raw.slice(0, blank[0]);
    if (headerLike(block, whole ? MESSAGE_HEADER : body ? MIME_HEADER : SENT_MESSAGE_HEADER))
      return new Part(raw, 0, blank[0], blank[1], raw.length, 0, block, "text/plain");
  } else if (whole && !blank && headerLike(raw.slice(0, 1 << 16), MESSAGE_HEADER)) {
    // A message of headers alone.
    return new Part(raw, 0, raw.length, raw.length, raw.length, 0, raw, "text/plain");
  }
  return new Part(raw, 0, 0, 0, raw.length, 0, null, "text/plain", true);
}

// Where a delimiter line "--boundary" starts at or after `from`, or -1: at a
// line start, then an optional closing "--", white space and the line end.
function delimiterAt(src: string, from: number, to: number, boundary: string): number {
  const dashed = `--${boundary}`;
  for (let at = src.indexOf(dashed, from); at >= 0 && at < to; at = src.indexOf(dashed, at + 1)) {
    if (at > from && src.charCodeAt(at - 1) !== 10 && src.charCodeAt(at - 1) !== 13) continue;
    let i = at + dashed.length;
    if (src.startsWith("--", i)) i += 2;
    for (let c = src.charCodeAt(i); c === 32 || c === 9; c = src.charCodeAt(++i));
    if (i >= to || src.charCodeAt(i) === 13 || src.charCodeAt(i) === 10) return at;
  }
  return -1;
}

// The ranges of the parts between the delimiters; the preamble before the
// first and whatever follows the closing one are no parts. The line break
// before a delimiter belongs to it.
function* piecesOf(src: string, from: number, to: number, boundary: string): Generator<[number, number]> {
  const dashed = `--${boundary}`;
  let at = delimiterAt(src, from, to, boundary);
  while (at >= 0) {
    let i = at + dashed.length;
    const closing = src.startsWith("--", i);
    if (closing) return;
    i = lineEndAfter(src, i, to);
    const next = delimiterAt(src, i, to, boundary);
    const end = next < 0 ? to : next - (src.charCodeAt(next - 1) === 10 ? (src.charCodeAt(next - 2) === 13 ? 2 : 1) : src.charCodeAt(next - 1) === 13 ? 1 : 0);
    yield [i, Math.max(i, end)];
    at = next;
  }
}

function lineEndAfter(src: string, at: number, to: number): number {
  let i = at;
  while (i < to && src.charCodeAt(i) !== 10 && src.charCodeAt(i) !== 13) i++;
  if (src.charCodeAt(i) === 13) i++;
  if (src.charCodeAt(i) === 10) i++;
  return Math.min(i, to);
}

// A boundary line is looked for in the first lines only: an attachment of
// megabytes is not split into lines to look at a hundred.
export const SCANNED_LINES = 100;

// The boundary of a body whose headers are gone: a line "--x" among the
// first lines whose next non-blank line is a header, or that delimits again
// further on (parts without headers). A line of dashes alone is a rule.
export function scannedBoundary(src: string, from: number, to: number): string | null {
  let line = 0;
  let start = from;
  while (start < to && line < SCANNED_LINES) {
    const nl = src.indexOf("\n", start);
    const stop = nl < 0 || nl >= to ? to : nl;
    if (src.startsWith("--", start)) {
      const rest = src.slice(start + 2, stop > start && src.charCodeAt(stop - 1) === 13 ? stop - 1 : stop).trimEnd();
      if (rest && /[^-]/.test(rest) && !/\s/.test(rest) && confirms(src, stop + 1, to, rest, line + 1)) return rest;
    }
    line++;
    start = stop + 1;
  }
  return null;
}

function confirms(src: string, from: number, to: number, rest: string, line: number): boolean {
  let start = from;
  for (let n = line; start < to && n < SCANNED_LINES; n++) {
    const nl = src.indexOf("\n", start);
    const stop = nl < 0 || nl >= to ? to : nl;
    const text = src.slice(start, stop).replace(/\r$/, "");
    if (text.trim() !== "") {
      if (/^content-/i.test(text) || /^mime-version[ \t]*:/i.test(text)) return true;
      break;
    }
    start = stop + 1;
  }
  return delimiterAt(src, from, to, rest) >= 0;
}

// Every part of the tree in order, the part itself first; `into` says
// whether the walk goes into a part's own parts.
export function* partsOf(part: MimePart, into: (p: MimePart) => boolean = () => true): Generator<MimePart> {
  const stack: MimePart[] = [part];
  while (stack.length > 0) {
    const p = stack.pop()!;
    yield p;
    if (!into(p)) continue;
    const kids = p.children;
    for (let i = kids.length - 1; i >= 0; i--) stack.push(kids[i]);
  }
}

export const isMessagePart = (p: MimePart) => p.type === "message/rfc822" || p.type === "message/global";

// Whether the walk goes into a part: a message that is itself a message is
// read as that message, but a message attached inside it (beside a note, in a
// digest) is another sender's mail.
export const intoOwnParts = (root: MimePart) => (q: MimePart) => q === root || !isMessagePart(q);

// The message's own text parts: not in an attached message, not attached.
export function* ownTextParts(root: MimePart): Generator<MimePart> {
  for (const p of partsOf(root, intoOwnParts(root))) {
    if (p.type.startsWith("multipart/") || isMessagePart(p)) continue;
    if (p.disposition === "attachment") continue;
    if (p.type === "text/plain" || p.type === "text/html") yield p;
  }
}
