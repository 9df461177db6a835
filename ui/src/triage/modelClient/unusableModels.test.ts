import { afterEach, describe, expect, it } from "vitest";
import { forgetBlockedModels, isModelBlocked, keyFingerprint, noteBlockedModel } from "./unusableModels";

const KEY = "sk-proj-Abc123XYZ-long-key-0001";
afterEach(() => forgetBlockedModels(KEY));

describe("models refused per key", () => {
  it.each([
    ["abc", "k3772q3"],
    [`  ${KEY}\n`, "kxnfgio"],
    ["sk-proj-Abc123XYZ-long-key-0002", "kxnfgip"],
    ["   ", null],
  ])("fingerprints %j as %s", (key, fp) => {
    expect(keyFingerprint(key)).toBe(fp);
  });

  it("remembers a refusal for the key it was refused with, and forgets it on request", () => {
    noteBlockedModel("openai", KEY, "gpt-5", "OpenAI 404: model_not_found");
    noteBlockedModel("openai", KEY, "gpt-5-mini", "Rate limit reached");
    expect(isModelBlocked(` ${KEY} `, "gpt-5")).toBe(true);
    expect(isModelBlocked(KEY, "gpt-5-mini")).toBe(false);
    expect(isModelBlocked("sk-proj-Abc123XYZ-long-key-0002", "gpt-5")).toBe(false);
    forgetBlockedModels(KEY);
    expect(isModelBlocked(KEY, "gpt-5")).toBe(false);
  });
});
