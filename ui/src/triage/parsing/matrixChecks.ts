// The page's reading of one message of the core's MIME corpus held against
// the reference readers' (test use only): the same checks in Node and, with
// the engine's own decoders, in the window. A message is read three ways:
// the core's "mail:new" record (its body and content headers), the text the
// core answers for the file dropped on the window, and the file's bytes.
import { classifierBodyText, parseRawMessage, readableBodyText } from ".";
import { HTML_PREFERENCE_FACTOR, PLAIN_BODY_THRESHOLD } from "./bodyText";
import { normal, withoutNotes } from "./readingChecks";

export interface MatrixReading {
  subject: string;
  from: string;
  texts: string[];
  plain: string | null;
  html: string | null;
  attached?: string[];
}

// What of a corpus line the checks read; `bytes` in base64 where the line
// travels as JSON (into the window).
export interface MatrixCase {
  name: string;
  eml: string;
  layer?: "generated" | "malformed";
  faults?: string[];
  reference: MatrixReading;
  python?: MatrixReading & { clean: boolean };
  intended?: MatrixReading;
  readers?: string[];
  clean: boolean;
  event: { from: string; subject: string; body: string; contentHeaders?: string } | null;
  dropped: string | null;
  bytes: Uint8Array | string;
}

export type MatrixPath = "event" | "dropped" | "bytes";

const textContent = (html: string) => new DOMParser().parseFromString(html, "text/html").body.textContent ?? "";

// A reader's text of the part each rendering reads, by the page's own choice
// between the plain and the HTML part.
function expected(ref: MatrixReading) {
  const plain = ref.plain === null ? null : normal(ref.plain);
  const html = ref.html === null ? null : normal(textContent(ref.html));
  const plainLength = plain?.length ?? 0;
  const visible = html?.length ?? 0;
  const classifier = plain !== null && plainLength > PLAIN_BODY_THRESHOLD ? plain : (html ?? plain ?? "");
  const readable = visible > 0 && visible * HTML_PREFERENCE_FACTOR >= plainLength ? html! : (plain ?? html ?? "");
  return { classifier, readable, from: ref.from, subject: ref.subject };
}

const bytesOf = (b: Uint8Array | string) => (typeof b === "string" ? Uint8Array.from(atob(b), (c) => c.charCodeAt(0)) : b);

export function pageReading(c: MatrixCase, path: MatrixPath) {
  let body: string;
  let contentHeaders: string | undefined;
  let from: string;
  let subject: string;
  if (path === "event") {
    if (c.event === null) return null;
    ({ body, contentHeaders, from, subject } = c.event);
  } else {
    if (path === "dropped" && c.dropped === null) return null;
    const parsed = parseRawMessage(path === "dropped" ? c.dropped! : bytesOf(c.bytes));
    ({ body, contentHeaders, from, subject } = parsed);
  }
  // As the product reads a body: never as a whole message.
  const classifierBody = classifierBodyText(body, contentHeaders ?? "").body;
  return {
    classifier: normal(withoutNotes(classifierBody)),
    readable: normal(withoutNotes(readableBodyText(body, contentHeaders ?? ""))),
    from,
    subject,
    notes: classifierBody.slice(0, Math.max(0, classifierBody.indexOf("\n\n"))),
  };
}

const HEADER_LINE = /\b(?:content-(?:type|transfer-encoding|disposition)|mime-version)[ \t]*:/i;

// What is wrong with the page's reading of one message by one path: [] when
// nothing. A generated (well-formed) message reads as GMime reads it. A
// malformed one reads as the sender wrote it wherever a reference does;
// where none does, as the sender wrote it or as one of the references read
// it. Never U+FFFD where the text the page must give has none, never header
// lines or an "empty" note the sender did not write, never an attached
// message's text as the message's own.
export function readingProblems(c: MatrixCase, path: MatrixPath): string[] {
  const got = pageReading(c, path);
  if (got === null) return [`${path}: the core gave nothing to read`];
  const malformed = c.layer === "malformed" && c.intended !== undefined;
  const intended = malformed ? c.intended! : c.reference;
  const candidates = malformed && (c.readers ?? []).length === 0 ? [intended, c.reference, ...(c.python ? [c.python] : [])] : [intended];
  const shown = { classifier: got.classifier, readable: got.readable, from: got.from, subject: got.subject };
  // A reader's HTML text runs a block's words into the text before it
  // ("x<p>y" is "xy"), where the page breaks the line: white space counts
  // for nothing in the texts, so long as the words are the same.
  const bare = (t: string) => t.replace(/\s+/gu, "");
  const sameText = (a: string, b: string) => a === b || bare(a) === bare(b);
  const matches = candidates
    .map(expected)
    .find((want) => want.from === shown.from && want.subject === shown.subject && sameText(want.classifier, shown.classifier) && sameText(want.readable, shown.readable));
  const problems: string[] = [];
  if (!matches) problems.push(`${path}: read ${JSON.stringify(shown)}, expected ${JSON.stringify(expected(intended))}`);
  const wanted = [...intended.texts, intended.from, intended.subject].join("\n");
  if (!wanted.includes("\ufffd") && JSON.stringify(shown).includes("\ufffd")) problems.push(`${path}: U+FFFD in ${JSON.stringify(shown)}`);
  if (!HEADER_LINE.test(wanted) && (HEADER_LINE.test(got.classifier) || HEADER_LINE.test(got.readable))) problems.push(`${path}: header lines read as text`);
  if (/the body is empty/.test(got.notes) && normal(intended.texts.join(" ")) !== "") problems.push(`${path}: an "empty" note over a body with text`);
  for (const inner of intended.attached ?? []) {
    const text = normal(inner);
    if (text !== "" && !normal(intended.texts.join(" ")).includes(text) && (got.classifier.includes(text) || got.readable.includes(text)))
      problems.push(`${path}: an attached message's text read as the message's own`);
  }
  return problems;
}

export const MATRIX_PATHS: MatrixPath[] = ["event", "dropped", "bytes"];
