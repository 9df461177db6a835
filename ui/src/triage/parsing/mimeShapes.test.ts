// Mail shapes that real mailers write and that were once read wrongly: each
// row is a message (or an event body with its content headers) and what the
// model, the reader and the unsubscribe links must get from it.
import { describe, expect, it } from "vitest";
import { classifierBodyText, decodeEncodedWords, extractUnsubscribeLinks, parseRawMessage, rawBodyOf, readableBodyText, stripMimeHeaderBlock } from ".";

const CRLF = "\r\n";
const lines = (...l: string[]) => l.join(CRLF);
const message = (head: string[], body: string) => lines("From: a@example.org", "To: b@example.net", "Subject: s", "MIME-Version: 1.0", ...head, "", body);

const KOREAN = "안녕하세요 여러분, 회의는 내일 오전 열 시입니다.";
const KOREAN_B64 = "7JWI64WV7ZWY7IS47JqUIOyXrOufrOu2hCwg7ZqM7J2Y64qUIOuCtOydvCDsmKTsoIQg7Je0IOyLnOyeheuLiOuLpC4=";
// "グループへの配信に失敗しました" in Shift_JIS, only its bytes past ASCII escaped.
const SJIS_QP = "=83O=83=8B=81[=83v=82=D6=82=CC=94z=90M=82=C9=8E=B8=94s=82=B5=82=DC=82=B5=82=BD";
const SJIS_TEXT = "グループへの配信に失敗しました";
// "ご確認ください" in ISO-2022-JP: 7-bit, escapes and all.
const JIS = "\x1b$B$43NG'$/$@$5$$\x1b(B";

interface Shape {
  name: string;
  body: string;
  contentHeaders?: string;
  // What both renderings must hold, and must not.
  holds: string;
  lacks?: RegExp;
  attachments?: string[];
}

const shapes: Shape[] = [
  {
    name: "a single-part base64 event body",
    body: KOREAN_B64,
    contentHeaders: lines("Content-Type: text/plain; charset=utf-8", "Content-Transfer-Encoding: base64"),
    holds: KOREAN,
    lacks: /no readable text|7JWI/,
  },
  {
    name: "a single-part quoted-printable Latin-1 event body",
    body: "La pr=E9sence co=FBte 249,00 =80.",
    contentHeaders: lines("Content-Type: text/plain; charset=ISO-8859-1", "Content-Transfer-Encoding: quoted-printable"),
    holds: "La présence coûte 249,00 €.",
  },
  {
    name: "a single-part HTML event body with its type folded",
    body: "<p>Bonjour <b>=C3=A0 tous</b></p>",
    contentHeaders: lines("Content-Type: text/html;", '\tcharset="utf-8"', "Content-Transfer-Encoding: quoted-printable"),
    holds: "Bonjour à tous",
    lacks: /<p>|=C3/,
  },
  {
    name: "Shift_JIS through quoted-printable",
    body: message(["Content-Type: text/plain; charset=shift_jis", "Content-Transfer-Encoding: quoted-printable"], SJIS_QP),
    holds: SJIS_TEXT,
    lacks: /\ufffd/,
  },
  {
    name: "a 7-bit ISO-2022-JP part",
    body: message(["Content-Type: multipart/alternative; boundary=jj"], lines("--jj", "Content-Type: text/plain; charset=ISO-2022-JP", "Content-Transfer-Encoding: 7bit", "", JIS, "--jj--")),
    holds: "ご確認ください",
    lacks: /\$B/,
  },
  {
    name: "ISO-2022-JP through quoted-printable, all of it 7-bit",
    body: message(["Content-Type: text/plain; charset=iso-2022-jp", "Content-Transfer-Encoding: quoted-printable"], "=1B$B$43NG'$/$@$5$$=1B(B"),
    holds: "ご確認ください",
    lacks: /\$B/,
  },
  {
    name: "UTF-7 through quoted-printable",
    body: message(["Content-Type: text/plain; charset=utf-7", "Content-Transfer-Encoding: quoted-printable"], "Fr=2BAPY-sche und 1+-1 sind=\r\n zwei."),
    holds: "Frösche und 1+1 sind zwei.",
  },
  {
    name: "a UTF-7 part",
    body: message(["Content-Type: text/plain; charset=utf-7"], "Fr+APY-sche und 1+-1 sind zwei."),
    holds: "Frösche und 1+1 sind zwei.",
  },
  {
    name: "an event body kept without its content headers, with an equals sign",
    body: "Delivery costs=50% more from Monday; ids a=C3 stay.",
    holds: "costs=50% more",
  },
  {
    name: "a boundary ending in a dash, the top headers gone",
    body: rawBodyOf(
      message(['Content-Type: multipart/alternative; boundary="----=_NextPart_01-"'], lines("------=_NextPart_01-", "Content-Type: text/plain; charset=utf-8", "", "The plain text of a message whose boundary ends in a dash.", "------=_NextPart_01---")),
    ),
    holds: "The plain text of a message whose boundary ends in a dash.",
    lacks: /NextPart|Content-Type/,
  },
  {
    name: "a first part that starts with Mime-Version, the top headers gone",
    body: lines("--mv", "Mime-Version: 1.0", "Content-Type: text/plain; charset=utf-8", "", "The first part of this message opens with its own MIME version.", "--mv--"),
    holds: "The first part of this message opens with its own MIME version.",
    lacks: /Mime-Version|--mv/,
  },
  {
    name: "parts without headers",
    body: message(["Content-Type: multipart/mixed; boundary=nh"], lines("--nh", "", "A part with no headers at all is plain text in US-ASCII.", "--nh", 'Content-Type: application/pdf; name="a.pdf"', 'Content-Disposition: attachment; filename="a.pdf"', "Content-Transfer-Encoding: base64", "", "JVBERi0xLjQK", "--nh--")),
    holds: "A part with no headers at all is plain text in US-ASCII.",
    lacks: /--nh|JVBER/,
    attachments: ["a.pdf"],
  },
  {
    name: "a text file attached beside a short HTML body",
    body: message(
      ["Content-Type: multipart/mixed; boundary=tf"],
      lines("--tf", "Content-Type: text/html; charset=utf-8", "", "<p>Log attached.</p>", "--tf", "Content-Type: text/plain; charset=utf-8", 'Content-Disposition: attachment; filename="server.log"', "", "ERROR 2024-01-01 disk full on /var, the whole log of the server follows", "--tf--"),
    ),
    holds: "Log attached.",
    lacks: /disk full/,
    attachments: ["server.log"],
  },
  {
    name: "logos shown inline by Content-ID beside one PDF",
    body: message(
      ["Content-Type: multipart/mixed; boundary=mx"],
      lines(
        "--mx",
        "Content-Type: multipart/related; boundary=rel",
        "",
        "--rel",
        "Content-Type: text/html; charset=utf-8",
        "",
        '<p>Il bollettino di oggi.</p><img src="cid:logo1">',
        "--rel",
        'Content-Type: image/jpeg; name="intestazione.jpg"',
        "Content-ID: <logo1>",
        "Content-Transfer-Encoding: base64",
        "",
        "/9j/4AAQ",
        "--rel--",
        "--mx",
        'Content-Type: application/pdf; name="Bollettino.pdf"',
        'Content-Disposition: attachment; filename="Bollettino.pdf"',
        "Content-Transfer-Encoding: base64",
        "",
        "JVBERi0xLjQK",
        "--mx--",
      ),
    ),
    holds: "Il bollettino di oggi.",
    attachments: ["Bollettino.pdf"],
  },
  {
    name: "character references in HTML",
    body: message(["Content-Type: text/html; charset=us-ascii"], "<p>&#1055;&#1088;&#1080;&#1074;&#1077;&#1090; &amp; &#x43F;&#x43E;&#x43A;&#x430;</p>"),
    holds: "Привет & пока",
  },
  {
    name: "an image part with headers and an empty body",
    body: message(["Content-Type: multipart/mixed; boundary=eb"], lines("--eb", "Content-Type: text/plain; charset=utf-8", "", "The picture of the garden is attached to this note.", "--eb", 'Content-Type: image/gif; name="garden.gif"', 'Content-Disposition: attachment; filename="garden.gif"', "", "--eb--")),
    holds: "The picture of the garden is attached to this note.",
    lacks: /Content-|image\/gif|body is empty/,
    attachments: ["garden.gif"],
  },
  {
    name: "a part's headers right before the next delimiter",
    body: message(["Content-Type: multipart/mixed; boundary=nb"], lines("--nb", "Content-Type: text/plain; charset=utf-8", "", "Two files follow, the second one without a body.", "--nb", 'Content-Type: application/pdf; name="a.pdf"', 'Content-Disposition: attachment; filename="a.pdf"', "--nb", 'Content-Type: application/pdf; name="b.pdf"', 'Content-Disposition: attachment; filename="b.pdf"', "", "JVBERi0xLjQK", "--nb--")),
    holds: "Two files follow, the second one without a body.",
    lacks: /Content-|application\/pdf/,
    attachments: ["a.pdf", "b.pdf"],
  },
  {
    name: "an empty nested multipart",
    body: message(["Content-Type: multipart/mixed; boundary=om"], lines("--om", "Content-Type: multipart/mixed; boundary=inner", "", "--om", "Content-Type: text/html; charset=utf-8", "", "<p>The only text of this message is in its HTML part.</p>", "--om--")),
    holds: "The only text of this message is in its HTML part.",
    lacks: /multipart|boundary|body is empty/,
  },
  {
    name: "a blank line between a delimiter and the headers of an empty part",
    body: message(["Content-Type: multipart/mixed; boundary=bl"], lines("--bl", "Content-Type: text/plain; charset=utf-8", "", "The scan of the contract is attached.", "--bl", "", 'Content-Type: image/png; name="scan.png"', 'Content-Disposition: attachment; filename="scan.png"', "", "--bl--")),
    holds: "The scan of the contract is attached.",
    lacks: /Content-|image\/png/,
    attachments: ["scan.png"],
  },
  {
    name: "a blank line between a delimiter and headers that open with the transfer encoding",
    body: message(["Content-Type: multipart/mixed; boundary=bt"], lines("--bt", "", "Content-Transfer-Encoding: base64", "Content-Type: text/plain; charset=utf-8", "", KOREAN_B64, "--bt--")),
    holds: KOREAN,
    lacks: /Content-|7JWI/,
  },
  ...["text plain; charset=utf-8", "BINARY", "application-x-gzip", "text/"].map((type) => ({
    name: `an invalid Content-Type "${type}" is text/plain`,
    body: message([`Content-Type: ${type}`, "Content-Transfer-Encoding: quoted-printable"], "Caf=C3=A9 opens at nine tomorrow, see you there."),
    holds: "Café opens at nine tomorrow, see you there.",
    lacks: /body is empty|=C3/,
  })),
  {
    name: "a header block ended by a line of spaces",
    body: lines("From: a@example.org", "To: b@example.net", "Subject: s", "Content-Type: text/plain; charset=utf-8", "   ", "The first paragraph of the message.", "", "The second paragraph."),
    holds: "The first paragraph of the message.",
    lacks: /Subject:|Content-Type/,
  },
  {
    name: "an alert's event body that opens with Date: and Host: lines",
    body: lines("Date: Mon, 01 Jan 2024 10:00:00 +0000", "Host: db1.example.net", "Status: CRITICAL", "", "Disk /var is full on the database server."),
    holds: "Host: db1.example.net",
    lacks: /body is empty/,
  },
  {
    name: "an alert's event body that opens with From: and Date: lines",
    body: lines("From: monitor@db1.example.net", "Date: Mon, 01 Jan 2024 10:00:00 +0000", "Host: db1.example.net", "", "Disk /var is full on the database server."),
    contentHeaders: "",
    holds: "From: monitor@db1.example.net Date: Mon, 01 Jan 2024",
    lacks: /body is empty/,
  },
  {
    name: "UTF-8 under a legacy label in base64",
    body: btoa(String.fromCharCode(...new TextEncoder().encode("Envoyé depuis mon téléphone, à bientôt."))),
    contentHeaders: lines("Content-Type: text/plain; charset=iso-8859-1", "Content-Transfer-Encoding: base64"),
    holds: "Envoyé depuis mon téléphone, à bientôt.",
    lacks: /Ã/,
  },
  {
    name: "UTF-16 without a byte order mark opening with white space",
    body: " Hi there, the meeting moved to noon.".replace(/./g, (c) => `${c}\u0000`),
    contentHeaders: lines("Content-Type: text/plain; charset=utf-16le", "Content-Transfer-Encoding: 8bit"),
    holds: "Hi there, the meeting moved to noon.",
    lacks: /\ufffd|[\u4000-\u9fff]/,
  },
  {
    name: "a text written in character references",
    body: "<p>&#1055;&#1088;&#1080;&#1074;&#1077;&#1090;, &#1082;&#1072;&#1082; &#1076;&#1077;&#1083;&#1072;?</p>",
    contentHeaders: "Content-Type: text/html; charset=us-ascii",
    holds: "Привет, как дела?",
    lacks: /body is empty/,
  },
  {
    name: "file names in encoded words and in RFC 2231 form",
    body: message(
      ["Content-Type: multipart/mixed; boundary=fn"],
      lines(
        "--fn",
        "Content-Type: text/plain; charset=utf-8",
        "",
        "Five files with names in every form mailers write.",
        "--fn",
        'Content-Type: text/plain; name="=?UTF-8?B?44Gm44GZ44GoLnR4dA==?="',
        'Content-Disposition: attachment; filename="=?UTF-8?B?44Gm44GZ44GoLnR4dA==?="',
        "",
        "a",
        "--fn",
        "Content-Type: application/pdf",
        "Content-Disposition: attachment; filename*=UTF-8''%E5%A0%B1%E5%91%8A.pdf",
        "",
        "--fn",
        "Content-Type: application/pdf",
        "Content-Disposition: attachment;",
        " filename*0*=UTF-8''%C3%BCber%20;",
        " filename*1*=den%20Plan;",
        ' filename*2=".pdf"',
        "",
        "--fn",
        "Content-Type: application/pdf",
        "Content-Disposition: attachment; filename*=iso-8859-1'fr'caf%E9.pdf",
        "",
        "--fn",
        "Content-Type: application/pdf",
        "Content-Disposition: attachment; filename*=utf-8*en''na%C3%AFve.pdf",
        "",
        "--fn--",
      ),
    ),
    holds: "Five files with names in every form mailers write.",
    attachments: ["てすと.txt", "報告.pdf", "über den Plan.pdf", "café.pdf", "naïve.pdf"],
  },
  {
    name: "an attached message beside a short note",
    body: message(
      ["Content-Type: multipart/mixed; boundary=am"],
      lines("--am", "Content-Type: text/plain; charset=utf-8", "", "Forwarding this.", "--am", "Content-Type: message/rfc822", "", "From: other@example.com", "Subject: inner", "Content-Type: multipart/alternative; boundary=in", "", "--in", "Content-Type: text/plain; charset=utf-8", "", "The inner message's own long text, another sender's words entirely.", "--in", "Content-Type: text/html; charset=utf-8", "", "<p>The inner message's own long text, another sender's words entirely.</p>", "--in--", "--am--"),
    ),
    holds: "Forwarding this.",
    lacks: /inner message's own/,
  },
  {
    name: "a message that is itself a message",
    body: lines("Subject: inner", "From: other@example.com", "", "The wrapped message's text is what this message says."),
    contentHeaders: "Content-Type: message/rfc822",
    holds: "The wrapped message's text is what this message says.",
  },
  {
    name: "a message that is itself a message with a note and an attached message",
    body: lines(
      "Subject: inner", "From: other@example.com", "Content-Type: multipart/mixed; boundary=wm", "",
      "--wm", "Content-Type: text/plain; charset=utf-8", "", "The wrapped note.",
      "--wm", "Content-Type: message/rfc822", "", "From: third@example.com", "", "A third sender's words, attached deeper.",
      "--wm--",
    ),
    contentHeaders: "Content-Type: message/rfc822",
    holds: "The wrapped note.",
    lacks: /third sender's words/,
  },
  {
    name: "a digest's messages",
    body: lines(
      "--dg", "", "From: one@example.com", "Subject: one", "", "The first digest message's words.",
      "--dg", "", "From: two@example.com", "Subject: two", "", "The second digest message's words.",
      "--dg--",
    ),
    contentHeaders: "Content-Type: multipart/digest; boundary=dg",
    holds: "",
    lacks: /digest message's words/,
  },
];

describe("odd shapes read as the sender wrote them", () => {
  it.each(shapes)("$name", ({ body, contentHeaders, holds, lacks, attachments }) => {
    const classifier = classifierBodyText(body, contentHeaders);
    const readable = readableBodyText(body, contentHeaders);
    for (const text of [classifier.body, readable.replace(/\s+/g, " ")]) {
      expect(text).toContain(holds);
      if (lacks) expect(text).not.toMatch(lacks);
    }
    expect(classifier.attachments).toEqual(attachments ?? []);
  });

  it("a whole message and its event body with content headers read the same", () => {
    for (const { body } of shapes.filter((s) => s.contentHeaders === undefined && s.body.startsWith("From:"))) {
      const parsed = parseRawMessage(body);
      expect(classifierBodyText(parsed.body, parsed.contentHeaders)).toEqual(classifierBodyText(body));
      expect(readableBodyText(parsed.body, parsed.contentHeaders)).toBe(readableBodyText(body));
    }
  });
});

// A line of only spaces or tabs ends the header block only when no field
// and no continuation follows it; otherwise it folds the field before it.
describe("a line of blanks inside a header block", () => {
  it.each([
    {
      name: "folds an address list over it",
      raw: lines("From: a@example.org", "To: b@example.net,", " ", " c@example.net", "Subject: hello", "Content-Type: text/plain; charset=utf-8", "", "The body after the folded list."),
      subject: "hello", to: /b@example\.net,\s+c@example\.net/, body: "The body after the folded list.",
    },
    {
      name: "before the next field, with a tab",
      raw: lines("From: a@example.org", "To: b@example.net", "\t", "Subject: hello", "Content-Type: text/plain; charset=utf-8", "", "The body after a tab line."),
      subject: "hello", to: /^b@example\.net$/, body: "The body after a tab line.",
    },
    {
      name: "before a field whose name has odd characters",
      raw: lines("From: a@example.org", "Subject: hello", "  ", "X-Spam.Score_2: 0", "Content-Type: text/plain", "", "The body after an odd field."),
      subject: "hello", to: /^$/, body: "The body after an odd field.",
    },
    {
      name: "ends it before body text",
      raw: lines("From: a@example.org", "Subject: hello", "   ", "The first paragraph: of the message, not a field.", "", "The second."),
      subject: "hello", to: /^$/, body: "The first paragraph: of the message, not a field.",
    },
    {
      name: "ends it before body text that has a colon after a blank",
      raw: lines("From: a@example.org", "Subject: hello", "Content-Type: text/plain; charset=utf-8", "  ", "Prix : 249,00 € for the whole set.", "", "The second."),
      subject: "hello", to: /^$/, body: "Prix : 249,00 € for the whole set.",
    },
    {
      name: "ends it at the end of the text",
      raw: lines("From: a@example.org", "Subject: hello", " \t "),
      subject: "hello", to: /^$/, body: "",
    },
  ])("$name", ({ raw, subject, to, body }) => {
    const parsed = parseRawMessage(raw);
    expect(parsed.subject).toBe(subject);
    expect(parsed.to).toMatch(to);
    expect(parsed.body.startsWith(body)).toBe(true);
    expect(rawBodyOf(raw).trim().startsWith(body)).toBe(true);
    if (body !== "") {
      expect(classifierBodyText(raw).body).toContain(body);
      expect(readableBodyText(raw)).toContain(body);
      expect(readableBodyText(raw)).not.toMatch(/Subject:|Content-Type/);
    }
  });

  it.each([
    ["a part's headers", lines("--p", "Content-Type: application/octet-stream;", " \t", ' name="setup.exe"', "Content-Disposition: attachment", "Content-Transfer-Encoding: base64", "", "TVqQAAMAAAAEAAAA", "--p--")],
    ["an attached message's headers", lines("--p", "Content-Type: message/rfc822", "", "From: other@example.com", "Subject: inner", "  ", "Content-Type: application/octet-stream;", ' name="setup.exe"', "Content-Transfer-Encoding: base64", "", "TVqQAAMAAAAEAAAA", "--p--")],
  ])("%s", (_name, body) => {
    const raw = message(["Content-Type: multipart/mixed; boundary=p"], lines("--p", "Content-Type: text/plain; charset=utf-8", "", "Please run the installer.", body));
    expect(classifierBodyText(raw).attachments).toEqual(["setup.exe"]);
  });

  it("a part's header block is stripped whole", () => {
    const part = lines("Content-Type: text/plain;", " ", " charset=utf-8", "Content-Transfer-Encoding: 7bit", "", "Hello from the part.");
    expect(stripMimeHeaderBlock(part)).toBe("Hello from the part.");
  });
});

describe("nothing throws on one unwrapped line of megabytes", () => {
  const line = "QUJD".repeat(1_600_000);
  it.each([
    ["a base64 part", message(["Content-Type: multipart/mixed; boundary=big"], lines("--big", "Content-Type: text/plain", "", "Hello there, the file follows.", "--big", "Content-Type: application/octet-stream", "Content-Transfer-Encoding: base64", "", line, "--big--"))],
    ["the body itself", message(["Content-Type: text/plain"], `Hello there.${CRLF}${line}`)],
  ])("%s", (_name, raw) => {
    expect(classifierBodyText(raw).body).toContain("Hello there");
    expect(readableBodyText(raw)).toContain("Hello there");
    expect(parseRawMessage(raw).from).toBe("a@example.org");
  });
});

describe("unsubscribe links come from the message's own decoded parts", () => {
  it.each([
    {
      name: "an equals sign in a link of a part that is no quoted-printable",
      raw: message(["Content-Type: text/plain; charset=utf-8", "Content-Transfer-Encoding: 8bit"], "To unsubscribe visit https://lists.example.org/u?l=5899&m=101 today."),
      links: ["https://lists.example.org/u?l=5899&m=101"],
    },
    {
      name: "a soft break and an escape in a quoted-printable part",
      raw: message(["Content-Type: text/html; charset=utf-8", "Content-Transfer-Encoding: quoted-printable"], '<a href=3D"https://news.example.com/unsub?id=3D7&amp;k=3D=\r\n9">Unsubscribe</a>'),
      links: ["https://news.example.com/unsub?id=7&amp;k=9"],
    },
    {
      name: "a forwarded newsletter attached as a message",
      raw: message(
        ["Content-Type: multipart/mixed; boundary=fw"],
        lines(
          "--fw",
          "Content-Type: text/plain; charset=utf-8",
          "",
          "See the newsletter below, I think you will like it.",
          "--fw",
          "Content-Type: message/rfc822",
          "",
          "From: news@example.com",
          "List-Unsubscribe: <https://news.example.com/attached-header>",
          "Subject: news",
          "",
          "To unsubscribe: https://news.example.com/attached-body",
          "--fw--",
        ),
      ),
      links: [],
    },
    {
      name: "a link inside a base64 attachment",
      raw: message(
        ["Content-Type: multipart/mixed; boundary=at"],
        lines("--at", "Content-Type: text/plain; charset=utf-8", "", "The report is attached.", "--at", "Content-Type: application/octet-stream", "Content-Transfer-Encoding: base64", "", btoa("unsubscribe https://evil.example.com/unsub"), "--at--"),
      ),
      links: [],
    },
    {
      name: "a message that is itself a newsletter message",
      raw: lines("From: a@example.org", "Subject: fwd", "MIME-Version: 1.0", "Content-Type: message/rfc822", "", "From: news@example.com", "Subject: news", "", "To unsubscribe: https://news.example.com/wrapped"),
      links: ["https://news.example.com/wrapped"],
    },
    {
      name: "an attached newsletter's HTML part",
      raw: message(
        ["Content-Type: multipart/mixed; boundary=fh"],
        lines("--fh", "Content-Type: text/plain; charset=utf-8", "", "Look at this one.", "--fh", "Content-Type: message/rfc822", "", "From: news@example.com", "Content-Type: text/html; charset=utf-8", "", '<a href="https://news.example.com/attached-html">Unsubscribe</a>', "--fh--"),
      ),
      links: [],
    },
    {
      name: "an invitation whose calendar part names a link",
      raw: message(
        ["Content-Type: multipart/mixed; boundary=cal"],
        lines("--cal", "Content-Type: text/plain; charset=utf-8", "", "You are invited to the review on Friday.", "--cal", "Content-Type: text/calendar; method=REQUEST", "", "BEGIN:VCALENDAR", "DESCRIPTION:unsubscribe https://calendar.example.com/unsubscribe", "END:VCALENDAR", "--cal--"),
      ),
      links: [],
    },
  ])("$name", ({ raw, links }) => {
    expect(extractUnsubscribeLinks(raw)).toEqual(links);
    expect(parseRawMessage(raw).unsubscribeLinks).toEqual(links);
  });
});

describe("encoded words", () => {
  it.each([
    // Two ISO-2022-JP words, each back in its initial state at its end.
    ["=?ISO-2022-JP?B?GyRCJUYlOSVIGyhC?= =?ISO-2022-JP?B?GyRCJUYlOSVIGyhC?=", "テストテスト"],
    ["=?utf-7?Q?Fr+APY-sche?=", "Frösche"],
    ["=?gb2312?B?1tDOxA==?=", "中文"],
    ["=?ks_c_5601-1987?B?x9Gx2w==?=", "한글"],
    ["=?iso-8859-1?Q?=80uro?=", "€uro"],
    // A multi-byte UTF-8 character split over two words.
    ["=?utf-8?B?4oK=?= =?utf-8?B?rA==?=", "€"],
  ])("%s", (value, text) => expect(decodeEncodedWords(value)).toBe(text));
});

describe("a dropped file read as bytes", () => {
  const encode = (text: string, high: Record<string, number[]> = {}) => {
    const out: number[] = [];
    for (const ch of text) {
      if (high[ch]) out.push(...high[ch]);
      else if (ch.charCodeAt(0) < 0x80) out.push(ch.charCodeAt(0));
      else out.push(...new TextEncoder().encode(ch));
    }
    return Uint8Array.from(out);
  };
  // Latin-1 and windows-1251 bytes beside a subject in raw UTF-8.
  const LATIN1 = { é: [0xe9], û: [0xfb], "€": [0x80] };
  const CP1251 = { П: [0xcf], р: [0xf0], и: [0xe8], в: [0xe2], е: [0xe5], т: [0xf2] };
  it.each([
    {
      name: "a single 8-bit Latin-1 part",
      bytes: encode(message(["Content-Type: text/plain; charset=iso-8859-1", "Content-Transfer-Encoding: 8bit"], "La présence coûte 249,00 €."), LATIN1),
      text: "La présence coûte 249,00 €.",
    },
    {
      name: "8-bit parts in two charsets",
      bytes: encode(
        lines(
          "From: a@example.org",
          "Subject: Grüße",
          "Content-Type: multipart/alternative; boundary=b8",
          "",
          "--b8",
          "Content-Type: text/plain; charset=windows-1251",
          "Content-Transfer-Encoding: 8bit",
          "",
          "Привет, это длинный текст письма в кодировке windows-1251.",
          "--b8",
          'Content-Type: text/html; charset="ISO-8859-1"',
          "",
          "<p>La présence</p>",
          "--b8--",
        ),
        { ...CP1251, ...LATIN1, э: [0xfd], о: [0xee], д: [0xe4], л: [0xeb], н: [0xed], ы: [0xfb], й: [0xe9], к: [0xea], с: [0xf1], ь: [0xfc], м: [0xec], а: [0xe0], ч: [0xf7], ш: [0xf8], ц: [0xf6], г: [0xe3], у: [0xf3], х: [0xf5], п: [0xef] },
      ),
      text: "Привет, это длинный текст письма в кодировке windows-1251.",
    },
  ])("$name", ({ bytes, text }) => {
    const parsed = parseRawMessage(bytes);
    expect(parsed.from).toBe("a@example.org");
    expect(classifierBodyText(parsed.body, parsed.contentHeaders).body).toContain(text);
    expect(readableBodyText(parsed.body, parsed.contentHeaders)).toContain(text);
    expect(parsed.body).not.toContain("\ufffd");
  });

  // Raw 8-bit bytes outside the text parts: UTF-8 when they are, else in
  // the message's charset, else windows-1252; inside a quoted-printable
  // part, bytes of its charset.
  it.each([
    {
      name: "a raw Latin-1 subject and name",
      head: ["From: Jörg Frosch <j@example.org>", "Subject: Frösche", "Content-Type: text/plain; charset=us-ascii"],
      body: "plain",
      high: { ö: [0xf6] },
      from: "Jörg Frosch <j@example.org>",
      subject: "Frösche",
      text: "plain",
    },
    {
      name: "a raw Shift_JIS subject in a Shift_JIS message",
      head: ["From: a@example.org", "Subject: テスト", "Content-Type: text/plain; charset=shift_jis"],
      body: "plain",
      high: { テ: [0x83, 0x65], ス: [0x83, 0x58], ト: [0x83, 0x67] },
      from: "a@example.org",
      subject: "テスト",
      text: "plain",
    },
    {
      name: "raw 8-bit bytes inside a quoted-printable part",
      head: ["From: a@example.org", "Subject: s", "Content-Type: text/plain; charset=iso-8859-1", "Content-Transfer-Encoding: quoted-printable"],
      body: "caf=E9 and café",
      high: { é: [0xe9] },
      from: "a@example.org",
      subject: "s",
      text: "café and café",
    },
    {
      name: "8-bit UTF-8 under gb2312",
      head: ["From: a@example.org", "Subject: s", "Content-Type: text/plain; charset=gb2312", "Content-Transfer-Encoding: 8bit"],
      body: "你好，朋友们",
      high: {},
      from: "a@example.org",
      subject: "s",
      text: "你好，朋友们",
    },
    {
      name: "a raw Latin-1 file name",
      head: ["From: a@example.org", "Subject: s", "Content-Type: multipart/mixed; boundary=rf"],
      body: lines("--rf", "Content-Type: text/plain", "", "see file", "--rf", "Content-Type: application/pdf", 'Content-Disposition: attachment; filename="Grüße.pdf"', "", "--rf--"),
      high: { ü: [0xfc], ß: [0xdf] },
      from: "a@example.org",
      subject: "s",
      text: "[1 attachment: Grüße.pdf]",
    },
  ])("$name", ({ head, body, high, from, subject, text }) => {
    const parsed = parseRawMessage(encode(lines(...head, "", body), high as Record<string, number[]>));
    expect({ from: parsed.from, subject: parsed.subject }).toEqual({ from, subject });
    expect(classifierBodyText(parsed.body, parsed.contentHeaders).body).toContain(text);
    expect(JSON.stringify(parsed)).not.toContain("\ufffd");
  });

  it("keeps a raw UTF-8 subject and the HTML part's own charset", () => {
    const parsed = parseRawMessage(
      encode(lines("From: a@example.org", "Subject: Grüße", "Content-Type: multipart/alternative; boundary=b8", "", "--b8", 'Content-Type: text/html; charset="ISO-8859-1"', "", "<p>La présence</p>", "--b8--"), LATIN1),
    );
    expect(parsed.subject).toBe("Grüße");
    expect(readableBodyText(parsed.body, parsed.contentHeaders)).toBe("La présence");
  });
});
