// Message bodies as safe blocks: conversion, caps, the validating reader,
// capture, and what the reader draws from hostile mail.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { installFakeChannel, rejectWith, type FakeChannel } from "../../testing/fakeChannel";
import {
  BLOCKS_JSON_MAX_CHARS,
  deriveBriefingBlocks,
  htmlToBriefingBlocks,
  parseBriefingBlocks,
  serializeBriefingBlocks,
  type BriefingBlock,
} from "./blocks";
import { maybeCaptureBriefingBody } from "./capture";
import { BriefingBlocksView, BriefingPlainText, linkHostHint, linkLabel, linkifyText, splitFlattenedQuotes } from "./render";

const t = (text: string) => ({ kind: "text", text });
const b = (...children: unknown[]) => ({ kind: "emphasis", strong: true, children });
const i = (...children: unknown[]) => ({ kind: "emphasis", strong: false, children });
const p = (...children: unknown[]) => ({ kind: "paragraph", children });
const convert = (html: string) => htmlToBriefingBlocks(html);

describe("HTML to blocks", () => {
  it.each([
    ["plain words then a bold word", "<p>Hello there <b>friend</b></p>", [p(t("Hello there "), b(t("friend")))]],
    [
      "bold closed before the italic inside it keeps both texts",
      "<p><b>bold <i>both</b> after</i> plain</p>",
      [p(b(t("bold "), i(t("both"))), t(" after plain"))],
    ],
    [
      "a table of two rows",
      "<table><tr><td>a</td><td>b</td></tr><tr><td>c</td><td>d</td></tr></table>",
      [
        { kind: "row", cells: [[t("a")], [t("b")]] },
        { kind: "row", cells: [[t("c")], [t("d")]] },
      ],
    ],
    ["a cell holding a paragraph gives up its row", "<table><tr><td>a</td><td><p>b</p></td></tr></table>", [p(t("a")), p(t("b"))]],
    [
      "nested lists",
      "<ul><li>one<ol><li>inner</li></ol></li></ul>",
      [
        { kind: "listItem", ordered: false, depth: 0, children: [t("one")] },
        { kind: "listItem", ordered: true, depth: 1, children: [t("inner")] },
      ],
    ],
    ["a list item outside a list", "<li>lonely</li>", [p(t("lonely"))]],
    ["a br inside a heading", "<h2>Title<br>after</h2>", [{ kind: "heading", level: 2, children: [t("Title")] }, p(t("after"))]],
    ["h5 is level 3", "<h5>Small</h5>", [{ kind: "heading", level: 3, children: [t("Small")] }]],
    ["a quote and a rule", "<blockquote>said</blockquote><hr>", [{ kind: "quote", children: [t("said")] }, { kind: "rule" }]],
    ["img alt text", `<p>see <img src="x" alt="the chart &amp; data"></p>`, [p(t("see the chart & data"))]],
    ["entities and white space", "<p>a&nbsp;&amp;\n\n  b</p>", [p(t("a & b"))]],
    ["script, style and head vanish", "<head><title>T</title></head><style>p{}</style><p>ok<script>alert(1)</script></p>", [p(t("ok"))]],
    [
      "doctype, comments and conditional blocks are no text",
      "<!DOCTYPE html><?xml version='1.0'?><!--[if mso]><table><tr><td>mso</td></tr></table><![endif]--><p>Hi <!-- note --> there</p>",
      [p(t("Hi there"))],
    ],
    ["a span flows on", "<p>a <span style='x'>b</span> c</p>", [p(t("a b c"))]],
    ["an http link", `<p>go <a href="https://example.com/x">here</a></p>`, [p(t("go "), { kind: "link", text: "here", href: "https://example.com/x" })]],
    ["a bare address as href", `<a href="ann@example.com">mail</a>`, [p({ kind: "link", text: "mail", href: "mailto:ann@example.com" })]],
  ])("%s", (_name, html, want) => {
    expect(convert(html)).toEqual(want);
  });

  it.each([
    ["javascript:", `<a href="javascript:alert(1)">click</a>`],
    ["data:", `<a href='data:text/html,<script>x</script>'>click</a>`],
    ["ftp:", `<a href=ftp://example.com/f>click</a>`],
    ["vbscript with upper case", `<a href="VBScript:msgbox">click</a>`],
  ])("a %s link stays plain text", (_name, html) => {
    const blocks = convert(html);
    expect(JSON.stringify(blocks)).not.toContain('"link"');
    expect(JSON.stringify(blocks)).toContain("click");
  });

  it("keeps eight levels of bold; deeper text joins the eighth", () => {
    const blocks = convert(`<p>${"<b>".repeat(10)}deep${"</b>".repeat(10)}</p>`);
    let node = (blocks[0] as { children: unknown[] }).children[0] as { kind: string; children: unknown[] };
    let depth = 0;
    while (node.kind === "emphasis") {
      depth++;
      node = node.children[0] as typeof node;
    }
    expect(depth).toBe(8);
    expect(node).toEqual(t("deep"));
  });

  it("reads at most 200,000 characters of HTML", () => {
    const html = `<p>${"a".repeat(199_990)}</p><p>cut off</p>`;
    expect(JSON.stringify(convert(html))).not.toContain("cut off");
  });
});

describe("serialising and reading", () => {
  it("keeps 2,000 blocks, 64 cells, then halves until the JSON is at most 60,000 characters", () => {
    const many = Array.from({ length: 5_000 }, (_, n) => p(t(`paragraph ${n}`))) as BriefingBlock[];
    const json = serializeBriefingBlocks(many)!;
    const back = JSON.parse(json);
    expect(json.length).toBeLessThanOrEqual(BLOCKS_JSON_MAX_CHARS);
    // 2,000 blocks are about 70,000 characters, 1,000 still above the cap.
    expect(back.length).toBe(500);
    expect(back[499]).toEqual(p(t("paragraph 499")));
    const row = { kind: "row", cells: Array.from({ length: 80 }, (_, n) => [t(String(n))]) } as BriefingBlock;
    expect(JSON.parse(serializeBriefingBlocks([row])!)[0].cells).toHaveLength(64);
    expect(serializeBriefingBlocks([p(t("x".repeat(70_000))) as BriefingBlock])).toBeNull();
    expect(serializeBriefingBlocks([])).toBeNull();
  });

  it("writes the kind first", () => {
    expect(serializeBriefingBlocks(convert("<h1>Hi</h1>"))).toBe('[{"kind":"heading","level":1,"children":[{"kind":"text","text":"Hi"}]}]');
  });

  it.each([
    ["heading level 7 reads as 3", [{ kind: "heading", level: 7, children: [t("h")] }], [{ kind: "heading", level: 3, children: [t("h")] }]],
    ["depth 9.7 reads as 6", [{ kind: "listItem", ordered: "yes", depth: 9.7, children: [t("x")] }], [{ kind: "listItem", ordered: false, depth: 6, children: [t("x")] }]],
    ["a negative depth reads as 0", [{ kind: "listItem", ordered: true, depth: -2, children: [t("x")] }], [{ kind: "listItem", ordered: true, depth: 0, children: [t("x")] }]],
    ["a data: link reads as text", [p({ kind: "link", text: "x", href: "data:text/html,hi" })], [p(t("x"))]],
    ["an unlisted kind is dropped", [{ kind: "script", children: [t("x")] }, { kind: "rule" }], [{ kind: "rule" }]],
    ["a paragraph without valid children is dropped", [p({ kind: "html", html: "<b>" }), { kind: "rule" }], [{ kind: "rule" }]],
    ["empty cells are dropped", [{ kind: "row", cells: [[], [t("a")], "x"] }], [{ kind: "row", cells: [[t("a")]] }]],
  ])("%s", (_name, stored, want) => {
    expect(parseBriefingBlocks(JSON.stringify(stored))).toEqual(want);
  });

  it.each([["not JSON", "{"], ["not a list", '{"kind":"rule"}'], ["nothing valid", '[{"kind":"quote","children":[]}]'], ["null", null]])(
    "%s gives none",
    (_name, text) => {
      expect(parseBriefingBlocks(text)).toBeNull();
    },
  );

  it("drops emphasis nested deeper than eight levels", () => {
    let node: unknown = t("deep");
    for (let n = 0; n < 9; n++) node = b(node);
    expect(parseBriefingBlocks(JSON.stringify([p(node)]))).toBeNull();
    let ok: unknown = t("deep");
    for (let n = 0; n < 8; n++) ok = b(ok);
    expect(parseBriefingBlocks(JSON.stringify([p(ok)]))).not.toBeNull();
  });
});

const mime = (html: string, plain = "short") =>
  [
    'Content-Type: multipart/alternative; boundary="B"',
    "",
    "--B",
    "Content-Type: text/plain; charset=utf-8",
    "",
    plain,
    "--B",
    "Content-Type: text/html; charset=utf-8",
    "",
    html,
    "--B--",
    "",
  ].join("\r\n");

describe("capture", () => {
  let fake: FakeChannel;
  beforeEach(() => {
    fake = installFakeChannel({ record_briefing_body: null });
  });
  afterEach(() => vi.restoreAllMocks());
  const record = { id: "a1:uid:7:42", ts: 1234 };

  it("stores the readable text and the blocks under the record", async () => {
    const raw = mime("<p>Hello <b>you</b></p><p>Second\u202E line</p>", "Hello you\r\nSecond\u202E line");
    expect(await maybeCaptureBriefingBody({ record, scheduleGateOpen: true, body: raw })).toBe(true);
    const [call] = fake.callsOf("record_briefing_body");
    expect(call).toMatchObject({ id: record.id, ts: 1234 });
    expect(call.text).toContain("Hello you");
    expect(call.text).not.toContain("\u202E");
    expect(parseBriefingBlocks(call.blocks as string)).toEqual([p(t("Hello "), b(t("you"))), p(t("Second\u202E line"))]);
  });

  it("stores plain mail with null blocks, and nothing for blank mail, a closed gate or no record", async () => {
    expect(await maybeCaptureBriefingBody({ record, scheduleGateOpen: true, body: "Content-Type: text/plain\r\n\r\nJust text" })).toBe(true);
    expect(fake.callsOf("record_briefing_body")[0].blocks).toBeNull();
    expect(await maybeCaptureBriefingBody({ record, scheduleGateOpen: true, body: " \r\n\t " })).toBe(false);
    expect(await maybeCaptureBriefingBody({ record, scheduleGateOpen: false, body: "x" })).toBe(false);
    expect(await maybeCaptureBriefingBody({ record: null, scheduleGateOpen: true, body: "x" })).toBe(false);
    expect(fake.callsOf("record_briefing_body")).toHaveLength(1);
  });

  it("answers false when the store refuses the body", async () => {
    fake.answers.set("record_briefing_body", rejectWith("too big"));
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(await maybeCaptureBriefingBody({ record, scheduleGateOpen: true, body: "Content-Type: text/plain\r\n\r\nx y" })).toBe(false);
    expect(error).toHaveBeenCalledWith("record_briefing_body failed:", "too big");
  });

  it("keeps no blocks when the HTML carries much less text than the plain part", () => {
    expect(deriveBriefingBlocks(mime("<p>hi</p>", "a long plain part ".repeat(20)))).toBeNull();
  });
});

describe("rendering", () => {
  it.each([
    ["short text", "Read more", "https://example.com/a", "Read more"],
    ["57 characters on a www host with a path", "x".repeat(57), "https://www.example.com/path/to", "example.com/..."],
    ["57 characters on the root", "x".repeat(57), "https://example.com/", "example.com"],
    ["a long mailto", "y".repeat(60), "mailto:a@b.example", "y".repeat(60)],
  ])("label: %s", (_name, text, href, want) => {
    expect(linkLabel(text, href)).toBe(want);
  });

  it.each([
    ["text already names the host", "Visit example.com today", "https://www.example.com/x", null],
    ["text names another host", "paypal.com", "https://evil.example/login", "evil.example"],
    ["the real host behind user info", "Log in", "https://paypal.com@evil.example/", "evil.example"],
    ["mailto gets no hint", "Write", "mailto:a@b.example", null],
  ])("host hint: %s", (_name, text, href, want) => {
    expect(linkHostHint(text, href)).toBe(want);
  });

  it("linkifies web and mail addresses, leaving trailing punctuation and stopping at quotes and brackets", () => {
    expect(linkifyText('See https://example.com/a?b=1). Or "mail ann@example.com", or <https://x.example/y>')).toEqual([
      t("See "),
      { kind: "link", text: "https://example.com/a?b=1", href: "https://example.com/a?b=1" },
      t('). Or "mail '),
      { kind: "link", text: "ann@example.com", href: "mailto:ann@example.com" },
      t('", or <'),
      { kind: "link", text: "https://x.example/y", href: "https://x.example/y" },
      t(">"),
    ]);
    expect(linkifyText("javascript:alert(1) data:text/html,x")).toEqual([t("javascript:alert(1) data:text/html,x")]);
  });

  it.each([
    ["a flattened reply", "Thanks! > On Monday Ann wrote: > > Sure > > > ok", "Thanks!\n> On Monday Ann wrote:\n>\n> Sure\n>\n>\n> ok"],
    ["fewer than three marks", "a > > b", "a > > b"],
    ["text with line breaks stays", "a\n > > b > c > d", "a\n > > b > c > d"],
  ])("quotes: %s", (_name, text, want) => {
    expect(splitFlattenedQuotes(text)).toBe(want);
  });

  it("draws lists, headings, quotes and rows, and opens links through the caller", () => {
    const open = vi.fn();
    const blocks = parseBriefingBlocks(
      JSON.stringify([
        { kind: "heading", level: 1, children: [t("Big")] },
        { kind: "listItem", ordered: true, depth: 0, children: [t("first")] },
        { kind: "listItem", ordered: true, depth: 1, children: [t("second")] },
        { kind: "listItem", ordered: false, depth: 0, children: [t("bullet")] },
        { kind: "quote", children: [t("quoted")] },
        p({ kind: "link", text: "Click", href: "https://evil.example/x" }),
      ]),
    )!;
    const { container } = render(<BriefingBlocksView blocks={blocks} onOpenLink={open} />);
    expect(screen.getByRole("heading", { name: "Big" }).style.fontSize).toBe("17px");
    const lists = screen.getAllByRole("list");
    expect(lists).toHaveLength(2);
    expect(lists[0].textContent).toBe("1.first2.second");
    expect(lists[1].textContent).toBe("•bullet");
    expect((lists[0].children[1] as HTMLElement).style.marginLeft).toBe("16px");
    expect(container.querySelector("blockquote")?.style.borderLeft).toContain("solid");
    const link = screen.getByRole("link", { name: "Click" });
    expect(link.getAttribute("rel")).toContain("noreferrer");
    expect(link.getAttribute("referrerpolicy")).toBe("no-referrer");
    expect(container.textContent).toContain("Click (evil.example)");
    fireEvent.click(link);
    expect(open).toHaveBeenCalledWith("https://evil.example/x");
  });

  it.each([
    ["script element", "<p>hi</p><script>window.__owned = 1</script>"],
    ["event attribute", `<p onclick="window.__owned=1"><img src=x onerror="window.__owned=1" alt="pic">hi</p>`],
    ["javascript: link", `<p><a href="javascript:window.__owned=1">hi</a></p>`],
    ["data: link", `<p><a href="data:text/html;base64,PHNjcmlwdD4=">hi</a></p>`],
    ["svg with onload", `<svg onload="window.__owned=1"><p>hi</p></svg>`],
    ["iframe", `<iframe src="https://evil.example"></iframe><p>hi</p>`],
    ["markup in a stored text node", ""],
  ])("no markup from mail runs: %s", (_name, html) => {
    const blocks =
      html === ""
        ? parseBriefingBlocks(JSON.stringify([p(t("<img src=x onerror=window.__owned=1>hi"))]))!
        : parseBriefingBlocks(serializeBriefingBlocks(convert(html)))!;
    const { container } = render(<BriefingBlocksView blocks={blocks} onOpenLink={() => {}} />);
    expect(container.querySelector("script, img, iframe, svg, [onclick], [onerror], [onload]")).toBeNull();
    for (const a of container.querySelectorAll("a")) expect(a.getAttribute("href")).toMatch(/^(https?:|mailto:)/i);
    expect(container.textContent).toContain("hi");
    expect((window as { __owned?: number }).__owned).toBeUndefined();
  });

  it("shows plain text with line breaks and links", () => {
    const open = vi.fn();
    const { container } = render(<BriefingPlainText text={"Line one\nWrite to ann@example.com."} onOpenLink={open} />);
    expect(container.textContent).toBe("Line one\nWrite to ann@example.com.");
    fireEvent.click(screen.getByRole("link", { name: "ann@example.com" }));
    expect(open).toHaveBeenCalledWith("mailto:ann@example.com");
  });
});

describe("a stored body", () => {
  it("shows valid blocks, else the plain text", async () => {
    const { BriefingBodyView } = await import("./render");
    const one = render(<BriefingBodyView text="plain words" blocks={'[{"kind":"paragraph","children":[{"kind":"text","text":"block words"}]}]'} onOpenLink={() => {}} />);
    expect(one.container.textContent).toBe("block words");
    one.unmount();
    const two = render(<BriefingBodyView text="plain words" blocks={'[{"kind":"bogus"}]'} onOpenLink={() => {}} />);
    expect(two.container.textContent).toBe("plain words");
  });
});
