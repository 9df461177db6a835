import { describe, expect, it } from "vitest";
import { allMatches } from "./matches";

const shape = (ms: RegExpMatchArray[]) => ms.map((m) => ({ all: [...m], index: m.index, groups: m.groups }));

describe("allMatches", () => {
  const cases: [string, string, RegExp][] = [
    ["bracketed addresses", 'Ann <ann@x.example>, "B, <not>" <b@y.example>', /<([^>]*)>/g],
    ["no match", "plain text", /<([^>]*)>/g],
    ["lines of a multi-line text", "List-Unsubscribe: <a>\r\nX: y\nlist-unsubscribe: <b>", /^[^\n]*list-unsubscribe[^\n]*/gim],
    ["named groups", "a=1; b=22", /(?<key>\w)=(?<value>\d+)/g],
    ["empty matches", "aab", /a*/g],
    ["empty matches between surrogate pairs", "x😀y", /(?:)/gu],
    ["empty matches inside surrogate pairs without the unicode flag", "x😀y", /(?:)/g],
    ["letters of several scripts", "Pаypal ΑΒΓ", /\p{L}[\p{L}\p{M}]*/gu],
  ];
  it.each(cases)("lists what matchAll lists: %s", (_name, text, pattern) => {
    expect(shape(allMatches(text, pattern))).toEqual(shape([...text.matchAll(pattern)]));
  });

  it("leaves a shared pattern as it found it, so the next text is read from its start", () => {
    const shared = /<([^>]*)>/g;
    shared.lastIndex = 3;
    expect(allMatches("<a> <b>", shared).map((m) => m[1])).toEqual(["a", "b"]);
    expect(shared.lastIndex).toBe(3);
    expect(allMatches("<c>", shared).map((m) => m[1])).toEqual(["c"]);
  });

  it("refuses a pattern that is not global", () => {
    expect(() => allMatches("<a>", /<a>/)).toThrow(TypeError);
  });
});
