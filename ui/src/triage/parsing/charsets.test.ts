// The page's charset labels are the core's: the same table read from the
// core's fixture, every label resolving to the same encoding. And the
// decoders the engine lacks or gets wrong read as the standard says.
import { describe, expect, it } from "vitest";
import table from "../../../../tests/fixtures/charset_labels.json";
import { charsetDecoder, decodeBody, decodeUtf7, resolveCharset } from "./charsets";

const labels = Object.entries((table as { labels: Record<string, string> }).labels);

describe("charset labels resolve as the core resolves them", () => {
  it.each(labels)("%s is %s", (label, encoding) => {
    expect(resolveCharset(label)).toBe(encoding);
    expect(resolveCharset(` ${label.toUpperCase()}\t`)).toBe(encoding);
  });

  it.each(["x-unknown", "utf-9", "latin-1x", ""])("%j is unknown", (label) => expect(resolveCharset(label)).toBeNull());
});

const bytes = (...b: number[]) => Uint8Array.from(b);
const ascii = (t: string) => Uint8Array.from(t, (c) => c.charCodeAt(0));

describe("decoders", () => {
  it.each([
    ["Fr+APY-sche", "Frösche"],
    ["1 +- 1", "1 + 1"],
    ["+ZeVnLIqe-", "日本語"],
    // A run ends at any character outside the alphabet, which is kept.
    ["Hi +AGEAYgBj.", "Hi abc."],
    ["+2D3eAA-", "😀"],
    ["+2D0-", "\ufffd"],
  ])("UTF-7 %j", (text, decoded) => expect(decodeUtf7(ascii(text))).toBe(decoded));

  it.each([
    ["windows-1252 letters at 0x80-0x9F", "iso-8859-1", bytes(0x80, 0x93, 0x9c, 0x81, 0xe9), "€“œ\u0081é"],
    // Charsets the standard will not read, which mail carries.
    ["ISO-2022-KR", "iso-2022-kr", ascii("\x1b$)C\x0e>H3gGO<<?d\x0f, \x0eH8@G4B\x0f \x0e3;@O@T4O4Y\x0f."), "안녕하세요, 회의는 내일입니다."],
    ["HZ-GB-2312", "hz-gb-2312", ascii("~{Dc:C#,J@=g~} ~~ ok~\nmore"), "你好，世界 ~ okmore"],
    ["ISO-2022-CN in GB 2312", "iso-2022-cn", ascii("\x1b$)A\x0eDc:C\x0f!"), "你好!"],
    ["ISO-2022-CN in CNS 11643, which has no table here", "iso-2022-cn", ascii("\x1b$)G\x0eDc\x0f!"), "\ufffd!"],
    ["a shift never outlives its line", "iso-2022-kr", ascii("\x1b$)C\x0e>H\nAB"), "안\nAB"],
    ["the label replacement", "replacement", ascii("abc"), "\ufffd"],
    ["x-user-defined", "x-user-defined", bytes(0x41, 0x80, 0xff), "A\uf780\uf7ff"],
    // A byte order mark says more than a Unicode label or none, never more
    // than a legacy one, whose text may open with those bytes.
    ["a UTF-16 byte order mark under a UTF-8 label", "utf-8", bytes(0xff, 0xfe, 0x41, 0x00), "A"],
    ["a UTF-16 byte order mark and no label", null, bytes(0xfe, 0xff, 0x00, 0x41), "A"],
    ["a UTF-16 byte order mark under a legacy label", "iso-8859-1", bytes(0xff, 0xfe, 0x41, 0x00), "ÿþA\u0000"],
    ["GBK text opening EF BB BF", "gbk", bytes(0xef, 0xbb, 0xbf, 0xc4, 0xe3, 0xba), "锘磕愫"],
    // Valid UTF-8 past ASCII is UTF-8 whatever legacy label it carries.
    ["UTF-8 under iso-8859-1", "iso-8859-1", bytes(0x45, 0x6e, 0x76, 0x6f, 0x79, 0xc3, 0xa9), "Envoyé"],
    ["UTF-8 under us-ascii", "us-ascii", bytes(0xe2, 0x88, 0xae, 0x20, 0x45), "∮ E"],
    ["UTF-8 under gb2312", "gb2312", bytes(0xe4, 0xbd, 0xa0, 0xe5, 0xa5, 0xbd), "你好"],
    ["UTF-8 with its mark under big5", "big5", bytes(0xef, 0xbb, 0xbf, 0xe4, 0xbd, 0xa0), "你"],
    ["Latin-1 that is not UTF-8 keeps its label", "iso-8859-1", bytes(0x63, 0x61, 0x66, 0xe9), "café"],
    ["Latin-1 under a UTF-8 label, beside UTF-8", "utf-8", bytes(0x63, 0x61, 0x66, 0xe9, 0x20, 0xc3, 0xa9), "café é"],
    ["Big5 that is not UTF-8 keeps its label", "big5", bytes(0xa4, 0xa4, 0xa4, 0xe5), "中文"],
    ["GBK under a label mailers write for it", "eucgb2312_cn", bytes(0xc4, 0xe3, 0xba, 0xc3), "你好"],
    ["a language after the charset", "utf-8*en", bytes(0xc3, 0xa9), "é"],
    ["no label, UTF-8 bytes", null, bytes(0xc3, 0xa9), "é"],
    ["no label, other bytes", null, bytes(0xe9, 0x80), "é€"],
    ["an unknown label, other bytes", "x-unknown", bytes(0xe9), "é"],
  ])("%s", (_name, label, input, text) => expect(decodeBody(input, label)).toBe(text));

  it("knows which charsets keep a state across pieces", () => {
    expect(charsetDecoder("ISO-2022-JP")?.stateful).toBe(true);
    expect(charsetDecoder("utf-7")?.stateful).toBe(true);
    expect(charsetDecoder("shift_jis")?.stateful).toBe(false);
    expect(charsetDecoder("iso-2022-kr")?.stateful).toBe(true);
  });
});
