// Body text of a raw message or of a raw body without its top-level headers
// (the body of a new-mail event): the MIME walk, the choice between the
// plain and HTML parts, attachment facts, and the classifier and readable
// renderings. Part bodies are read as UTF-8 whatever charset they declare.
import { base64BodyToBytes, decodeQuotedPrintable, decodeUtf8 } from "./bytes";
import {
  collapseLineSpace,
  collapseWhiteSpace,
  hrefValue,
  indexOfCaseless,
  isCaseless,
  isNamedTag,
  replaceAnyTags,
  replaceElementsWithContent,
  replaceReferences,
  replaceSpans,
  replaceTags,
  scanTags,
  type Tag,
} from "./markup";
import { runSteps, runStepsInTasks } from "../../shared/steps";

export const MULTIPART_DEPTH_LIMIT = 6;
export const PLAIN_BODY_THRESHOLD = 30;
export const HTML_PREFERENCE_FACTOR = 3;

export interface TextParts {
  plain: string | null;
  html: string | null;
}

export interface AttachmentFacts {
  attachmentNames: string[];
  hasCalendar: boolean;
  imageOnly: boolean;
  emptyBody: boolean;
}

export interface ClassifierBodyText {
  body: string;
  attachments: string[];
  imageOnly: boolean;
  emptyBody: boolean;
}

const unfold = (text: string) => text.replace(/\r?\n[ \t]+/g, " ");

// Around the first match of /\r?\n[ \t]*\r?\n/, found from one "\n" to the
// next: the pattern would be tried at every character before it.
function splitAtBlankLine(text: string): [string, string] | null {
  for (let nl = text.indexOf("\n"); nl >= 0; nl = text.indexOf("\n", nl + 1)) {
    let end = nl + 1;
    for (let c = text.charCodeAt(end); c === 32 || c === 9; c = text.charCodeAt(++end));
    if (text.charCodeAt(end) === 13) end++;
    if (text.charCodeAt(end) !== 10) continue;
    const start = nl > 0 && text.charCodeAt(nl - 1) === 13 ? nl - 1 : nl;
    return [text.slice(0, start), text.slice(end + 1)];
  }
  return null;
}

// A part's bytes read with its declared charset when the label is known;
// reading a Latin-1 part as UTF-8 would turn every accented letter into U+FFFD.
export function decodeTransferEncoding(text: string, encoding: string | null | undefined, charset?: string | null): string {
  const enc = (encoding ?? "").trim().toLowerCase();
  const decoder = charsetDecoder(charset);
  if (enc === "base64") {
    const bytes = base64BodyToBytes(text);
    return bytes ? (decoder ? decoder.decode(bytes) : decodeUtf8(bytes)) : text;
  }
  if (enc === "quoted-printable") return decodeQuotedPrintable(text, decoder ?? undefined);
  return text;
}

function charsetDecoder(label: string | null | undefined): TextDecoder | null {
  const name = (label ?? "").trim().toLowerCase();
  if (!name || name === "utf-8" || name === "utf8" || name === "us-ascii") return null;
  try {
    return new TextDecoder(name);
  } catch {
    return null;
  }
}

const charsetOf = (contentTypeLine: string) => /charset *= *"?([^";\s]*)/i.exec(contentTypeLine)?.[1] ?? null;

export const findBoundary = (text: string): string | null => boundaryOf(text, splitAtBlankLine(text));

// `split`: the text's splitAtBlankLine, which the walk needs as well.
function boundaryOf(text: string, split: [string, string] | null): string | null {
  const head = split?.[0] ?? text;
  // Unfolding puts a space where it joins lines, so it makes no
  // "content-type:" that was not there.
  const typed = indexOfCaseless(head, "content-type:") >= 0;
  for (const line of typed ? unfold(head).split(/\r?\n/) : []) {
    if (!/^content-type:/i.test(line)) continue;
    const m = /boundary *= *(?:"([^"]*)"|([^\s;"]+))/i.exec(line);
    // A declared boundary that never delimits anything (a mangled forward)
    // leaves the parts to the scan below.
    if (m && text.includes(`--${m[1] ?? m[2]}`)) return m[1] ?? m[2];
    if (m) break;
  }
  // Only a line that starts with "--" can be a boundary: those are found
  // directly, and the lines before them only counted.
  const lines = new Lines(text);
  for (let dash = text.indexOf("--"); dash >= 0; dash = text.indexOf("--", dash + 1)) {
    while (lines.holdsBefore(dash)) lines.advance();
    if (lines.index >= SCANNED_LINES) return null;
    if (dash !== lines.start) continue;
    const rest = lines.line().slice(2).trimEnd();
    if (!rest || rest.endsWith("-")) continue;
    const after = new Lines(text, lines);
    while (after.advance() && after.index < SCANNED_LINES) {
      const next = after.line();
      if (next.trim() === "") continue;
      if (/^content-/i.test(next)) return rest;
      break;
    }
  }
  return null;
}

// A boundary line is looked for in the first lines only: an attachment of
// megabytes is not split into lines to look at a hundred.
const SCANNED_LINES = 100;

// The lines of a text, as splitting it at /\r?\n/ gives them, read in turn.
class Lines {
  index: number;
  start: number;
  private newline: number;
  constructor(
    private readonly text: string,
    from?: Lines,
  ) {
    this.index = from?.index ?? 0;
    this.start = from?.start ?? 0;
    this.newline = from?.newline ?? text.indexOf("\n");
  }
  // The line ends before `at`.
  holdsBefore(at: number): boolean {
    return this.newline >= 0 && this.newline < at;
  }
  line(): string {
    const nl = this.newline;
    if (nl < 0) return this.text.slice(this.start);
    return this.text.slice(this.start, nl > this.start && this.text.charCodeAt(nl - 1) === 13 ? nl - 1 : nl);
  }
  // To the next line; false after the last.
  advance(): boolean {
    if (this.newline < 0) return false;
    this.start = this.newline + 1;
    this.index++;
    this.newline = this.text.indexOf("\n", this.start);
    return true;
  }
}

// The pieces between the delimiters "--boundary" (a closing "--" and one line
// break on each side taken with it), as splitting at the pattern
// /\r?\n?--boundary(?:--)?\r?\n?/ gives them: found by searching for the
// boundary's text rather than trying a pattern at every character, and each
// only when asked for, so the search stops when the walk has what it wants
// (often before an attachment of megabytes).
function* splitAtBoundary(text: string, boundary: string): Generator<string, void, void> {
  const dashed = `--${boundary}`;
  let from = 0;
  let at = text.indexOf(dashed);
  while (at >= 0) {
    // The match starts at the earliest place after the last one from which
    // "\r?\n?" reaches the dashes.
    let start = at;
    if (at - 2 >= from && text.charCodeAt(at - 2) === 13 && text.charCodeAt(at - 1) === 10) start = at - 2;
    else if (at - 1 >= from && (text.charCodeAt(at - 1) === 13 || text.charCodeAt(at - 1) === 10)) start = at - 1;
    let end = at + dashed.length;
    if (text.startsWith("--", end)) end += 2;
    if (text.charCodeAt(end) === 13) end += 1;
    if (text.charCodeAt(end) === 10) end += 1;
    yield text.slice(from, start);
    from = end;
    at = text.indexOf(dashed, end);
  }
  yield text.slice(from);
}

// A text part found by the walk, decoded when first read: the classifier
// reads the HTML part only when the plain one is too short.
class FoundPart {
  private decoded: string | undefined;
  constructor(
    private readonly body: string,
    private readonly encoding: string | undefined,
    private readonly charset: string | null,
  ) {}
  get text(): string {
    return (this.decoded ??= decodeTransferEncoding(this.body.replace(/^\s+/, ""), this.encoding, this.charset));
  }
}

// `enough`: what the caller takes from the walk is settled by what it has
// found so far.
interface FoundParts {
  plain: FoundPart | null;
  html: FoundPart | null;
  enough?: (found: FoundParts) => boolean;
}

export function collectTextParts(text: string, depth: number, acc: TextParts): void {
  const found: FoundParts = { plain: null, html: null };
  findTextParts(text, depth, found, acc.plain !== null, acc.html !== null);
  if (found.plain) acc.plain = found.plain.text;
  if (found.html) acc.html = found.html.text;
}

// As collectTextParts, `havePlain` and `haveHtml` saying which of the two
// the caller already holds; `split` the text's splitAtBlankLine.
function findTextParts(
  text: string,
  depth: number,
  acc: FoundParts,
  havePlain = false,
  haveHtml = false,
  split = splitAtBlankLine(text),
): void {
  if (depth > MULTIPART_DEPTH_LIMIT) return;
  const boundary = boundaryOf(text, split);
  if (boundary === null) return;
  findPartsWithin(text, boundary, depth, acc, havePlain, haveHtml);
}

function findPartsWithin(text: string, boundary: string, depth: number, acc: FoundParts, havePlain: boolean, haveHtml: boolean): void {
  const pieces = splitAtBoundary(text, boundary);
  // The next piece is looked for only while a later one can change what the
  // caller takes.
  const settled = () =>
    ((acc.plain !== null || havePlain) && (acc.html !== null || haveHtml)) || (acc.enough?.(acc) ?? false);
  while (!settled()) {
    const next = pieces.next();
    if (next.done) return;
    const piece = next.value;
    if (/^\s*$/.test(piece)) continue;
    // The part's headers are looked at only up to its body: an attachment
    // of megabytes is neither copied nor scanned for them.
    const split = splitAtBlankLine(piece);
    const head = unfold(split ? split[0] : piece);
    const typeLine = /^content-type:[ \t]*([^\s;]*)/im.exec(head) ?? (split ? /^content-type:[ \t]*([^\s;]*)/im.exec(unfold(piece)) : null);
    if (!typeLine) continue;
    const type = typeLine[1].toLowerCase();
    if (type.startsWith("multipart/")) {
      findTextParts(piece, depth + 1, acc, havePlain, haveHtml, split);
      continue;
    }
    if (!split) continue;
    const wanted =
      (type === "text/plain" && acc.plain === null && !havePlain) || (type === "text/html" && acc.html === null && !haveHtml);
    if (!wanted) continue;
    const encoding = /^content-transfer-encoding:[ \t]*([^\s;]*)/im.exec(head)?.[1];
    const part = new FoundPart(split[1], encoding, charsetOf(typeLine.input.slice(typeLine.index)));
    if (type === "text/plain") acc.plain = part;
    else acc.html = part;
  }
}

// The markup is read by the linear scanner: a pattern that looks for the ">"
// of every "<" would read to the end of the text once per "<" never closed.
const ELEMENTS_WITH_CONTENT = ["style", "script", "head"];
const withoutElements = (text: string, replacement: string) =>
  replaceElementsWithContent(text, ELEMENTS_WITH_CONTENT, replacement);
const withoutTags = (text: string) => replaceAnyTags(text, " ");
const withoutReferences = (text: string) => replaceReferences(text, " ");

export function visibleHtmlLength(html: string | null): number {
  if (html === null) return 0;
  return collapseWhiteSpace(withoutTags(withoutElements(html, ""))).trim().length;
}

const plainLength = (plain: string | null) => (plain === null ? 0 : plain.trim().length);

// The header block of a whole single-part message: every line a header or a
// continuation, and at least one of them a message or MIME header.
const MESSAGE_HEADER = /^(?:from|to|subject|date|message-id|mime-version|content-type|received|return-path):/i;

function topLevelPart(raw: string, split = splitAtBlankLine(raw)): { type: string; part: FoundPart } | null {
  if (!split) return null;
  const lines = split[0].split(/\r?\n/);
  if (!lines.every((l) => /^[A-Za-z][A-Za-z0-9-]*:/.test(l) || /^[ \t]/.test(l))) return null;
  if (!lines.some((l) => MESSAGE_HEADER.test(l))) return null;
  const head = unfold(split[0]);
  const typeLine = /^content-type:[ \t]*([^\s;]*).*$/im.exec(head);
  const encoding = /^content-transfer-encoding:[ \t]*([^\s;]*)/im.exec(head)?.[1];
  const type = typeLine ? typeLine[1].toLowerCase() : "text/plain";
  return { type, part: new FoundPart(split[1], encoding, typeLine ? charsetOf(typeLine[0]) : null) };
}

// `top` is the whole message read as one part, looked at only when it has
// no boundary.
interface Walked extends FoundParts {
  top?: ReturnType<typeof topLevelPart>;
}

// A whole message without parts is its own one part; taking it as a raw body
// would hand its header lines to the model as body text.
function walk(raw: string, enough?: FoundParts["enough"]): Walked {
  const acc: Walked = { plain: null, html: null, enough };
  const split = splitAtBlankLine(raw);
  const boundary = boundaryOf(raw, split);
  if (boundary !== null) {
    findPartsWithin(raw, boundary, 0, acc, false, false);
    return acc;
  }
  const part = (acc.top = topLevelPart(raw, split));
  if (part?.type === "text/plain") acc.plain = part.part;
  else if (part?.type === "text/html") acc.html = part.part;
  return acc;
}

const textOf = (part: FoundPart | null) => (part === null ? null : part.text);

export function stripMimeHeaderBlock(text: string): string {
  const split = splitAtBlankLine(text);
  if (!split) return text;
  const lines = split[0].split(/\r?\n/);
  const headerLike = lines.every((l) => /^[A-Za-z][A-Za-z0-9-]*:\s/.test(l) || /^[ \t]/.test(l));
  const mime = lines.some((l) => /^content-(?:type|disposition|transfer-encoding):/i.test(l));
  return headerLike && mime ? split[1].replace(/^\s+/, "") : text;
}

const BASE64_RUN = /^[ \t]*[A-Za-z0-9+/]{40,}={0,2}[ \t]*\r?$(?:\n[ \t]*[A-Za-z0-9+/]+={0,2}[ \t]*\r?$)*/gm;
const BASE64_LINE = /^[A-Za-z0-9+/]{40,}={0,2}\r?(?:\n|$)/gm;

const isBase64Char = (c: number) =>
  (c >= 65 && c <= 90) || (c >= 97 && c <= 122) || (c >= 48 && c <= 57) || c === 43 || c === 47;
const LINE_TERMINATORS = ["\n", "\r", "\u2028", "\u2029"];

// The first place where /^/m matches and 40 characters of the base64
// alphabet follow (after spaces and tabs when `indented`), or -1: a pattern
// tried at every character costs more than looking from each line break.
function firstBase64LineStart(text: string, indented: boolean): number {
  const runsFrom = (at: number) => {
    let i = at;
    if (indented) while (text.charCodeAt(i) === 32 || text.charCodeAt(i) === 9) i++;
    if (i + 40 > text.length) return false;
    for (const end = i + 40; i < end; i++) if (!isBase64Char(text.charCodeAt(i))) return false;
    return true;
  };
  if (runsFrom(0)) return 0;
  let first = -1;
  for (const terminator of LINE_TERMINATORS)
    for (let at = text.indexOf(terminator); at >= 0 && (first < 0 || at < first); at = text.indexOf(terminator, at + 1))
      if (runsFrom(at + 1)) {
        first = at + 1;
        break;
      }
  return first;
}

// The last text looked at with `indented`: the readable-text check and the
// cleaning after it look at the same body, mostly unchanged by what each
// does first, and a text without an indented place has no other either.
let lastIndented: { text: string; at: number } | null = null;

// text.replace(pattern, "") for a pattern whose matches start where
// firstBase64LineStart looks: nothing before the first such place matches.
function withoutBase64Lines(text: string, pattern: RegExp, indented: boolean): string {
  let at: number;
  if (lastIndented !== null && lastIndented.text === text && (indented || lastIndented.at < 0)) at = lastIndented.at;
  else {
    at = firstBase64LineStart(text, indented);
    if (indented) lastIndented = { text, at };
  }
  return at < 0 ? text : text.slice(0, at) + text.slice(at).replace(pattern, "");
}

// Each pattern below is tried only where the text it starts with is there.
function hasContentDash(text: string): boolean {
  for (let dash = text.indexOf("-", 7); dash >= 0; dash = text.indexOf("-", dash + 1))
    if (isCaseless(text, dash - 7, "content")) return true;
  return false;
}
const withoutContentLines = (text: string) =>
  hasContentDash(text) ? text.replace(/^[ \t]*content-[^\n]*$/gim, "") : text;
const withoutDashLines = (text: string) => (text.includes("--") ? text.replace(/^[ \t]*--[^\n]*$/gm, "") : text);

function hasReadableText(body: string): boolean {
  const lines = withoutDashLines(withoutBase64Lines(withoutContentLines(body), BASE64_RUN, true));
  const rest = withoutReferences(withoutTags(withoutElements(lines, " ")));
  return /\p{L}{2}/u.test(rest);
}

// A parameter value after an optional double quote, up to a quote, ";" or the line end.
const paramValue = (line: string, name: RegExp) => {
  const m = name.exec(line);
  return m ? m[1].trim() : null;
};
const FILENAME = /filename *= *"?([^";\r\n]*)/i;
const NAME = /(?:^|[;\s])name *= *"?([^";\r\n]*)/i;

// Where /^/m matches: the start, or after a line terminator.
const isLineStart = (text: string, at: number) => {
  if (at === 0) return true;
  const c = text.charCodeAt(at - 1);
  return c === 10 || c === 13 || c === 0x2028 || c === 0x2029;
};

const lineEndFrom = (text: string, at: number) => {
  let end = at;
  for (let c = text.charCodeAt(end); end < text.length && c !== 13 && c !== 10; c = text.charCodeAt(++end));
  return end;
};

// The Content-Type and Content-Disposition lines of a raw message with their
// continuations, as unfolding the whole text and splitting it into lines
// would give them, found without copying the text: the matches of
// /^content-(?:type|disposition):[^\r\n]*(?:\r?\n[ \t][^\r\n]*)*/gim,
// looked for from each "-", which an encoded attachment has none of.
export function contentHeaderLines(raw: string): string[] {
  const lines: string[] = [];
  let from = 0;
  for (let dash = raw.indexOf("-", 7); dash >= 0; dash = raw.indexOf("-", dash + 1)) {
    const start = dash - 7;
    if (start < from || !isLineStart(raw, start) || !isCaseless(raw, start, "content")) continue;
    const name = isCaseless(raw, dash + 1, "type:") ? 5 : isCaseless(raw, dash + 1, "disposition:") ? 12 : 0;
    if (name === 0) continue;
    let end = lineEndFrom(raw, dash + 1 + name);
    for (;;) {
      let next = end;
      if (raw.charCodeAt(next) === 13) next++;
      if (raw.charCodeAt(next) !== 10) break;
      const c = raw.charCodeAt(next + 1);
      if (c !== 32 && c !== 9) break;
      end = lineEndFrom(raw, next + 2);
    }
    lines.push(unfold(raw.slice(start, end)));
    from = end;
    dash = Math.max(dash, end - 1);
  }
  return lines;
}

export function attachmentFacts(raw: string, chosenBody: string): AttachmentFacts {
  // A loop rather than map and filter: what those hand back for a body with
  // content headers and for one without differs in kind, and each kind not
  // seen before sent the optimised code back to be built again.
  const contentTypes: { line: string; type: string }[] = [];
  const attachments: string[] = [];
  let calendarPart = false;
  let imagePart = false;
  for (const line of contentHeaderLines(raw)) {
    const type = /^content-type:[ \t]*([^\s;]*)/i.exec(line)?.[1].toLowerCase();
    if (type !== undefined) {
      contentTypes.push({ line, type });
      calendarPart ||= type === "text/calendar";
      imagePart ||= type.startsWith("image/");
    }
    if (/^content-disposition:[ \t]*attachment\b/i.test(line)) attachments.push(line);
  }

  const names: string[] = [];
  const add = (v: string | null) => {
    if (v && !names.includes(v)) names.push(v);
  };
  for (const l of attachments) add(paramValue(l, FILENAME));
  for (const t of contentTypes) if (t.type === "text/calendar") add(paramValue(t.line, NAME));
  for (const t of contentTypes) if (t.type.startsWith("image/")) add(paramValue(t.line, NAME));
  while (names.length < attachments.length) names.push("unnamed");

  const hasCalendar = calendarPart || indexOfCaseless(chosenBody, "begin:vcalendar") >= 0;
  const readable = hasReadableText(chosenBody);
  return { attachmentNames: names, hasCalendar, imageOnly: imagePart && !readable, emptyBody: !imagePart && !readable };
}

// `transferDecoded`: the text is a part already decoded by its own
// transfer encoding, so quoted-printable escapes are not undone twice.
export function preCleanBody(text: string, transferDecoded = false): string {
  const stripped = withoutBase64Lines(replaceSpans(text, "BEGIN:VCALENDAR", "END:VCALENDAR", " "), BASE64_LINE, false);
  const unescaped = transferDecoded ? stripped : decodeQuotedPrintable(stripped);
  return withoutElements(unescaped, " ");
}

function notes(facts: AttachmentFacts): string[] {
  const out: string[] = [];
  if (facts.hasCalendar) out.push("This email is a calendar invitation.");
  if (facts.imageOnly) out.push("This email has no readable text; its entire content is an image.");
  if (facts.emptyBody) out.push("This email has no readable text and no image; the body is empty.");
  return out;
}

// Each opening <a ...> becomes its link target.
function anchorsToHrefs(text: string): string {
  return replaceTags(
    text,
    (t) => {
      if (t.closing) return null;
      const href = hrefValue(t.attrs) ?? "";
      return href ? ` ${href} ` : " ";
    },
    "a",
  );
}

// The chosen body and whether its transfer encoding is already undone: a
// decoded part must not be decoded again ("u=abc" in a link is no escape).
interface Chosen {
  text: string;
  decoded: boolean;
}

// The classifier reads a long enough plain part whatever follows it.
const enoughForClassifier = (found: FoundParts) => found.plain !== null && plainLength(found.plain.text) > PLAIN_BODY_THRESHOLD;

function chooseClassifierBody(raw: string): Chosen {
  const walked = walk(raw, enoughForClassifier);
  const plain = textOf(walked.plain);
  if (plainLength(plain) > PLAIN_BODY_THRESHOLD) return { text: plain!, decoded: true };
  if (walked.html !== null) return { text: walked.html.text, decoded: true };
  // A short plain part is still the message's text; the raw input around it
  // is part headers, boundaries and encoded attachments.
  if (plain !== null) return { text: plain, decoded: true };
  const top = walked.top !== undefined ? walked.top : topLevelPart(raw);
  return { text: top?.part.text ?? raw, decoded: false };
}

// Both parts of the walk, decoded.
function walkDecoded(raw: string): TextParts {
  const walked = walk(raw);
  return { plain: textOf(walked.plain), html: textOf(walked.html) };
}

function chooseReadableBody(raw: string): Chosen {
  const parts = walkDecoded(raw);
  const visible = visibleHtmlLength(parts.html);
  if (visible > 0 && visible * HTML_PREFERENCE_FACTOR >= plainLength(parts.plain)) return { text: parts.html!, decoded: true };
  if (parts.plain !== null) return { text: parts.plain, decoded: true };
  if (parts.html !== null) return { text: parts.html, decoded: true };
  return { text: stripMimeHeaderBlock(raw), decoded: false };
}

// One decision reads the same body more than once (its signals, then the
// classifier's prompt), and a scan decides several at once: the last few
// bodies are walked only the first time.
const REMEMBERED_BODIES = 8;
const rememberedBodies: { raw: string; result: ClassifierBodyText }[] = [];

const copyOf = (r: ClassifierBodyText): ClassifierBodyText => ({ ...r, attachments: [...r.attachments] });

function recalled(raw: string): ClassifierBodyText | null {
  const hit = rememberedBodies.find((e) => e.raw === raw);
  return hit ? copyOf(hit.result) : null;
}

function remembered(raw: string, result: ClassifierBodyText): ClassifierBodyText {
  rememberedBodies.unshift({ raw, result: copyOf(result) });
  if (rememberedBodies.length > REMEMBERED_BODIES) rememberedBodies.length = REMEMBERED_BODIES;
  return result;
}

// Below this many characters the whole walk takes well under a millisecond,
// less than the hop to a new task costs in the web view.
const IN_TASKS_FROM_CHARS = 64 * 1024;

// Results a worker has already worked out for bodies the page is about to
// read (a scan's next messages), each taken once.
const preparedBodies = new Map<string, ClassifierBodyText>();

export function offerClassifierBodyText(raw: string, result: ClassifierBodyText): void {
  preparedBodies.set(raw, result);
}

export function withdrawClassifierBodyText(raw: string): void {
  preparedBodies.delete(raw);
}

function prepared(raw: string): ClassifierBodyText | null {
  if (preparedBodies.size === 0) return null;
  const result = preparedBodies.get(raw);
  if (result === undefined) return null;
  preparedBodies.delete(raw);
  return remembered(raw, result);
}

export function classifierBodyText(raw: string): ClassifierBodyText {
  return recalled(raw) ?? prepared(raw) ?? remembered(raw, runSteps(classifierBodySteps(raw)));
}

// The same a pass per task for a large body, for the triage of a new message.
export async function classifierBodyTextInTasks(raw: string): Promise<ClassifierBodyText> {
  const known = recalled(raw) ?? prepared(raw);
  if (known) return known;
  const steps = classifierBodySteps(raw);
  return remembered(raw, raw.length < IN_TASKS_FROM_CHARS ? runSteps(steps) : await runStepsInTasks(steps));
}

function* classifierBodySteps(raw: string): Generator<void, ClassifierBodyText, void> {
  const chosen = chooseClassifierBody(raw);
  yield;
  const facts = attachmentFacts(raw, chosen.text);
  yield;
  const cleaned = anchorsToHrefs(preCleanBody(chosen.text, chosen.decoded));
  yield;
  const text = collapseWhiteSpace(withoutReferences(withoutTags(cleaned))).trim();
  const lines = notes(facts);
  const n = facts.attachmentNames.length;
  if (n > 0) lines.push(`[${n} attachment${n === 1 ? "" : "s"}: ${facts.attachmentNames.join(", ")}]`);
  return {
    body: lines.length > 0 ? `${lines.join("\n")}\n\n${text}` : text,
    attachments: facts.attachmentNames,
    imageOnly: facts.imageOnly,
    emptyBody: facts.emptyBody,
  };
}

const PARAGRAPH = "\u0001";
const LINE = "\u0002";
const PARAGRAPH_TAGS = new Set(["p", "h1", "h2", "h3", "h4", "h5", "h6", "blockquote", "ul", "ol", "dl", "section",
  "article", "header", "footer", "hr", "pre"]);
const LINE_TAGS = new Set(["div", "center", "table", "thead", "tbody", "tfoot", "tr", "td", "th", "li", "dt", "dd"]);

// Two or more <br> with only white space between (and the white space after
// them) become one paragraph break, a lone one a line break.
function replaceBreaks(text: string): string {
  const breaks: Tag[] = [];
  scanTags(
    text,
    (t) => {
      if (t.closing) return false;
      breaks.push(t);
      return true;
    },
    "br",
  );
  if (breaks.length === 0) return text;
  const blank = (from: number, to: number) => /^\s*$/.test(text.slice(from, to));
  let out = "";
  let copied = 0;
  for (let i = 0; i < breaks.length; ) {
    let j = i;
    while (j + 1 < breaks.length && blank(breaks[j].end, breaks[j + 1].start)) j++;
    let end = breaks[j].end;
    if (j > i) while (end < text.length && /\s/.test(text[end])) end++;
    out += text.slice(copied, breaks[i].start) + (j > i ? PARAGRAPH : LINE);
    copied = end;
    i = j + 1;
  }
  return out + text.slice(copied);
}

// Each pass is a step of its own: on a large body the readable text is a few
// tasks long on the page's thread instead of one long one.
function* readableBodySteps(raw: string): Generator<void, string, void> {
  const chosen = chooseReadableBody(raw);
  yield;
  const facts = attachmentFacts(raw, chosen.text);
  yield;
  let text = preCleanBody(chosen.text, chosen.decoded).replace(/[\u0001\u0002]/g, "");
  yield;
  text = replaceBreaks(text);
  text = replaceTags(text, (t) => (isNamedTag(t, PARAGRAPH_TAGS) ? PARAGRAPH : null));
  yield;
  text = replaceTags(text, (t) => (isNamedTag(t, LINE_TAGS) ? LINE : null));
  yield;
  text = decodeHtmlEntities(withoutTags(anchorsToHrefs(text)));
  yield;
  text = collapseLineSpace(text.replace(/[\u0001\u0002][\u0001\u0002\s]*/g, (run) => (run.includes(PARAGRAPH) ? "\n\n" : "\n")))
    .split("\n")
    .map((l) => l.trim())
    .join("\n")
    .replace(/\n{3,}/g, "\n\n")
    .trim();
  const lines = notes(facts);
  if (lines.length === 0) return text;
  return text ? `${lines.join("\n")}\n\n${text}` : lines.join("\n");
}

export const readableBodyText = (raw: string): string => runSteps(readableBodySteps(raw));
export const readableBodyTextInTasks = (raw: string): Promise<string> => runStepsInTasks(readableBodySteps(raw));

export function htmlBodyForStructure(raw: string): string | null {
  // A whole single-part HTML message is found by the walk as its own part.
  const parts = walkDecoded(raw);
  const html = parts.html;
  if (html === null) return null;
  const visible = visibleHtmlLength(html);
  if (visible === 0 || visible * HTML_PREFERENCE_FACTOR < plainLength(parts.plain)) return null;
  return preCleanBody(html, true);
}

const NAMED_REFERENCES: Record<string, string> = {
  amp: "&", lt: "<", gt: ">", quot: '"', apos: "'", nbsp: " ", mdash: "\u2014", ndash: "\u2013",
  hellip: "\u2026", rsquo: "\u2019", lsquo: "\u2018", rdquo: "\u201d", ldquo: "\u201c", bull: "\u2022",
  middot: "\u00b7", copy: "\u00a9", reg: "\u00ae", trade: "\u2122", deg: "\u00b0", laquo: "\u00ab",
  raquo: "\u00bb", sbquo: "\u201a", bdquo: "\u201e", dagger: "\u2020", Dagger: "\u2021", permil: "\u2030",
  prime: "\u2032", Prime: "\u2033", euro: "\u20ac", pound: "\u00a3", yen: "\u00a5", cent: "\u00a2",
  sect: "\u00a7", para: "\u00b6", plusmn: "\u00b1", times: "\u00d7", divide: "\u00f7", frac12: "\u00bd",
  frac14: "\u00bc", frac34: "\u00be", larr: "\u2190", rarr: "\u2192", harr: "\u2194", darr: "\u2193",
  uarr: "\u2191", check: "\u2713", star: "\u2606", eacute: "\u00e9", egrave: "\u00e8", agrave: "\u00e0",
  ccedil: "\u00e7", uuml: "\u00fc", ouml: "\u00f6", auml: "\u00e4", szlig: "\u00df", ntilde: "\u00f1",
};
const INVISIBLE_REFERENCES = new Set(["zwnj", "zwj", "shy", "lrm", "rlm", "zerowidthspace", "nobreak"]);

export function decodeHtmlEntities(text: string): string {
  return text.replace(/&(#x[0-9A-Fa-f]+|#[0-9]+|[A-Za-z][A-Za-z0-9]*);/g, (ref, body: string) => {
    if (body.startsWith("#")) {
      const value = body[1] === "x" ? parseInt(body.slice(2), 16) : parseInt(body.slice(1), 10);
      if (!Number.isFinite(value) || value <= 0 || value > 0x10ffff) return ref;
      if ((value < 32 && value !== 9 && value !== 10) || value === 127) return "";
      return String.fromCodePoint(value);
    }
    if (INVISIBLE_REFERENCES.has(body.toLowerCase())) return "";
    return NAMED_REFERENCES[body] ?? NAMED_REFERENCES[body.toLowerCase()] ?? ref;
  });
}
