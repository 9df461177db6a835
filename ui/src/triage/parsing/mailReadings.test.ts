// The readings the core and the page must both give of mail as real mailers
// write it, malformed too (tests/fixtures/mail_readings.json, shared with the
// core's tests): the page reads each file from its bytes, as a dropped file,
// and from the text the core would hand it, as it reads every message. The
// window reads the same table with its own decoders (tests/e2e/mime_matrix_window.test.mjs).
import { describe, expect, it } from "vitest";
import table from "../../../../tests/fixtures/mail_readings.json";
import { bytesOfBase64, tableReadingProblems, type TableReading } from "./readingChecks";

const readings = (table as { readings: TableReading[] }).readings;
const strictUtf8 = new TextDecoder("utf-8", { fatal: true });

// A file that is not UTF-8 reaches the page as text only through the core.
const textOf = (r: TableReading) => {
  try {
    return strictUtf8.decode(bytesOfBase64(r.raw));
  } catch {
    return null;
  }
};

describe("mail as real mailers write it reads as the shared table says", () => {
  it("has readings", () => expect(readings.length).toBeGreaterThan(0));

  it.each(readings.map((r) => [r.name, r] as const))("%s, from its bytes", (_name, r) => {
    expect(tableReadingProblems(r, bytesOfBase64(r.raw))).toEqual([]);
  });

  it.each(readings.filter((r) => textOf(r) !== null).map((r) => [r.name, r] as const))("%s, as text", (_name, r) => {
    expect(tableReadingProblems(r, textOf(r)!)).toEqual([]);
  });
});
