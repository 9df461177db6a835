// Body text of a raw message or of a raw body with its top-level content
// headers (the body of a new-mail event): the choice between the plain and
// HTML parts of the message's tree of parts, attachment facts, and the
// classifier and readable renderings.
import { blankLineIn, decodePartBody, isMessagePart, ownTextParts, partsOf, readMessage, type MimePart } from "./mime";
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

const splitAtBlankLine = (text: string): [string, string] | null => {
  const blank = blankLineIn(text, 0, text.length);
  return blank ? [text.slice(0, blank[0]), text.slice(blank[1])] : null;
};

// The text of a part body in the given transfer encoding and charset: the
// encoding undone to bytes, the bytes read once with the charset (UTF-8 when
// none is given or the label is unknown).
export function decodeTransferEncoding(text: string, encoding: string | null | undefined, charset?: string | null): string {
  return decodePartBody(text, (encoding ?? "").trim().toLowerCase(), charset ?? null);
}

export const findBoundary = (text: string): string | null => readMessage(text).boundary;

// The first text/plain and text/html parts of the message's own body, read
// when first asked for: the classifier reads the HTML part only when the
// plain one is too short.
interface Walked {
  root: MimePart;
  plain: MimePart | null;
  html: MimePart | null;
}

function walkTree(root: MimePart): Walked {
  const found: Walked = { root, plain: null, html: null };
  for (const p of ownTextParts(root)) {
    if (p.type === "text/plain" && found.plain === null) found.plain = p;
    else if (p.type === "text/html" && found.html === null) found.html = p;
    if (found.plain && found.html) break;
  }
  return found;
}

export function collectTextParts(text: string, depth: number, acc: TextParts): void {
  if (depth > MULTIPART_DEPTH_LIMIT) return;
  const root = readMessage(text);
  if (!root.type.startsWith("multipart/")) return;
  const found = walkTree(root);
  if (acc.plain === null && found.plain) acc.plain = found.plain.text;
  if (acc.html === null && found.html) acc.html = found.html.text;
}

// The markup is read by the linear scanner: a pattern that looks for the ">"
// of every "<" would read to the end of the text once per "<" never closed.
const ELEMENTS_WITH_CONTENT = ["style", "script", "head"];
// The last answer is kept: a body's text loses its elements twice, for its
// readable check and for its cleaned text.
let lastElements = { text: "", replacement: "", result: "" };
function withoutElements(text: string, replacement: string): string {
  if (text === lastElements.text && replacement === lastElements.replacement) return lastElements.result;
  const result = replaceElementsWithContent(text, ELEMENTS_WITH_CONTENT, replacement);
  lastElements = { text, replacement, result };
  return result;
}
const withoutTags = (text: string) => replaceAnyTags(text, " ");
const withoutReferences = (text: string) => replaceReferences(text, " ");

export function visibleHtmlLength(html: string | null): number {
  if (html === null) return 0;
  return collapseWhiteSpace(withoutTags(withoutElements(html, ""))).trim().length;
}

const plainLength = (plain: string | null) => (plain === null ? 0 : plain.trim().length);

const textOf = (part: MimePart | null) => (part === null ? null : part.text);

export function stripMimeHeaderBlock(text: string): string {
  const split = splitAtBlankLine(text);
  if (!split) return text;
  const lines = split[0].split(/\r?\n/);
  const headerLike = lines.every((l) => /^[A-Za-z][A-Za-z0-9-]*:\s/.test(l) || /^[ \t]/.test(l));
  const mime = lines.some((l) => /^content-(?:type|disposition|transfer-encoding):/i.test(l));
  return headerLike && mime ? split[1].replace(/^\s+/, "") : text;
}

const isBase64Char = (c: number) =>
  (c >= 65 && c <= 90) || (c >= 97 && c <= 122) || (c >= 48 && c <= 57) || c === 43 || c === 47;
const isTerminator = (c: number) => c === 10 || c === 13 || c === 0x2028 || c === 0x2029;

// Where a base64 line that starts at `at` ends, or -1: `minimum` characters
// of the alphabet or more, at most two "=", and the line's end; with
// `indented` spaces and tabs around it, the line break left in place, and
// the lines of shorter runs that follow taken with it; without, the line
// break taken as well. A scan of its own: a pattern over one unwrapped line
// of megabytes exhausts the engine's stack.
function base64LineEnd(text: string, at: number, indented: boolean, minimum: number): number {
  const n = text.length;
  let i = at;
  if (indented) while (text.charCodeAt(i) === 32 || text.charCodeAt(i) === 9) i++;
  const run = i;
  while (i < n && isBase64Char(text.charCodeAt(i))) i++;
  if (i - run < minimum) return -1;
  for (let pads = 0; pads < 2 && text.charCodeAt(i) === 61; pads++) i++;
  if (indented) while (text.charCodeAt(i) === 32 || text.charCodeAt(i) === 9) i++;
  let end: number;
  if (text.charCodeAt(i) === 13) {
    if (!indented && text.charCodeAt(i + 1) === 10) end = i + 2;
    else end = i + 1 >= n || isTerminator(text.charCodeAt(i + 1)) ? i + 1 : i;
  } else if (!indented && text.charCodeAt(i) === 10) end = i + 1;
  else if (i >= n || isTerminator(text.charCodeAt(i))) end = i;
  else return -1;
  if (!indented) return end;
  while (text.charCodeAt(end) === 10) {
    const next = base64LineEnd(text, end + 1, true, 1);
    if (next < 0) break;
    end = next;
  }
  return end;
}

const LINE_TERMINATOR = /[\n\r\u2028\u2029]/g;
// A line that opens, past its indentation, with a run long enough to be a
// base64 line: a text without one (most bodies) has none to drop.
const RUN_AT_LINE_START = /(?:^|[\n\r\u2028\u2029])[ \t]*[A-Za-z0-9+/]{40}/;

// The last text found without such a line: a body is looked at for base64
// lines twice, for its readable text and for its cleaned text.
let lastWithoutRun = "";

// The text without its base64 lines (see base64LineEnd), looked for at each
// line start.
function withoutBase64Lines(text: string, indented: boolean): string {
  if (text === lastWithoutRun) return text;
  if (!RUN_AT_LINE_START.test(text)) {
    lastWithoutRun = text;
    return text;
  }
  let out = "";
  let copied = 0;
  let at = 0;
  for (;;) {
    let next = at;
    const end = base64LineEnd(text, at, indented, 40);
    if (end >= 0) {
      out += text.slice(copied, at);
      copied = end;
      // A removed line that took its line break leaves a line start.
      if (isTerminator(text.charCodeAt(end - 1)) && end < text.length) {
        at = end;
        continue;
      }
      next = end;
    }
    LINE_TERMINATOR.lastIndex = next;
    const m = LINE_TERMINATOR.exec(text);
    if (!m) break;
    at = m.index + 1;
  }
  return copied === 0 ? text : out + text.slice(copied);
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

// References are read as the characters they stand for ("&#1055;&#1088;" is
// a word); only those left unread ("&nbsp" with no ";") are no letters.
function hasReadableText(body: string): boolean {
  const lines = withoutDashLines(withoutBase64Lines(withoutContentLines(body), true));
  const text = withoutTags(withoutElements(lines, " "));
  if (/\p{L}{2}/u.test(withoutReferences(text))) return true;
  return text.includes("&") && /\p{L}{2}/u.test(withoutReferences(decodeHtmlEntities(text)));
}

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

// Read from the tree of parts, an attached message's parts included.
export function attachmentFacts(raw: string, chosenBody: string, contentHeaders?: string): AttachmentFacts {
  return factsOf(readMessage(raw, contentHeaders), chosenBody);
}

function factsOf(root: MimePart, chosenBody: string): AttachmentFacts {
  const attached: MimePart[] = [];
  const calendars: MimePart[] = [];
  const images: MimePart[] = [];
  // Files sent without a disposition, named by their type's parameter.
  const files: MimePart[] = [];
  for (const p of partsOf(root)) {
    if (p.disposition === "attachment") attached.push(p);
    if (p.type === "text/calendar") calendars.push(p);
    if (p.type.startsWith("image/")) images.push(p);
    else if (p.disposition !== "attachment" && p.name !== null && !p.type.startsWith("multipart/") && !isMessagePart(p) && p.type !== "text/plain" && p.type !== "text/html") files.push(p);
  }
  const names: string[] = [];
  const add = (v: string | null) => {
    if (v && !names.includes(v)) names.push(v);
  };
  for (const p of attached) add(p.filename ?? p.name);
  for (const p of calendars) add(p.name);
  // An image the HTML shows by its Content-ID is part of the text, no attachment.
  for (const p of images) if (p.disposition === "attachment" || !p.contentId) add(p.name);
  for (const p of files) add(p.name);
  while (names.length < attached.length) names.push("unnamed");

  const hasCalendar = calendars.length > 0 || indexOfCaseless(chosenBody, "begin:vcalendar") >= 0;
  const readable = hasReadableText(chosenBody);
  const imagePart = images.length > 0;
  return { attachmentNames: names, hasCalendar, imageOnly: imagePart && !readable, emptyBody: !imagePart && !readable };
}

// Quoted-printable escapes are undone by the part that declares them, never
// here: "costs=50%" in a plain part is text.
export function preCleanBody(text: string): string {
  const stripped = withoutBase64Lines(replaceSpans(text, "BEGIN:VCALENDAR", "END:VCALENDAR", " "), false);
  return withoutElements(stripped, " ");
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

// A message without a text part of its own reads as its one part when that
// is text, else as nothing: its parts' raw headers, boundaries and encoded
// attachments are no text.
function fallbackText(root: MimePart): string {
  if (root.type.startsWith("multipart/") || isMessagePart(root) || root.disposition === "attachment") return "";
  return root.type.startsWith("text/") ? root.text : "";
}

function chooseClassifierBody(root: MimePart): string {
  const walked = walkTree(root);
  const plain = textOf(walked.plain);
  if (plainLength(plain) > PLAIN_BODY_THRESHOLD) return plain!;
  if (walked.html !== null) return walked.html.text;
  // A short plain part is still the message's text.
  if (plain !== null) return plain;
  return fallbackText(root);
}

// Both parts of the walk, decoded.
function walkDecoded(root: MimePart): TextParts {
  const walked = walkTree(root);
  return { plain: textOf(walked.plain), html: textOf(walked.html) };
}

function chooseReadableBody(root: MimePart): string {
  const parts = walkDecoded(root);
  const visible = visibleHtmlLength(parts.html);
  if (visible > 0 && visible * HTML_PREFERENCE_FACTOR >= plainLength(parts.plain)) return parts.html!;
  if (parts.plain !== null) return parts.plain;
  if (parts.html !== null) return parts.html;
  return fallbackText(root);
}

// One decision reads the same body more than once (its signals, then the
// classifier's prompt), and a scan decides several at once: the last few
// bodies are walked only the first time. A body is known by its text and
// its top-level content headers together.
const REMEMBERED_BODIES = 8;
const rememberedBodies: { raw: string; headers: string; result: ClassifierBodyText }[] = [];

const copyOf = (r: ClassifierBodyText): ClassifierBodyText => ({ ...r, attachments: [...r.attachments] });

function recalled(raw: string, headers: string): ClassifierBodyText | null {
  const hit = rememberedBodies.find((e) => e.raw === raw && e.headers === headers);
  return hit ? copyOf(hit.result) : null;
}

function remembered(raw: string, headers: string, result: ClassifierBodyText): ClassifierBodyText {
  rememberedBodies.unshift({ raw, headers, result: copyOf(result) });
  if (rememberedBodies.length > REMEMBERED_BODIES) rememberedBodies.length = REMEMBERED_BODIES;
  return result;
}

// Below this many characters the whole walk takes well under a millisecond,
// less than the hop to a new task costs in the web view.
const IN_TASKS_FROM_CHARS = 64 * 1024;

// Results a worker has already worked out for bodies the page is about to
// read (a scan's next messages), each taken once.
const preparedBodies = new Map<string, { headers: string; result: ClassifierBodyText }>();

export function offerClassifierBodyText(raw: string, result: ClassifierBodyText, contentHeaders?: string): void {
  preparedBodies.set(raw, { headers: contentHeaders ?? "", result });
}

export function withdrawClassifierBodyText(raw: string): void {
  preparedBodies.delete(raw);
}

function prepared(raw: string, headers: string): ClassifierBodyText | null {
  if (preparedBodies.size === 0) return null;
  const entry = preparedBodies.get(raw);
  // A scan's bodies are bodies, asked for with their headers or without.
  if (entry === undefined || entry.headers !== (headers === MAYBE_WHOLE ? "" : headers)) return null;
  preparedBodies.delete(raw);
  return remembered(raw, headers, entry.result);
}

// `contentHeaders`: the top-level Content-Type, Content-Transfer-Encoding and
// Content-Disposition of a body that comes without its header block (a
// "mail:new" body), "" for a body whose message had none; without them the
// text is read as a whole message or as a bare body.
// Remembered bodies are known by their content headers, or by this when the
// text may be a whole message.
const MAYBE_WHOLE = "\u0000";

export function classifierBodyText(raw: string, contentHeaders?: string): ClassifierBodyText {
  const headers = contentHeaders ?? MAYBE_WHOLE;
  return recalled(raw, headers) ?? prepared(raw, headers) ?? remembered(raw, headers, runSteps(classifierBodySteps(raw, contentHeaders)));
}

// The same a pass per task for a large body, for the triage of a new message.
export async function classifierBodyTextInTasks(raw: string, contentHeaders?: string): Promise<ClassifierBodyText> {
  const headers = contentHeaders ?? MAYBE_WHOLE;
  const known = recalled(raw, headers) ?? prepared(raw, headers);
  if (known) return known;
  const steps = classifierBodySteps(raw, contentHeaders);
  return remembered(raw, headers, raw.length < IN_TASKS_FROM_CHARS ? runSteps(steps) : await runStepsInTasks(steps));
}

function* classifierBodySteps(raw: string, contentHeaders?: string): Generator<void, ClassifierBodyText, void> {
  const root = readMessage(raw, contentHeaders);
  const chosen = chooseClassifierBody(root);
  yield;
  const facts = factsOf(root, chosen);
  yield;
  const cleaned = anchorsToHrefs(preCleanBody(chosen));
  yield;
  // References are read as characters, as the readable text reads them: a
  // Cyrillic text written as "&#1055;..." is words, not blanks.
  const text = collapseWhiteSpace(decodeHtmlEntities(withoutTags(cleaned))).trim();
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
function* readableBodySteps(raw: string, contentHeaders?: string): Generator<void, string, void> {
  const root = readMessage(raw, contentHeaders);
  const chosen = chooseReadableBody(root);
  yield;
  const facts = factsOf(root, chosen);
  yield;
  let text = preCleanBody(chosen).replace(/[\u0001\u0002]/g, "");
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

export const readableBodyText = (raw: string, contentHeaders?: string): string => runSteps(readableBodySteps(raw, contentHeaders));
export const readableBodyTextInTasks = (raw: string, contentHeaders?: string): Promise<string> =>
  runStepsInTasks(readableBodySteps(raw, contentHeaders));

export function htmlBodyForStructure(raw: string, contentHeaders?: string): string | null {
  // A whole single-part HTML message is found by the walk as its own part.
  const parts = walkDecoded(readMessage(raw, contentHeaders));
  const html = parts.html;
  if (html === null) return null;
  const visible = visibleHtmlLength(html);
  if (visible === 0 || visible * HTML_PREFERENCE_FACTOR < plainLength(parts.plain)) return null;
  return preCleanBody(html);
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
  if (!text.includes("&")) return text;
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
