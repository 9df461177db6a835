// The scanners that stand in for patterns give what the patterns give, on the
// inputs where a scan from one character to the next can go wrong: lone CRs
// and other line terminators, runs across soft line breaks, white space of
// every kind, case that only looks ASCII, and the limits of the walk.
import { describe, expect, it } from "vitest";
import { attachmentFacts, classifierBodyText, decodeTransferEncoding, findBoundary, htmlBodyForStructure, preCleanBody, readableBodyText } from ".";
import { decodeQuotedPrintableRuns, removeSoftLineBreaks } from "./bytes";
import { collapseLineSpace, collapseWhiteSpace, indexOfCaseless, replaceAnyTags, replaceReferences, replaceSpans } from "./markup";

const B64 = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNk"; // 40 characters of the alphabet

describe("each scanner matches its pattern", () => {
  const cases: [string, (t: string) => unknown, (t: string) => unknown, string[]][] = [
    [
      "white space runs",
      collapseWhiteSpace,
      (t) => t.replace(/\s+/g, " "),
      ["a \r\n b", "\t", " ", "a  b", " lead", "trail ", "a\u00a0b", "a\u3000 b", "\ufeffa", "a\u2028b", "\v\f x", "a\r\rb", "é  ü\n", " \nb", "a\n \t\nb  \n"],
    ],
    ["line space runs", collapseLineSpace, (t) => t.replace(/[^\S\n]+/g, " "), ["a \r\n b", "a\t\tb\n", "\u00a0 \n "]],
    [
      "character references",
      (t) => replaceReferences(t, " "),
      (t) => t.replace(/&(?:#x[0-9A-Fa-f]+|#[0-9]+|[A-Za-z][A-Za-z0-9]*);/g, " "),
      ["&amp;", "&#x41;", "&#x;", "&#X41;", "&#65", "&#65;", "&a1b;", "&1;", "&&amp;", "&#x4g;", "&;", "x&", "&amp"],
    ],
    [
      "any tags",
      (t) => replaceAnyTags(t, " "),
      (t) => t.replace(/<\/?[A-Za-z!][^>]*>/g, " "),
      ["a<b>c", "</>", "<1>", "<!x>", "a < b > c", "<a<b>", "</!x>", "<", "x<y", "<a_b>", "<p", "<p>x</p"],
    ],
    [
      "caseless search",
      (t) => [indexOfCaseless(t, "begin:vcalendar"), indexOfCaseless(t, "content-type:"), indexOfCaseless(t, "k-")],
      (t) => [/begin:vcalendar/i, /content-type:/i, /k-/i].map((p) => p.exec(t)?.index ?? -1),
      ["xBEGIN:vCalendar", "Content_Type: CONTENT-TYPE:", "\u212a- K-", "begin:vcalenda", "content-type"],
    ],
    [
      "spans",
      (t) => replaceSpans(t, "BEGIN:VCALENDAR", "END:VCALENDAR", " "),
      (t) => t.replace(/BEGIN:VCALENDAR[\s\S]*?END:VCALENDAR/gi, " "),
      ["a begin:vcalendar x end:vcalendar b BEGIN:VCALENDAR y", "BEGIN:VCALENDARend:VCALENDAREND:VCALENDAR"],
    ],
    [
      "quoted-printable in one pass",
      (t) => decodeTransferEncoding(t, "quoted-printable"),
      (t) => decodeQuotedPrintableRuns(t.replace(/=\r?\n/g, "")),
      ["Gr=C3=\r\n=BC=C3=9Fe", "=4=\r\n1", "a==\r\n41", "=\n=\r\nx", "=3D=\r\n", "=E2=80=\r\n=\r\n=94", "=\r=\n", "x=\r\n",
        "caf\u00e9=C3=A9=\r\n\u00fc", `${"\u65e5\u672c\u8a9e".repeat(50)}=E6=97=A5 \ud83d\ude00=`, "=", "=4", "=\r\n"],
    ],
    ["soft line breaks", removeSoftLineBreaks, (t) => t.replace(/=\r?\n/g, ""), ["=\r\n", "==\n", "=\r", "a=\r\n=\nb", "=\r\r\n"]],
  ];
  for (const [name, scan, pattern, inputs] of cases)
    it.each(inputs)(`${name}: %j`, (input) => expect(scan(input)).toEqual(pattern(input)));
});

describe("base64 lines are dropped from wherever a line starts", () => {
  it.each([
    ["after a lone CR", `Hello there\r${B64}==\r\nbye now`, "Hello there\rbye now"],
    ["after a line separator", `Hello there\u2028${B64}\nbye now`, "Hello there\u2028bye now"],
    ["not when indented", `Hello there\n  ${B64}\n${B64}\nbye now`, `Hello there\n  ${B64}\nbye now`],
    ["not when shorter", `Hello there\n${B64.slice(1)}\nbye now`, `Hello there\n${B64.slice(1)}\nbye now`],
    ["after a short line", `ab\n${B64}\nbye now`, "ab\nbye now"],
    ["after a line of a short run", `${"-".repeat(38)}ab\n${B64}\nbye`, `${"-".repeat(38)}ab\nbye`],
    ["after a run one short", `${B64.slice(1)}\n${B64}\nbye`, `${B64.slice(1)}\nbye`],
    ["not within a line", `see ${B64}${B64} here\n${B64}+/\n`, `see ${B64}${B64} here\n`],
    ["at the end", `x\r\n${"a".repeat(39)}.${B64}`, `x\r\n${"a".repeat(39)}.${B64}`],
    ["the last line", `x\r\n${B64}${B64}`, "x\r\n"],
  ])("%s", (_name, body, cleaned) => expect(preCleanBody(body)).toBe(cleaned));

  it("are dropped from both the readable check and the classifier's text of one body", () => {
    const body = `Hello there, a short note.\r\n${B64}\r\n${B64}==\r\nbye now`;
    expect(classifierBodyText(body).body).toBe("Hello there, a short note. bye now");
  });

  it.each([
    ["content line and base64 run", `Content-Type: x\r\n${B64}\r\nQUJD\r\n`, true],
    ["indented run after a lone CR", `x\r  ${B64}\r\n`, true],
    ["a word before it", `ab\r  ${B64}\r\n`, false],
    ["indented runs after a short line", `x\n  ${B64}\n QUJD\n`, true],
    ["indented runs after a long dash line", `${"-".repeat(45)}\n\t${B64}\n QUJD\n`, true],
  ])("readable text: %s", (_name, body, empty) => expect(attachmentFacts("", body).emptyBody).toBe(empty));
});

describe("the walk", () => {
  const lines = (n: number) => Array.from({ length: n }, (_, i) => `line ${i}`).join("\r\n");
  it.each([
    ["a boundary line among the first hundred", `${lines(98)}\r\n--edge\r\nContent-Type: text/plain\r\n\r\nx`, "edge"],
    ["its part header past them", `${lines(99)}\r\n--edge\r\nContent-Type: text/plain\r\n\r\nx`, null],
    ["a boundary line before a blank one", `--edge\r\n\r\nContent-Type: text/plain\r\n\r\nx`, "edge"],
    ["a blank line pushing it past them", `${lines(98)}\r\n--edge\r\n\r\nContent-Type: text/plain\r\n\r\nx`, null],
  ])("finds %s", (_name, body, boundary) => expect(findBoundary(body)).toBe(boundary));

  // The classifier stops at a long plain part; the readable text still goes
  // on to the HTML part after the attachment, and no later plain part counts.
  const mixed = [
    "--m",
    "Content-Type: text/plain; charset=utf-8",
    "",
    "A plain part long enough to be the classifier's text.",
    "--m",
    'Content-Type: application/pdf; name="r.pdf"',
    'Content-Disposition: attachment; filename="r.pdf"',
    "Content-Transfer-Encoding: base64",
    "",
    B64,
    "--m",
    "Content-Type: text/html",
    "",
    "<p>The <b>HTML</b> part, which reads longer than the plain one does.</p>",
    "--m",
    "Content-Type: text/plain",
    "",
    "A second plain part, never read.",
    "--m--",
    "",
  ].join("\r\n");
  it("reads what each rendering needs of a mixed message", () => {
    expect(classifierBodyText(mixed)).toEqual({
      body: "[1 attachment: r.pdf]\n\nA plain part long enough to be the classifier's text.",
      attachments: ["r.pdf"],
      imageOnly: false,
      emptyBody: false,
    });
    expect(readableBodyText(mixed)).toBe("The HTML part, which reads longer than the plain one does.");
    expect(htmlBodyForStructure(mixed)).toBe("<p>The <b>HTML</b> part, which reads longer than the plain one does.</p>");
  });
});
