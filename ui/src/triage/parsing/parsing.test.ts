import { describe, expect, it } from "vitest";
import { dangerousAttachmentName } from "../signals/heuristics";
import {
  classifierBodyText,
  contentHeaderLines,
  decodeEncodedWords,
  decodeTransferEncoding,
  decodeHtmlEntities,
  extractUnsubscribeLinks,
  headerTable,
  htmlBodyForStructure,
  isValidMessageId,
  parseRawMessage,
  rawBodyOf,
  readableBodyText,
  scoreSubscription,
  type ParsedMessage,
} from ".";
import { mailFixtures } from "./fixtures";

const fixture = (name: string) => {
  const raw = mailFixtures[name];
  if (raw === undefined) throw new Error(`missing mail fixture ${name}`);
  return raw;
};

describe("the core's raw fixtures", () => {
  const cases: {
    file: string;
    record: Partial<ParsedMessage>;
    classifier: string;
    readable: string;
    attachments?: string[];
  }[] = [
    {
      file: "personal.eml",
      record: {
        from: "Dave <dave@example.net>",
        subject: "Lunch on Friday?",
        to: "Erin <erin@example.org>",
        messageId: "CAF7x1=abc@mail.example.net",
        inReplyTo: "CAF7x0=xyz@mail.example.org",
        references: "<CAF7x0=xyz@mail.example.org>",
        unsubscribeLinks: [],
        subscriptionScore: 0,
      },
      classifier:
        "Hi Erin, are you free for lunch on Friday? The new place near the station has a good menu: http://lunch.example.net/menu Dave",
      readable:
        "Hi Erin,\n\nare you free for lunch on Friday? The new place near the station\nhas a good menu: http://lunch.example.net/menu\n\nDave",
    },
    {
      file: "newsletter_multipart.eml",
      record: {
        from: "Café Weekly <news@example.com>",
        subject: "This week at the café",
        listId: "weekly.news.example.com",
        messageId: "20250603140210.abc@news.example.com",
        unsubscribeLinks: [
          "https://news.example.com/unsubscribe?u=abc&id=123",
          "https://news.example.com/issues/42",
          "https://news.example.com/prefs?u=abc&id=123",
          "https://track.example.com/click?x=99",
        ],
        subscriptionScore: 170,
      },
      classifier:
        "This week at the café: new beans, longer hours. Read online: https://news.example.com/issues/42 You are receiving this because you signed up at our counter. To stop receiving these emails, unsubscribe here: https://news.example.com/prefs?u=abc&id=123",
      readable:
        "This week at the café: new beans, longer hours.\n\nRead online: https://news.example.com/issues/42\n\nYou are receiving this because you signed up at our counter. To stop receiving these emails, unsubscribe here: https://news.example.com/prefs?u=abc&id=123",
    },
    {
      file: "html_only.eml",
      record: {
        from: "Deals Team <deals@promo.example.com>",
        subject: "Summer sale – 50% off",
        messageId: "deal-5521@promo.example.com",
        subscriptionScore: 60,
      },
      classifier:
        "Summer sale Everything is 50% off this week. https://promo.example.com/shop?c=summer&s=1 Shop now Don't want these? https://promo.example.com/optout?id=5521&t=x Opt out or write to us.",
      readable:
        "Summer sale\n\nEverything is 50% off this week. https://promo.example.com/shop?c=summer&s=1 Shop now\n\nDon't want these? https://promo.example.com/optout?id=5521&t=x Opt out or write to us.",
    },
    {
      file: "nested_multipart.eml",
      record: {
        from: '"Shop, Beispiel" <info@shop.example.de>',
        subject: "Ihre Bestellung € unterwegs",
        to: '"Anna" <anna@example.net>, bob@example.net',
        cc: "Jürgen Müller <juergen@example.net>",
        listId: "shop-news.example.de",
        unsubscribeLinks: ["https://shop.example.de/abmelden?k=77"],
      },
      // The plain part declares ISO-8859-1: its letters survive.
      classifier: "[1 attachment: rechnung.pdf]\n\nHallo Anna, Ihre Bestellung ist unterwegs. Grüße",
      readable:
        "Hallo Anna, Ihre Bestellung ist unterwegs.\n\nKeine Newsletter mehr? https://shop.example.de/abmelden?k=77 Newsletter abbestellen / unsubscribe",
      attachments: ["rechnung.pdf"],
    },
    {
      file: "auto_reply.eml",
      record: { subject: "Out of office until Monday", to: "heidi@example.org", subscriptionScore: 40 },
      // A short plain body is still the body, never the header block.
      classifier: "I am away until Monday.",
      readable: "I am away until Monday.",
    },
    {
      file: "list_capitals.eml",
      record: { listId: "weekly.news.example.com", messageId: "20250610140210.def@news.example.com" },
      classifier: "The summer menu ends on Sunday.",
      readable: "The summer menu ends on Sunday.",
    },
    {
      file: "forged_in_body.eml",
      record: { from: '"Your Bank" <alerts@bank.example>', subscriptionScore: 0 },
      classifier:
        "Hello, Authentication-Results: mx.icloud.com; dkim=pass header.d=bank.example List-Id: Auto-Submitted: auto-generated Precedence: bulk X-Tandrel-Auto: 1 These lines sit in the body and must not count as headers.",
      readable:
        "Hello,\n\nAuthentication-Results: mx.icloud.com; dkim=pass header.d=bank.example\nList-Id:\nAuto-Submitted: auto-generated\nPrecedence: bulk\nX-Tandrel-Auto: 1\n\nThese lines sit in the body and must not count as headers.",
    },
    {
      file: "malformed_boundary.eml",
      record: { subject: "Fwd: minutes", messageId: "fwd-77@example.org" },
      classifier: "The minutes of Tuesday are attached below, please read them before Friday.",
      readable: "The minutes of Tuesday are attached below, please read them before Friday.",
    },
  ];

  it.each(cases)("$file: record, classifier text and readable text", ({ file, record, classifier, readable, attachments }) => {
    const raw = fixture(file);
    expect(parseRawMessage(raw)).toMatchObject(record);
    const c = classifierBodyText(raw);
    expect(c.body).toBe(classifier);
    expect(c.attachments).toEqual(attachments ?? []);
    expect(readableBodyText(raw)).toBe(readable);
  });

  it.each(cases.map((c) => c.file))("%s with CR LF line ends (as on the wire) reads the same", (file) => {
    const lf = fixture(file);
    const crlf = lf.replace(/\n/g, "\r\n");
    const { body: _lfBody, ...record } = parseRawMessage(lf);
    const { body: _crlfBody, ...crlfRecord } = parseRawMessage(crlf);
    expect(crlfRecord).toEqual(record);
    expect(classifierBodyText(crlf)).toEqual(classifierBodyText(lf));
    expect(readableBodyText(crlf)).toBe(readableBodyText(lf));
  });

  it.each(["nested_multipart.eml", "newsletter_multipart.eml", "malformed_boundary.eml"])(
    "%s: the body of a new-mail event (no top-level headers) reads the same",
    (file) => {
      const raw = fixture(file);
      expect(classifierBodyText(rawBodyOf(raw)).body).toBe(classifierBodyText(raw).body);
      expect(readableBodyText(rawBodyOf(raw))).toBe(readableBodyText(raw));
    },
  );
});

const multipart = (boundary: string, parts: string[]) =>
  `Content-Type: multipart/mixed; boundary="${boundary}"\n\n${parts.map((p) => `--${boundary}\n${p}\n`).join("")}--${boundary}--\n`;
const plainPart = (text: string) => `Content-Type: text/plain; charset=utf-8\n\n${text}`;
const htmlPart = (html: string) => `Content-Type: text/html; charset=utf-8\n\n${html}`;

describe("MIME walk", () => {
  const nested = (levels: number) => {
    let inner = plainPart("The text deep inside the nested containers of this message.");
    for (let i = levels; i >= 1; i--) inner = multipart(`b${i}`, [inner]);
    return `From: a@example.org\nSubject: deep\n${inner}`;
  };

  it.each([7, 8, 12])("a text part inside %i nested containers is found", (levels) => {
    expect(readableBodyText(nested(levels))).toBe("The text deep inside the nested containers of this message.");
    expect(classifierBodyText(nested(levels)).body).toBe("The text deep inside the nested containers of this message.");
  });

  // Past what the tree reads, the text is missing, never boundaries and part headers.
  it("nesting past any reason gives no raw MIME", () => {
    for (const text of [readableBodyText(nested(40)), classifierBodyText(nested(40)).body]) {
      expect(text).not.toMatch(/--b\d|Content-Type/);
    }
  });

  it.each([
    { plain: "x".repeat(30), classifierFrom: "html" },
    { plain: "x".repeat(31), classifierFrom: "plain" },
  ])("classifier text: a plain part of $plain.length characters beside HTML comes from the $classifierFrom", ({ plain, classifierFrom }) => {
    const raw = multipart("alt", [plainPart(plain), htmlPart("<p>the html version</p>")]);
    expect(classifierBodyText(raw).body).toBe(classifierFrom === "html" ? "the html version" : plain);
  });

  it.each([
    { plainLength: 300, readableFrom: "html" },
    { plainLength: 301, readableFrom: "plain" },
  ])("readable text: 100 visible HTML characters beside $plainLength plain ones come from the $readableFrom", ({ plainLength, readableFrom }) => {
    const plain = "plain text ".repeat(30).slice(0, plainLength - 1) + "!";
    const visible = "html words ".repeat(10).slice(0, 99) + "!";
    const raw = multipart("alt", [plainPart(plain), htmlPart(`<style>.a{color:red}</style><div>${visible}</div>`)]);
    expect(readableBodyText(raw)).toBe(readableFrom === "html" ? visible : plain);
    expect(htmlBodyForStructure(raw) === null).toBe(readableFrom === "plain");
  });

  it("two unnamed attachments are counted in the plural; one named one in the singular", () => {
    const attachment = "Content-Type: application/octet-stream\nContent-Disposition: attachment\n\nAAAA";
    const two = multipart("m", [plainPart("See the files I promised you last week, both attached."), attachment, attachment]);
    expect(classifierBodyText(two)).toMatchObject({ attachments: ["unnamed", "unnamed"] });
    expect(classifierBodyText(two).body.startsWith("[2 attachments: unnamed, unnamed]\n\n")).toBe(true);
    const one = multipart("m", [
      plainPart("See the file I promised you last week, it is attached."),
      'Content-Type: application/pdf\nContent-Disposition: attachment; filename="report.pdf"\n\nAAAA',
    ]);
    expect(classifierBodyText(one).body.startsWith("[1 attachment: report.pdf]\n\n")).toBe(true);
  });

  it("a large attachment stays out of the text, and folded attachment headers still name it", () => {
    // An attachment whose bytes are text that looks like a text part must
    // not be taken for the message's text.
    const decoy = btoa(`Content-Type: text/plain\n\n${"not the message ".repeat(20000)}`).replace(/.{76}/g, "$&\n");
    const raw = multipart("m", [
      plainPart("The statement for this month is attached to this message."),
      `Content-Type: text/plain;\n name="notes.txt"\nContent-Disposition: attachment;\n filename="notes.txt"\nContent-Transfer-Encoding: base64\n\n${decoy}`,
      `Content-Type: application/pdf\nContent-Disposition: attachment;\n\tfilename="statement.exe"\nContent-Transfer-Encoding: base64\n\n${"JVBERi0xLjQK".repeat(5000)}`,
    ]);
    const c = classifierBodyText(raw);
    expect(c.attachments).toEqual(["notes.txt", "statement.exe"]);
    expect(c.body).toBe("[2 attachments: notes.txt, statement.exe]\n\nThe statement for this month is attached to this message.");
    expect(dangerousAttachmentName(raw)).toBe("statement.exe");
    // Read again (the decision and its prompt both ask), the answer is the same and its own.
    const again = classifierBodyText(raw);
    expect(again).toEqual(c);
    again.attachments.push("changed");
    expect(classifierBodyText(raw).attachments).toEqual(["notes.txt", "statement.exe"]);
  });

  it("a message whose only part is an image opens with the image-only note", () => {
    const raw = multipart("m", [
      `Content-Type: image/png; name="flyer.png"\nContent-Transfer-Encoding: base64\n\n${"iVBORw0KGgo".repeat(8)}`,
    ]);
    const c = classifierBodyText(raw);
    expect(c).toMatchObject({ imageOnly: true, emptyBody: false, attachments: ["flyer.png"] });
    expect(c.body.split("\n")[0]).toBe("This email has no readable text; its entire content is an image.");
  });

  it("breaks and character references in the readable text", () => {
    const html = "<p>One<br><br>Two<br>Three &#1;x &#0; &bogus; a&nbsp;b &dagger; &Dagger;</p>";
    expect(readableBodyText(multipart("m", [htmlPart(html)]))).toBe("One\n\nTwo\nThree x &#0; &bogus; a b \u2020 \u2021");
    expect(decodeHtmlEntities("&#x41;&#65;&AMP;&zwnj;")).toBe("AA&");
  });
});

describe("transfer encodings", () => {
  it.each([
    ["SGVs\r\nbG8=\r\n", "base64", "Hello"],
    ["SGVsbG8\u00a0", "base64", "Hello"],
    ["SGVsbA", "base64", "Hell"],
    ["==", "base64", ""],
    // Not base64: the text stays as it is.
    [" \r\n", "base64", " \r\n"],
    ["SGVsbG8===", "base64", "SGVsbG8==="],
    ["SGV=sbG8", "base64", "SGV=sbG8"],
    ["SGVsb", "base64", "SGVsb"],
    ["SGVs*bG8=", "base64", "SGVs*bG8="],
    ["Gr=C3=BC=\r\n=C3=9Fe a=3Db ==41 =4 =G1", "quoted-printable", "Grüße a=b =A =4 =G1"],
    [`${"=41".repeat(3000)}!`, "quoted-printable", `${"A".repeat(3000)}!`],
  ])("%j read as %s gives %j", (text, encoding, decoded) => {
    expect(decodeTransferEncoding(text, encoding)).toBe(decoded);
  });

  // Whatever the escapes hold, a UTF-8 part reads as its whole bytes read at once.
  it.each([
    ["=EF=BB=BFa", [0xef, 0xbb, 0xbf, 0x61]],
    ["=\r\n=EF=BB=\r\n=BFa=EF=BB=BF", [0xef, 0xbb, 0xbf, 0x61, 0xef, 0xbb, 0xbf]],
    ["a=EF=BB=BF=3D", [0x61, 0xef, 0xbb, 0xbf, 0x3d]],
  ])("quoted-printable UTF-8 %j", (text, bytes) => {
    expect(decodeTransferEncoding(text, "quoted-printable", "utf-8")).toBe(new TextDecoder("utf-8").decode(new Uint8Array(bytes)));
  });

  // Bytes under the label that are not UTF-8 (legacy text, a sequence cut
  // short) read as windows-1252, each on its own, the UTF-8 around them as
  // UTF-8, as the same bytes sent 8-bit read.
  it.each([
    ["=E6=97a=E6=\r\n=97=A5=E6", "æ—a日æ"],
    ["=C3=A9=3D=C3=\r\n b=80=C3=A9", "é=Ã b€é"],
    ["=F0=9F=98=80 =ED=A0=80 =C0=AF", "😀 í\u00a0€ À¯"],
    ["=3D caf=E9 =C3.", "= café Ã."],
  ])("quoted-printable UTF-8 with bytes that are not %j", (text, decoded) => {
    expect(decodeTransferEncoding(text, "quoted-printable", "utf-8")).toBe(decoded);
    const bytes = text.replace(/=\r\n/g, "").replace(/=([0-9A-F]{2})/g, (_, hex: string) => String.fromCharCode(parseInt(hex, 16)));
    expect(decodeTransferEncoding(btoa(bytes), "base64", "utf-8")).toBe(decoded);
  });

  // A UTF-16 byte order mark says more than the label, escaped or not.
  it.each([
    ["=FF=FEa=00", "a"],
    ["=FE=FF=00a=00b", "ab"],
    ["=\r\n=FF=\r\n=FE", ""],
  ])("quoted-printable UTF-8 opening with a UTF-16 byte order mark %j", (text, read) => {
    expect(decodeTransferEncoding(text, "quoted-printable", "utf-8")).toBe(read);
  });

  it("a part's declared charset reads its bytes", () => {
    expect(decodeTransferEncoding("caf=E9 =3D", "quoted-printable", "iso-8859-1")).toBe("café =");
    expect(decodeTransferEncoding("Y2Fm6Q==", "base64", "iso-8859-1")).toBe("café");
    // 7-bit bytes too, as the engine's decoder reads them.
    for (const charset of ["shift_jis", "ibm866", "utf-16le"])
      expect(decodeTransferEncoding("a=1A=1Cb=7F", "quoted-printable", charset)).toBe(new TextDecoder(charset).decode(new Uint8Array([0x61, 0x1a, 0x1c, 0x62, 0x7f])));
  });
});

describe("content header lines", () => {
  it.each([
    ["Content-Type: text/plain;\r\n charset=utf-8\r\nX: y", ["Content-Type: text/plain; charset=utf-8"]],
    ["a\rcONTENT-disposition: attachment\n\tfilename=a.pdf\r\rb", ["cONTENT-disposition: attachment filename=a.pdf"]],
    ["x Content-Type: a\n\u2028Content-Type: b\ncontent-types: c\ncontent-type:", ["Content-Type: b", "content-type:"]],
  ])("in %j: %j", (raw, lines) => {
    expect(contentHeaderLines(raw)).toEqual(lines);
  });
});

describe("encoded words", () => {
  it.each([
    ["=?utf-8?B?SGVsbG8=?= =?utf-8?B?V29ybGQ=?=", "HelloWorld"],
    // A label the standard does not know reads as the core reads it: UTF-8
    // when the bytes are UTF-8, else windows-1252.
    ["=?x-unknown-charset?Q?abc?= rest", "abc rest"],
    ["=?unknown-8bit?Q?Caf=E9?= and =?x-no-such-set?B?w6k=?=", "Café and é"],
    // Only B and Q are encodings: anything else is no encoded word.
    ["=?utf-8?X?abc?=", "=?utf-8?X?abc?="],
    ["=?utf-8?B?not*base64?=", "=?utf-8?B?not*base64?="],
    // One character split over two words of the same charset.
    ["=?utf-8?Q?Caf=C3?= =?utf-8?Q?=A9?=", "Café"],
    // Raw 8-bit text inside an encoded word stays as written.
    ["=?iso-8859-1?Q?Gr=FC=DFe_aus_Köln?=", "Grüße aus Köln"],
    ["Weekly\n  digest\t\tissue", "Weekly digest issue"],
    ["=?ISO-8859-15?Q?=A4?= price", "€ price"],
  ])("%j gives %j", (value, decoded) => {
    expect(decodeEncodedWords(value)).toBe(decoded);
  });

  it("a subject folded over two lines is one line with one space at the fold", () => {
    expect(parseRawMessage("Subject: Quarterly\r\n  report\r\nFrom: a@example.org\r\n\r\nbody").subject).toBe("Quarterly report");
  });
});

describe("header record", () => {
  it.each([
    ["bracketed", "<a.b@example.org>", true],
    ["two at signs", "a@b@example.org", false],
    ["998 characters", `<${"a".repeat(986)}@example.org>`, true],
    ["999 characters", `${"a".repeat(987)}@example.org`, false],
    ["double brackets", "<<a@example.org>>", false],
    ["a blank", "a b@example.org", false],
    ["nothing before the at sign", "@example.org", false],
  ])("Message-ID, %s: valid %s", (_label, value, valid) => {
    expect(isValidMessageId(value)).toBe(valid);
  });

  it.each([
    ["X-GM-THRID: 18f2a3b4c5d6e7f8\n", "18f2a3b4c5d6e7f8"],
    [`X-GM-THRID: ${"a".repeat(33)}\n`, undefined],
    ["X-GM-THRID: 18f2g\n", undefined],
    ["X-Gmail-Thread-Id: abc\n", "abc"],
  ])("thread id from %j", (header, threadId) => {
    expect(parseRawMessage(`From: a@example.org\n${header}\nbody`).threadId).toBe(threadId);
  });

  it.each([
    ["Delivered-To:\nX-Original-To: x@example.org\n", undefined, ""],
    ["X-Original-To: x@example.org\n", "x@example.org", "x@example.org"],
    ["Original-Recipient: RFC822; y@example.org\n", "y@example.org", "y@example.org"],
  ])("delivered-to chain %j", (headers, deliveredTo, to) => {
    const record = parseRawMessage(`From: a@example.org\n${headers}\nbody`);
    expect(record.deliveredTo).toBe(deliveredTo);
    expect(record.to).toBe(to);
  });

  it("a Sender equal to From ignoring case is left out", () => {
    const r = parseRawMessage("From: A <a@example.org>\nSender: a <A@example.org>\n\nx");
    expect(r.sender).toBeUndefined();
  });
});

describe("subscription score", () => {
  it.each([
    { headers: "List-Unsubscribe: <https://x.example/u>\nList-Id: <l.example>", subject: "Your receipt", body: "", score: 30 },
    { headers: "Precedence: BULK\nFeedback-ID: 1:2", subject: "", body: "", score: 50 },
    { headers: "X-Mailer: Thunderbird\nUser-Agent: Mailchimp", subject: "", body: "", score: 0 },
    { headers: "User-Agent: Mailchimp", subject: "", body: "", score: 10 },
    { headers: "Return-Path: <b@mail1.mcsv.net>", subject: "", body: "", score: 20 },
    { headers: "", subject: "", body: `${"x".repeat(5000)} password reset`, score: 0 },
    { headers: "", subject: "", body: "your password reset code", score: -100 },
    { headers: "", subject: "Lab results and invoice", body: "", score: -140 },
  ])("headers $headers, subject $subject: $score", ({ headers, subject, body, score }) => {
    expect(scoreSubscription(headerTable(`${headers}\n\n`), subject, body)).toBe(score);
  });
});

describe("unsubscribe links", () => {
  const far = "x ".repeat(300);
  it.each([
    {
      name: "a link far from any wording is not taken",
      raw: `From: a@example.org\n\nTo unsubscribe write to us. ${far} https://far.example.com/page`,
      links: [],
    },
    {
      name: "a folded List-Unsubscribe line with CR LF line ends",
      raw: "List-Unsubscribe: <mailto:u@x.example>,\r\n <https://x.example.com/u?id=1>\r\nFrom: a@example.org\r\n\r\nHello",
      links: ["https://x.example.com/u?id=1"],
    },
    {
      name: "the same link on a List-Unsubscribe line is",
      raw: `List-Unsubscribe: <https://far.example.com/page>\nFrom: a@example.org\n\n${far} https://far.example.com/page`,
      links: ["https://far.example.com/page"],
    },
    {
      name: "a scheme in capitals is never found by the text passes",
      raw: "From: a@example.org\n\nunsubscribe: HTTPS://caps.example.com/u",
      links: [],
    },
    {
      name: "list archive and help links beside List-Unsubscribe are not unsubscribe links",
      raw: "List-Archive: <https://lists.example.net/archive>\nList-Unsubscribe: <https://lists.example.net/leave>\nList-Help: <https://lists.example.net/help>\nFrom: a@example.org\n\nHello",
      links: ["https://lists.example.net/leave"],
    },
    {
      name: "a link found by two passes is returned once, at its first place",
      raw: 'List-Unsubscribe: <https://x.example.com/u>\n\nClick <a href="https://x.example.com/u">unsubscribe</a> or <a href="https://x.example.com/prefs">manage preferences</a>',
      links: ["https://x.example.com/u", "https://x.example.com/prefs"],
    },
    {
      name: "mailto links and hosts without a dot are never returned",
      raw: "List-Unsubscribe: <mailto:u@example.com>, <https://localhost/u>\n\nbody",
      links: [],
    },
  ])("$name", ({ raw, links }) => {
    expect(extractUnsubscribeLinks(raw)).toEqual(links);
  });
});
