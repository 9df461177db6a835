import { describe, expect, it } from "vitest";
import { extractJsonObject, extractJsonObjects, parseModelJson, repairJsonQuotes } from "./jsonExtract";

describe("extractJsonObject", () => {
  const cases: Array<[string, string, unknown]> = [
    ["a bare object", '{"category":"newsletter","confidence":80}', { category: "newsletter", confidence: 80 }],
    ["a fenced object", '```json\n{"category": "receipt"}\n```', { category: "receipt" }],
    ["a fence in capitals without a newline", '```JSON {"a":1} ```', { a: 1 }],
    ["a sentence before and after", 'Sure! Here is my answer: {"a": {"b": [1, 2]}} Hope it helps.', { a: { b: [1, 2] } }],
    ["a think block with braces first", '<think>maybe {"a": 0} or {x}</think>\n{"a": 2}', { a: 2 }],
    ["a think block in capitals across lines", '<THINK>\n{"a":0}\n</Think>{"a":3}', { a: 3 }],
    ["braces inside strings", '{"reasoning":"uses } and { freely","c":"x"}', { reasoning: "uses } and { freely", c: "x" }],
    ["escaped quotes inside strings", '{"r":"he said \\"hi\\" {"}', { r: 'he said "hi" {' }],
    ["an unescaped quoted word", '{"category":"spam","reasoning":"a so-called "prize" mail"}', { category: "spam", reasoning: 'a so-called "prize" mail' }],
    ["a broken object before a good one", '{"a": oops} then {"b": 1}', { b: 1 }],
    ["an object that never closes before a good one", '{"a": 1 {"b": 2}', { b: 2 }],
    ["two objects", '{"first":1}\n{"second":2}', { first: 1 }],
  ];
  it.each(cases)("reads %s", (_what, text, expected) => {
    const found = extractJsonObject(text);
    expect(found).not.toBeNull();
    expect(JSON.parse(found!)).toEqual(expected);
  });

  it.each([["no braces at all"], ["<think>{\"a\":1}</think> nothing after"], ["{never closed"], ["{not: json}"]])(
    "finds nothing in %j",
    (text) => expect(extractJsonObject(text)).toBeNull(),
  );

  it("collects every object, continuing after each", () => {
    expect(extractJsonObjects('x {"a":1} y {"b":{"c":2}} {bad} {"d":"q "w" e"}')).toEqual([{ a: 1 }, { b: { c: 2 } }, { d: 'q "w" e' }]);
  });

  it("repairs only quotes that cannot end a string", () => {
    expect(repairJsonQuotes('{"a":"x "y" z","b":"ok"}')).toBe('{"a":"x \\"y\\" z","b":"ok"}');
    expect(repairJsonQuotes('{"a":"\\"kept\\""}')).toBe('{"a":"\\"kept\\""}');
  });

  it("parseModelJson names the answer it could not read", () => {
    expect(parseModelJson('ok: {"a":1}')).toEqual({ a: 1 });
    expect(() => parseModelJson("I cannot help")).toThrow("Could not parse LLM response: I cannot help");
  });
});
