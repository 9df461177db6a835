// Whatever a sender writes, the tree of parts reads it without throwing, and
// a text sent through either transfer encoding comes back as it was written:
// the encoding is undone to bytes first, the charset read once after.
import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { classifierBodyText, decodeTransferEncoding, parseRawMessage, readableBodyText } from ".";

// Quoted-printable as mailers write it: bytes past ASCII, "=" and some
// printable ones escaped, soft breaks wherever `breaks` says.
function quotedPrintable(bytes: Uint8Array, escapeAlso: (b: number) => boolean, breaks: number[]): string {
  let out = "";
  bytes.forEach((b, i) => {
    out += b >= 0x80 || b < 0x20 || b === 0x3d || escapeAlso(b) ? `=${b.toString(16).toUpperCase().padStart(2, "0")}` : String.fromCharCode(b);
    if (breaks.includes(i)) out += "=\r\n";
  });
  return out;
}

// Each property runs the same cases every time; a failure prints this seed
// with the path of the case, which reruns it.
const SEED = 7_342_981;
const runs = { seed: SEED };

// Bytes that are valid UTF-8 and hold more than ASCII read as UTF-8 whatever
// legacy label they carry; others as the label says.
const strictUtf8 = new TextDecoder("utf-8", { fatal: true });
function legacyReading(bytes: Uint8Array, charset: string): string {
  if (bytes.some((b) => b >= 0x80)) {
    try {
      return strictUtf8.decode(bytes);
    } catch {
      // not UTF-8
    }
  }
  return new TextDecoder(charset).decode(bytes);
}

const base64 = (bytes: Uint8Array) => btoa(Array.from(bytes, (b) => String.fromCharCode(b)).join(""));

describe("a text part comes back as written", () => {
  it("through quoted-printable and base64, in UTF-8", () => {
    fc.assert(
      fc.property(fc.string({ unit: "grapheme", maxLength: 60 }), fc.array(fc.nat(200)), fc.boolean(), (text, breaks, escapeLetters) => {
        const bytes = new TextEncoder().encode(text.replace(/\r/g, ""));
        const expected = new TextDecoder().decode(bytes);
        expect(decodeTransferEncoding(quotedPrintable(bytes, (b) => escapeLetters && b > 0x40, breaks), "quoted-printable", "utf-8")).toBe(expected);
        expect(decodeTransferEncoding(base64(bytes), "base64", "UTF-8")).toBe(expected);
      }),
      runs,
    );
  });

  // Whatever the bytes: a Shift_JIS or Big5 character whose second byte is
  // printable is read whole, escaped or not.
  it("through quoted-printable, in multi-byte charsets", () => {
    fc.assert(
      fc.property(
        fc.uint8Array({ maxLength: 80 }),
        fc.constantFrom("shift_jis", "big5", "gbk", "euc-kr", "euc-jp", "gb18030"),
        fc.integer({ min: 0, max: 255 }),
        fc.array(fc.nat(100)),
        (bytes, charset, cut, breaks) => {
          const expected = legacyReading(bytes, charset);
          const text = quotedPrintable(bytes, (b) => b > cut, breaks);
          expect(decodeTransferEncoding(text, "quoted-printable", charset)).toBe(expected);
        },
      ),
      // Besides the seeded cases, legacy text that opens with the bytes of a
      // UTF-8 byte order mark (once in about 60 runs of random bytes).
      { ...runs, examples: [[Uint8Array.from([0xef, 0xbb, 0xbf, 0xc4, 0xe3, 0xba, 0xc3]), "gbk", 0x7f, []], [Uint8Array.from([0xef, 0xbb, 0xbf, 0xa4, 0xa4]), "big5", 0, [1]]] },
    );
  });
});

describe("nothing throws", () => {
  const pieces = fc.constantFrom(
    "\r\n", "\n", "\r", "--b", "--b--", "Content-Type: multipart/mixed; boundary=b", "Content-Type: text/plain; charset=iso-2022-jp",
    "Content-Type: message/rfc822", "Content-Transfer-Encoding: base64", "Content-Transfer-Encoding: quoted-printable",
    "Content-Disposition: attachment", "From: a@b.c", "=?utf-7?B?K0FHRS0=?=", "=E9=", "+AGE", "\x1b$B", "QUJD", "<p>&#1055;", "é", "",
  );
  it("on any mix of MIME pieces, as text and as bytes", () => {
    fc.assert(
      fc.property(fc.array(pieces, { maxLength: 40 }), fc.option(fc.array(pieces, { maxLength: 4 })), (parts, head) => {
        const raw = parts.join("");
        const headers = head === null ? undefined : head.join("\r\n");
        expect(typeof classifierBodyText(raw, headers).body).toBe("string");
        expect(typeof readableBodyText(raw, headers)).toBe("string");
        expect(typeof parseRawMessage(raw).from).toBe("string");
        expect(typeof parseRawMessage(Uint8Array.from(raw, (c) => c.charCodeAt(0) & 0xff)).subject).toBe("string");
      }),
      runs,
    );
  });
});
