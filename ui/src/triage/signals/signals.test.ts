import { describe, expect, it, vi } from "vitest";
import {
  coldSignals,
  countRecipients,
  dangerousAttachmentName,
  decisionTrace,
  domainMatchesEntry,
  findAddressEntry,
  findDomainEntry,
  findSyncedContact,
  isAmbiguousFrom,
  isUnattendedMailbox,
  listIdFromRecipientDomain,
  massShareLure,
  matchesAnyEntry,
  matchesListEntry,
  mixedScriptToken,
  onBehalfReplyClaim,
  phishingPreFilter,
  runWithConcurrency,
  senderDomain,
  senderFromText,
  senderIdentity,
  spamOverrideCategory,
  spamSignals,
  strictSenderAddress,
  threadRootFromOwnDomain,
  threadRootId,
  type SignalInput,
} from ".";
import { classifierBodyText } from "../parsing";

const message = (fields: Partial<SignalInput> = {}): SignalInput => ({
  from: "Ann Lee <ann.lee@example.org>",
  subject: "Hello",
  to: "me@corp.example",
  accountEmail: "me@corp.example",
  body: "Hi there, just checking in about the plans for next week.",
  numRecipients: 1,
  attachments: [],
  imageOnly: false,
  emptyBody: false,
  unsubscribeLinks: [],
  ...fields,
});

describe("senderDomain", () => {
  it.each([
    ["Bob <bob@Example.COM>", "example.com"],
    ["bob@example.com", "example.com"],
    // The display name is the sender's own text: its "@" never picks the domain.
    ['"alice@bank.example" <x@evil.example>', "evil.example"],
    ["alice@bank.example <x@evil.example>", "evil.example"],
    ["bob@example.com (Bob @ Home)", "example.com"],
    ["(bank.example@support) bob@example.com", "example.com"],
    ["no address here", null],
  ])("%j -> %j", (header, domain) => {
    expect(senderDomain(header)).toBe(domain);
  });

  it("identity, strict address and free-text sender", () => {
    expect(senderIdentity('"x@y.example" <Ann@Example.org>')).toEqual({ email: "ann@example.org", domain: "example.org" });
    expect(strictSenderAddress("Ann <Ann@Example.org>")).toBe("ann@example.org");
    expect(strictSenderAddress('"a@b.example" <c@d.example>')).toBe("c@d.example");
    expect(strictSenderAddress('"<a@b.example>" <c@d.example>')).toBeNull();
    expect(strictSenderAddress("Ann <a b@example.org>")).toBeNull();
    expect(senderFromText("Archive mail from 'news@shop.example'")).toEqual({ email: "news@shop.example", domain: null });
    expect(senderFromText("Trash anything from the newsletters of deals.example.com")).toEqual({ email: null, domain: "deals.example.com" });
    expect(senderFromText("Archive receipts")).toEqual({ email: null, domain: null });
  });

  it.each([
    ['"Lee, Ann" <a@x.example>, "Doe; John" <j@x.example>', 2],
    ["a@x.example,, b@x.example", 2],
    ['"a\\"b, c" <x@y.example>', 1],
    ["<a,b@x.example>; c@x.example", 2],
    ["", 0],
  ])("countRecipients(%j) = %i", (header, n) => {
    expect(countRecipients(header)).toBe(n);
  });

  it("thread root and the two thread claims", () => {
    expect(threadRootId(" <r1@a.example> <r2@b.example>", "<irt@c.example>")).toBe("<r1@a.example>");
    expect(threadRootId("", " <irt@c.example> ")).toBe("<irt@c.example>");
    expect(threadRootFromOwnDomain("<r1@mail.corp.example>", null, "Me <me@corp.example>")).toBe(true);
    expect(threadRootFromOwnDomain(null, "<r1@corp.example.evil>", "me@corp.example")).toBe(false);
    const share = "Ann shared a folder with me@corp.example yesterday, please take a look.";
    expect(onBehalfReplyClaim("<n1@notify.service.example>", null, "Bob <bob@partner.example>", share, "me@corp.example")).toBe(true);
    expect(onBehalfReplyClaim("<n1@mail.partner.example>", null, "Bob <bob@partner.example>", share, "me@corp.example")).toBe(false);
    expect(onBehalfReplyClaim("<n1@corp.example>", null, "Bob <bob@partner.example>", share, "me@corp.example")).toBe(false);
    expect(onBehalfReplyClaim("<n1@notify.service.example>", null, "Bob <bob@partner.example>", "Hello me@corp.example", "me@corp.example")).toBe(false);
  });
});

describe("spam signals, one message per signal", () => {
  const lureBody =
    "Ann Lee shared a document. Ann Lee (ann@x.example) has invited you to edit. I\u2019ve shared an item with you: Q3 plan https://docs.google.com/document/d/abc/edit It\u2019s not an attachment -- it\u2019s stored online.";
  const lure = {
    from: "Ann Lee (via Google Docs) <drive-shares-dm-noreply@google.com>",
    subject: "Document shared with you: \"Q3 plan\"",
    to: Array.from({ length: 8 }, (_, i) => `p${i}@x.example`).join(", "),
    cc: "c1@x.example, c2@x.example",
    numRecipients: 0,
    body: lureBody,
  };
  it.each<[string, Partial<SignalInput>, string[]]>([
    ["dangerous attachment", { attachments: ["invoice.pdf", "setup.EXE", "b.js"] }, ["Dangerous attachment extension: setup.EXE"]],
    ["brand in a webmail display name", { from: "PayPal Support <paypal.help@gmail.com>" }, ['Display name spoofing: "PayPal Support" from gmail.com']],
    ["raw IP link", { body: "Sign in at HTTP://192.168.10.5/login today." }, ["Raw IP address URL in body"]],
    ["document-share lure", lure, ["Mass Google Docs share lure: 10 visible recipients, 2 CC recipients, default Docs share body"]],
    ["suspicious TLD", { from: "Deals <news@deals.xyz>" }, ["Suspicious sender TLD: deals.xyz"]],
    ["TLD of the real address, not the display name", { from: '"ceo@bank.example" <x@evil.xyz>' }, ["Suspicious sender TLD: evil.xyz"]],
    [
      "image only from webmail",
      { imageOnly: true, from: "kim <kim@gmail.com>" },
      ["Image-only email (no readable text, entire body is an image) from consumer mailbox gmail.com — classic spam/phishing evasion"],
    ],
    ["image only", { imageOnly: true, from: "Deals <d@shop.example>" }, ["Image-only email (no readable text, entire body is an image)"]],
    [
      "personal name that does not match the address",
      { from: "Sarah Johnson <kxq8812@example.org>", subject: "Sarah Johnson sent you a file" },
      [
        'Display name/address mismatch: personal name "Sarah Johnson" does not match sender kxq8812@example.org (name also echoed in the subject — reply-bait impersonation)',
      ],
    ],
    ["name matched by initials", { from: "Sarah Johnson <sj1984@example.org>" }, []],
    [
      "empty body from a mismatched name",
      { emptyBody: true, from: "Sarah Johnson <kxq8812@example.org>" },
      [
        'Display name/address mismatch: personal name "Sarah Johnson" does not match sender kxq8812@example.org',
        "Empty body (no readable text and no image part) with a mismatched personal-name sender — classic phishing/reply-bait evasion",
      ],
    ],
    [
      "empty reply bait from webmail",
      { emptyBody: true, from: "kim <kim@gmail.com>", subject: "  RE : your invoice" },
      ['Empty body (no readable text and no image part) with consumer mailbox gmail.com and a "Re:" reply-bait subject — classic phishing/reply-bait evasion'],
    ],
    ["empty reply from a consistent personal name", { emptyBody: true, from: "Kim Park <kim.park@gmail.com>", subject: "Re: lunch" }, []],
    ["an ordinary message", {}, []],
  ])("%s", (_name, fields, expected) => {
    expect(spamSignals(message(fields))).toEqual(expected);
  });

  it("the document-share lure needs 10 visible recipients and the default text", () => {
    expect(massShareLure(message({ ...lure, to: "p1@x.example" }))).toBeNull();
    expect(massShareLure(message({ ...lure, numRecipients: 10 }))).toContain("10 visible recipients, 2 CC");
    expect(massShareLure(message({ ...lure, body: "I've shared an item with you: see attached" }))).toBeNull();
  });
});

describe("phishing pre-filter", () => {
  it.each<[string, Partial<SignalInput>, string[]]>([
    ["Cyrillic letter inside a subject word", { subject: "V\u0435rify your account" }, ['mixed-script (homoglyph) token in subject: "V\u0435rify"']],
    ["separate Latin and Cyrillic words", { subject: "Hello \u041f\u0440\u0438\u0432\u0435\u0442" }, []],
    ["Cyrillic letter in the sender name", { from: "\u0410pple <id@apple.com>" }, ['mixed-script (homoglyph) token in sender name: "\u0410pple"']],
    [
      "brand claim from a foreign domain with account-security language",
      { from: "Apple Support <support@apple-secure.example>", subject: "Your account will be suspended" },
      ['claims "apple" but sender domain is "apple-secure.example" with account-security language'],
    ],
    ["brand claim from its own subdomain", { from: "Apple <no_reply@email.apple.com>", subject: "Password reset requested" }, []],
    [
      "only the first brand of the table is tested",
      { from: "PayPal <service@paypal.com>", subject: "Apple ID: unusual sign-in, account has been locked" },
      [],
    ],
    ["Sender header decides the domain", { from: "Apple <a@apple.com>", sender: "x@mailer.example", subject: "Reset your password" }, [
      'claims "apple" but sender domain is "mailer.example" with account-security language',
    ]],
  ])("%s", (_name, fields, reasons) => {
    expect(phishingPreFilter(message(fields))).toEqual({ isPhishing: reasons.length > 0, reasons });
  });

  it("mixedScriptToken ignores characters of other scripts", () => {
    expect(mixedScriptToken("\u65e5\u672cabc")).toBeNull();
    expect(mixedScriptToken("pa\u0443pal")).toBe("pa\u0443pal");
  });
});

describe("cold signals and override categories", () => {
  it.each<[string, Partial<SignalInput>, string[]]>([
    ["self-bumped thread", { from: "Rep <rep@vendor.example>", inReplyTo: "<abc@vendor.example>" }, ["In-Reply-To references sender's own domain (self-bumped thread)"]],
    ["In-Reply-To under the sender's domain", { from: "Rep <rep@vendor.example>", inReplyTo: "abc@mail.vendor.example" }, []],
    ["unsubscribe links", { unsubscribeLinks: ["https://a.example/u", "https://a.example/v"] }, ["Unsubscribe link present (n=2)"]],
    ["unsubscribe wording", { body: "Reply STOP if you are no longer interested in these messages." }, ["Unsubscribe link present (n=0)"]],
    ["vendor signature", { body: "Thanks,\nJane Doe\nHead of   Business Development" }, ["Vendor-style signature detected"]],
  ])("%s", (_name, fields, expected) => {
    expect(coldSignals(message(fields))).toEqual(expected);
  });

  it.each<[string, Partial<SignalInput>, string | null]>([
    ["health-portal domain", { from: "Clinic <noreply@notify.mychart.com>", subject: "Update" }, "health"],
    ["health wording with portal wording", { from: "Smile Dental <office@smile.example>", subject: "New message from your care team" }, "health"],
    ["security wording", { from: "Acme <security@acme.example>", subject: "Your verification code is 4411" }, "security_alert"],
    ["school wording", { from: "Lincoln Elementary <office@lincoln.example>", subject: "Field trip on Friday" }, "family"],
    ["webmail sender never overrides", { from: "Lincoln Elementary <office@gmail.com>", subject: "Field trip on Friday" }, null],
    ["suspicious TLD never overrides", { from: "Acme <security@acme.top>", subject: "Your verification code" }, null],
    ["phishing never overrides", { from: "Acme <security@acme.example>", subject: "Your v\u0435rification code" }, null],
    ["nothing to override with", {}, null],
  ])("%s", (_name, fields, category) => {
    expect(spamOverrideCategory(message(fields))).toBe(category);
  });

  it.each([
    ["Team <team.corp.example>", true],
    ["corp.example", true],
    ["news.othercorp.example", false],
    ["<>", false],
  ])("List-Id %j from the recipient's domain: %s", (listId, expected) => {
    expect(listIdFromRecipientDomain(message({ listId }))).toBe(expected);
  });

  it.each([
    ['Content-Disposition: attachment;\n filename="report.pdf.exe"\n', "report.pdf.exe"],
    ["Content-Disposition: attachment; filename=setup.MSI\n", "setup.MSI"],
    ['Content-Disposition: attachment; filename="notes.exe.txt"\n', null],
    ['Content-Disposition: inline; filename="run.bat"\n', null],
  ])("dangerous attachment in %j", (raw, name) => {
    expect(dangerousAttachmentName(raw)).toBe(name);
  });
});

describe("list matching", () => {
  it.each([
    ["exact address", "Ann <ann@example.com>", "ANN@example.com", true],
    ["other address", "Ann <ann@example.com>", "bob@example.com", false],
    ["domain", "ann@example.com", "example.com", true],
    ["domain with a leading dot", "ann@example.com", ".example.com", true],
    ["domain with a leading at sign", "ann@example.com", "@example.com", true],
    ["subdomain", "Ann <ann@mail.example.com>", "example.com", true],
    ["look-alike domain", "ann@notexample.com", "example.com", false],
    ["bare domain text", "news.example.com", "example.com", true],
    ["bare text never matches an address entry", "example.com", "a@example.com", false],
    ["empty entry", "ann@example.com", " ", false],
    ["address hidden in a quoted display name", '"boss@allowed.example" <x@spam.example>', "allowed.example", false],
  ])("%s", (_name, sender, entry, expected) => {
    expect(matchesListEntry(sender, { domain: entry })).toBe(expected);
  });

  it("finders tell address entries from domain entries; an ambiguous From is never allowed", () => {
    const list = [
      { id: "d", domain: "example.com" },
      { id: "a", domain: "ann@example.com" },
    ];
    expect(findAddressEntry("Ann <ann@example.com>", list)?.id).toBe("a");
    expect(findDomainEntry("Ann <ann@example.com>", list)?.id).toBe("d");
    expect(findAddressEntry("Bob <bob@example.com>", list)).toBeNull();
    const ambiguous = "ann@example.com, mallory@spam.example";
    expect(findAddressEntry(ambiguous, list, "allow")).toBeNull();
    expect(findDomainEntry(ambiguous, list, "allow")).toBeNull();
    expect(findAddressEntry(ambiguous, list, "block")?.id).toBe("a");
    expect(matchesAnyEntry("x@news.example.com", [{ id: "p", key: "example.com", name: "", deliveryKind: "list" }])).toBe(true);
    expect(matchesAnyEntry("x@example.com", [])).toBe(false);
  });

  it.each([
    ["ann@example.com, bob@example.com", true],
    ['"ann@example.com" <bob@example.com>', false],
    ['"<ann@example.com>" <bob@example.com>', true],
    ["Ann <ann@example.com> <bob@example.com>", true],
    ['"Lee, Ann" <ann@example.com>', false],
    ["ann@example.com", false],
  ])("isAmbiguousFrom(%j) = %s", (from, expected) => {
    expect(isAmbiguousFrom(from)).toBe(expected);
  });

  it.each([
    ["no-reply@x.example", true],
    ["Billing <noreply.billing@x.example>", true],
    ["do_not-reply@x.example", true],
    ["MAILER-DAEMON@x.example", true],
    ["notifications+abc@x.example", true],
    ["bounce-123@x.example", true],
    ["renotification@x.example", false],
    ["jane@x.example", false],
    ['"noreply@x.example" <jane@y.example>', false],
    ["@x.example", false],
  ])("isUnattendedMailbox(%j) = %s", (from, expected) => {
    expect(isUnattendedMailbox(from)).toBe(expected);
  });

  it("domain entries of rules match whole labels", () => {
    expect(domainMatchesEntry("mail.acme.example", "acme")).toBe(true);
    expect(domainMatchesEntry("mail.acmecorp.example", "acme")).toBe(false);
  });

  it("synced contacts, trace records", () => {
    const contacts = [{ id: "c1", name: "Ann", emails: ["Ann@Example.com"], state: "allowed" }];
    expect(findSyncedContact("Ann <ann@example.com>", contacts)?.id).toBe("c1");
    expect(findSyncedContact("ann", contacts)).toBeNull();
    expect(decisionTrace("f", "s", "allowed", [])).toEqual({ from: "f", subject: "s", finalAction: "allowed", steps: [] });
    expect(decisionTrace("f", "s", "moved", [], "Receipts").folder).toBe("Receipts");
  });
});

describe("runWithConcurrency", () => {
  it("runs at most the limit at once, in list order", async () => {
    let running = 0;
    let peak = 0;
    const started: number[] = [];
    await runWithConcurrency([1, 2, 3, 4, 5], 2.7, async (item) => {
      started.push(item);
      running++;
      peak = Math.max(peak, running);
      await new Promise((r) => setTimeout(r, 5));
      running--;
    });
    expect(started).toEqual([1, 2, 3, 4, 5]);
    expect(peak).toBe(2);
  });

  it("fails with the first failure while the other worker finishes the list", async () => {
    const done: number[] = [];
    await expect(
      runWithConcurrency([1, 2, 3, 4], 2, async (item) => {
        await new Promise((r) => setTimeout(r, item === 1 ? 1 : 10));
        if (item === 1) throw new Error("boom");
        done.push(item);
      }),
    ).rejects.toThrow("boom");
    await vi.waitFor(() => expect([...done].sort()).toEqual([2, 3, 4]));
    await expect(runWithConcurrency([], 0, async () => {})).resolves.toBeUndefined();
  });
});

describe("a name written in its own letters is no impersonation", () => {
  it.each([
    ["José Núñez <jose.nunez@example.org>", null],
    ["Jürgen Müller <juergen.mueller@example.de>", null],
    ["Jürgen Müller <jurgen.muller@example.de>", null],
    ["Søren Kierkegård <soren.kierkegaard@example.dk>", null],
    ["Σοφία Παππά <sofia.pappa@example.gr>", null],
    ["Дмитрий Соколов <dmitry.sokolov@example.ru>", null],
    ["Дмитрий Соколов <d.sokolov@example.ru>", null],
    ["Łukasz Żółć <lukasz@example.pl>", null],
    ["Ольга Иванова <oi1990@example.ru>", null],
    ["José Núñez <kxq8812@example.org>", 'personal name "José Núñez" does not match sender kxq8812@example.org'],
    ["Дмитрий Соколов <ivan.petrov@example.ru>", 'personal name "Дмитрий Соколов" does not match sender ivan.petrov@example.ru'],
  ])("%s", (from, mismatch) => {
    const found = spamSignals(message({ from })).find((t) => t.startsWith("Display name/address mismatch"));
    if (mismatch === null) expect(found).toBeUndefined();
    else expect(found).toContain(mismatch);
  });
});

// Both attachment checks read raw mail as the decision hands it to them: the
// names the body text counts and the Content-Disposition lines of the body.
describe("an executable is caught however its name is written", () => {
  const pieces = (texts: string[]) => texts.map((t, i) => `filename*${i}="${t}"`).join(";\r\n ");
  const withAttachment = (disposition: string) =>
    [
      "--x",
      "Content-Type: text/plain; charset=utf-8",
      "",
      "Please run the attached installer today.",
      "--x",
      "Content-Type: application/octet-stream",
      disposition,
      "Content-Transfer-Encoding: base64",
      "",
      "TVqQAAMAAAAEAAAA",
      "--x--",
    ].join("\r\n");
  const headers = "Content-Type: multipart/mixed; boundary=x";
  it.each([
    ['Content-Disposition: attachment; filename="=?UTF-8?B?c2V0dXAuZXhl?="', "setup.exe"],
    ["Content-Disposition: attachment; filename*=UTF-8''%E8%AB%8B%E6%B1%82%E6%9B%B8.exe", "請求書.exe"],
    ["Content-Disposition: attachment; filename*0*=UTF-8''invoice%20;\r\n filename*1=\"2024.exe\"", "invoice 2024.exe"],
    ["Content-Disposition: attachment; filename*0=\"fact\"; filename*1=\"ura.scr\"", "factura.scr"],
    ["Content-Disposition: attachment; filename*=iso-8859-1''r%E9sum%E9.exe", "résumé.exe"],
    // Pieces past any count a mailer writes, a missing piece, pieces out of
    // order, and a name longer than the kept length: the extension is seen.
    [`Content-Disposition: attachment; ${pieces([...Array(69).fill("a"), ".exe"])}`, `${"a".repeat(69)}.exe`],
    ['Content-Disposition: attachment; filename*0="setup"; filename*2=".exe"', "setup.exe"],
    ['Content-Disposition: attachment; filename*1="up.exe"; filename*0="set"', "setup.exe"],
    ["Content-Disposition: attachment; filename*0*=UTF-8''%E8%AB%8B; filename*3*=%E6%B1%82.exe", "請求.exe"],
    [`Content-Disposition: attachment; ${pieces([...Array(300).fill("x".repeat(20)), ".exe"])}`, `${"x".repeat(4092)}.exe`],
  ])("%s", (disposition, name) => {
    const raw = withAttachment(disposition);
    const body = classifierBodyText(raw, headers);
    expect(body.attachments).toEqual([name]);
    expect(spamSignals(message({ attachments: body.attachments }))).toContain(`Dangerous attachment extension: ${name}`);
    expect(dangerousAttachmentName(raw, headers)).toBe(name);
  });
});

describe("a reply written in character references has a body", () => {
  it.each([
    "<div dir=\"ltr\">&#1055;&#1088;&#1080;&#1074;&#1077;&#1090;, &#1082;&#1072;&#1082; &#1076;&#1077;&#1083;&#1072;?</div>",
    "<p>&#x393;&#x3B5;&#x3B9;&#x3B1; &#x3C3;&#x3BF;&#x3C5;</p>",
  ])("%s", (html) => {
    const body = classifierBodyText(html, "Content-Type: text/html; charset=us-ascii");
    expect(body.emptyBody).toBe(false);
    const signals = spamSignals(message({ from: "kim <kim@gmail.com>", subject: "Re: lunch", emptyBody: body.emptyBody }));
    expect(signals.filter((t) => t.startsWith("Empty body"))).toEqual([]);
  });
});

describe("a message that is itself a message is read as that message", () => {
  const inner = [
    "From: Account Security <security@examp1e-bank.com>",
    "Subject: Re: your account",
    "Content-Type: text/plain; charset=utf-8",
    "",
    "Your account is locked. Sign in at http://192.168.10.5/login within 24 hours.",
  ].join("\r\n");
  it("its words and links are the message's own", () => {
    const body = classifierBodyText(inner, "Content-Type: message/rfc822");
    expect(body.emptyBody).toBe(false);
    expect(body.body).toContain("http://192.168.10.5/login");
    const signals = spamSignals(message({ from: "kim <kim@gmail.com>", subject: "Re: your account", body: body.body, emptyBody: body.emptyBody }));
    expect(signals.filter((t) => t.startsWith("Empty body"))).toEqual([]);
    expect(signals).toContain("Raw IP address URL in body");
  });
});
