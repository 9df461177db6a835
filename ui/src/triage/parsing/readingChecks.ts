// What the tests of the page's reading compare (test use only, in Node and
// in the window): text with its white space runs as one space, a rendering
// without the notes and the attachment summary before its text, and the
// page's reading of an entry of the shared table of mail readings
// (tests/fixtures/mail_readings.json).
import { classifierBodyText, parseRawMessage, readableBodyText } from ".";

export const normal = (text: string) => text.replace(/\s+/gu, " ").trim();

export const withoutNotes = (body: string) => {
  const cut = body.indexOf("\n\n");
  const head = cut < 0 ? body : body.slice(0, cut);
  const notes = head !== "" && head.split("\n").every((l) => /^(?:\[\d+ attachments?: .*\]|This email .*)$/.test(l));
  return notes ? (cut < 0 ? "" : body.slice(cut + 2)) : body;
};

export interface TableReading {
  name: string;
  raw: string;
  expect: { subject: string; from: string; text: string; attachments: string[]; attachedTexts: string[] };
}

export const bytesOfBase64 = (base64: string) => Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));

// What is wrong with the page's reading of one entry, read from its bytes
// or from its text: [] when nothing.
export function tableReadingProblems(r: TableReading, message: string | Uint8Array): string[] {
  const want = r.expect;
  const parsed = parseRawMessage(message);
  // As the product reads a body: never as a whole message.
  const classifier = classifierBodyText(parsed.body, parsed.contentHeaders ?? "");
  // The page's text shows a link's target beside its words.
  const readable = normal(withoutNotes(readableBodyText(parsed.body, parsed.contentHeaders ?? "")));
  const text = normal(readable.replace(/https?:\/\/\S+/g, (url) => (want.text.includes(url) ? url : "")));
  const got = { subject: parsed.subject, from: parsed.from, text, attachments: classifier.attachments };
  const wanted = { subject: want.subject, from: want.from, text: normal(want.text), attachments: want.attachments };
  const problems: string[] = [];
  if (JSON.stringify(got) !== JSON.stringify(wanted)) problems.push(`read ${JSON.stringify(got)}, expected ${JSON.stringify(wanted)}`);
  if (wanted.text !== "" && classifier.emptyBody) problems.push("an empty body");
  const classifierText = normal(withoutNotes(classifier.body));
  if (classifierText.includes("\ufffd")) problems.push(`U+FFFD in ${JSON.stringify(classifierText)}`);
  for (const inner of want.attachedTexts)
    if (text.includes(normal(inner)) || classifierText.includes(normal(inner))) problems.push(`an attached message's text read as its own: ${inner}`);
  return problems;
}
