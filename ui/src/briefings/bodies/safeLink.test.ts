import { describe, expect, it } from "vitest";
import { safeLinkHref } from "./safeLink";

describe("safeLinkHref", () => {
  it.each([
    ["https://example.com/a?b=1", "https://example.com/a?b=1"],
    ["HTTP://EXAMPLE.COM", "HTTP://EXAMPLE.COM"],
    ["MailTo:someone@example.com", "MailTo:someone@example.com"],
    ["someone@example.com", "mailto:someone@example.com"],
    ["javascript:alert(1)", null],
    ["JaVaScRiPt:alert('a@b')", null],
    ["data:text/html;base64,PHNjcmlwdD4=", null],
    ["vbscript:msgbox", null],
    ["file:///etc/passwd", null],
    ["//evil.example/x", null],
    ["/relative/path", null],
    ["", null],
    ["https:", null],
  ])("%s", (input, expected) => {
    expect(safeLinkHref(input)).toBe(expected);
  });
});
