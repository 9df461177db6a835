// The readings the core and the page must both give of mail as real mailers
// write it, malformed too (tests/fixtures/mail_readings.json, shared with the
// core's tests): the page reads each file from its bytes, as a dropped file,
// and from the text the core would hand it, as it reads every message.
import { describe, expect, it } from "vitest";
import table from "../../../../tests/fixtures/mail_readings.json";
import { classifierBodyText, parseRawMessage, readableBodyText } from ".";
import { normal, withoutNotes } from "./readingChecks";

interface Reading {
  name: string;
  raw: string;
  expect: { subject: string; from: string; text: string; attachments: string[]; attachedTexts: string[] };
}

const readings = (table as { readings: Reading[] }).readings;
const bytesOf = (base64: string) => Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
const strictUtf8 = new TextDecoder("utf-8", { fatal: true });

function pageReading(message: string | Uint8Array) {
  const parsed = parseRawMessage(message);
  const classifier = classifierBodyText(parsed.body, parsed.contentHeaders);
  return {
    subject: parsed.subject,
    from: parsed.from,
    text: normal(withoutNotes(readableBodyText(parsed.body, parsed.contentHeaders))),
    attachments: classifier.attachments,
    classifierText: normal(withoutNotes(classifier.body)),
    emptyBody: classifier.emptyBody,
  };
}

describe("mail as real mailers write it reads as the shared table says", () => {
  it("has readings", () => expect(readings.length).toBeGreaterThan(0));

  // A file that is not UTF-8 reaches the page as text only through the core.
  const asText = readings.filter((r) => {
    try {
      strictUtf8.decode(bytesOf(r.raw));
      return true;
    } catch {
      return false;
    }
  });

  const cases = [
    ...readings.map((r) => [`${r.name}, from its bytes`, r, bytesOf(r.raw)] as const),
    ...asText.map((r) => [`${r.name}, as text`, r, new TextDecoder().decode(bytesOf(r.raw))] as const),
  ];
  it.each(cases)("%s", (_name, r, message) => {
    const want = r.expect;
    const reading = pageReading(message);
    // The page's text shows a link's target beside its words.
    const got = { ...reading, text: normal(reading.text.replace(/https?:\/\/\S+/g, (url) => (want.text.includes(url) ? url : ""))) };
    expect({ subject: got.subject, from: got.from, text: got.text, attachments: got.attachments }).toEqual({
      subject: want.subject,
      from: want.from,
      text: normal(want.text),
      attachments: want.attachments,
    });
    if (normal(want.text) !== "") expect(got.emptyBody).toBe(false);
    expect(got.classifierText).not.toContain("\ufffd");
    for (const inner of want.attachedTexts) {
      expect(got.text).not.toContain(normal(inner));
      expect(got.classifierText).not.toContain(normal(inner));
    }
  });
});
