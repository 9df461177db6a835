// The page's reading of generated mail in every shape, transfer encoding and
// charset, held against a reference decoder's reading of the same messages:
// the core's "mail:new" record of each (its body and content headers), the
// text the core answers for the file dropped on the window, which is what the
// Dropzone parses, and the raw file's bytes. The corpus comes from the
// core's mime_matrix program, named by TANDREL_MIME_MATRIX (set by scripts/test).
import { describe, expect, it } from "vitest";
import { mimeMatrixCases, mimeMatrixProgram, type MimeMatrixCase as Case } from "../../../../tests/mime_matrix/cases.mjs";
import { classifierBodyText, parseRawMessage, readableBodyText } from ".";
import { HTML_PREFERENCE_FACTOR, PLAIN_BODY_THRESHOLD } from "./bodyText";

const program = mimeMatrixProgram();
const cases = program ? mimeMatrixCases(program).filter((c) => c.clean) : [];

const normal = (text: string) => text.replace(/\s+/gu, " ").trim();
const textContent = (html: string) => new DOMParser().parseFromString(html, "text/html").body.textContent ?? "";

// The notes and the attachment summary the classifier puts before the text.
const withoutNotes = (body: string) => {
  const cut = body.indexOf("\n\n");
  const head = cut < 0 ? "" : body.slice(0, cut);
  return head !== "" && head.split("\n").every((l) => /^(?:\[\d+ attachments?: .*\]|This email .*)$/.test(l)) ? body.slice(cut + 2) : body;
};

// The reference's text of the part each rendering reads, by the page's own
// choice between the plain and the HTML part.
function expected(ref: Case["reference"]) {
  const plain = ref.plain === null ? null : normal(ref.plain);
  const html = ref.html === null ? null : normal(textContent(ref.html));
  const plainLength = plain?.length ?? 0;
  const visible = html?.length ?? 0;
  const classifier = plain !== null && plainLength > PLAIN_BODY_THRESHOLD ? plain : (html ?? plain ?? "");
  const readable = visible > 0 && visible * HTML_PREFERENCE_FACTOR >= plainLength ? html! : (plain ?? html ?? "");
  return { classifier, readable };
}

function check(c: Case, body: string, contentHeaders: string | undefined, from: string, subject: string) {
  const want = expected(c.reference);
  const got = {
    classifier: normal(withoutNotes(classifierBodyText(body, contentHeaders).body)),
    readable: normal(readableBodyText(body, contentHeaders)),
    from,
    subject,
  };
  const message = `${c.name} (${c.eml})`;
  expect(got, message).toEqual({ ...want, from: c.reference.from, subject: c.reference.subject });
  if (!c.reference.texts.some((t) => t.includes("\ufffd"))) expect(JSON.stringify(got), message).not.toContain("\ufffd");
}

describe.skipIf(!program)("generated mail reads as the reference decoder reads it", () => {
  it.each(cases.map((c) => [c.name, c] as const))("%s, from the core's event", (_name, c) => {
    expect(c.event, `${c.name}: the core made no event`).not.toBeNull();
    const e = c.event!;
    check(c, e.body, e.contentHeaders, e.from, e.subject);
  });

  it.each(cases.map((c) => [c.name, c] as const))("%s, dropped as a file", (_name, c) => {
    expect(c.dropped, `${c.name}: the core refused the file`).not.toBeNull();
    const parsed = parseRawMessage(c.dropped!);
    check(c, parsed.body, parsed.contentHeaders, parsed.from, parsed.subject);
  });

  it.each(cases.map((c) => [c.name, c] as const))("%s, read from the file's bytes", (_name, c) => {
    const parsed = parseRawMessage(c.bytes);
    check(c, parsed.body, parsed.contentHeaders, parsed.from, parsed.subject);
  });
});

describe.skipIf(program)("generated mail against the reference decoder", () => {
  it.skip("needs TANDREL_MIME_MATRIX: the path of the core's mime_matrix program (build/tests/mime_matrix/mime_matrix)", () => {});
});
