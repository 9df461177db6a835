import { describe, expect, it } from "vitest";
import { normalizeBodyText, normalizeInlineText } from "./normalize";

describe("normalizeInlineText", () => {
  it.each([
    ["runs of white space become one space", "  a \t\n b\u00a0\u3000c  ", "a b c"],
    ["controls and DEL are removed", "a\u0000b\u001bc\u007fd", "abcd"],
    ["bidirectional controls are removed", "pay\u202Eexe.\u2066x\u2069", "payexe.x"],
    ["bidirectional marks are removed", "a\u200Eb\u200Fc\u061Cd", "abcd"],
    ["zero-width characters are removed", "in\u200Bvo\u200Cic\u200De\uFEFF", "invoice"],
    ["a control between spaces leaves both", "a \u0001 b", "a  b"],
    ["only invisibles gives empty", "\u200B\uFEFF \u202A", ""],
  ])("%s", (_name, input, expected) => {
    expect(normalizeInlineText(input)).toBe(expected);
  });
});

describe("normalizeBodyText", () => {
  it.each([
    ["CR LF and lone CR become LF", "a\r\nb\rc\nd", "a\nb\nc\nd"],
    ["tabs and line feeds survive, other controls go", "a\tb\u000bc\u000cd\u0000e\u007f", "a\tbcde"],
    ["invisibles go", "x\u202Ey\u200Bz\uFEFF", "xyz"],
    ["trimmed at both ends only", "\n\n  body\n\n  text  \n", "body\n\n  text"],
  ])("%s", (_name, input, expected) => {
    expect(normalizeBodyText(input)).toBe(expected);
  });
});
