import { describe, expect, it } from "vitest";
import { checkKeyFormat, estimateCost, explainModelError, filterOpenAiModels, formatCost, formatTokens, switchProvider } from "./modelCatalog";
import { defaultModelSettings } from "../settings/settings";

const ant = "sk-ant-" + "a".repeat(30);
describe("key format", () => {
  it.each([
    ["ollama", "anything", null],
    ["anthropic", "  ", "empty"],
    ["anthropic", "sk-proj-abcdefghijklmnopqrstuvwxyz", "That looks like an OpenAI key. Switch the provider to OpenAI, or paste an Anthropic key (it starts with sk-ant-)."],
    ["openai", ant, "That looks like an Anthropic key. Switch the provider to Anthropic, or paste an OpenAI key (it starts with sk-)."],
    ["anthropic", "abc-" + "x".repeat(30), "Anthropic keys start with sk-ant-. Double-check you copied the whole key."],
    ["anthropic", "sk-ant-" + "x".repeat(12), "That key looks too short — copy the entire value from the provider."],
    ["anthropic", "sk-ant-abcdefgh ijklmnopqrst", "Your key has a space or line break in the middle of it. Copy the key again in one piece."],
    ["anthropic", ` ${ant} `, null],
  ])("%s %j", (provider, key, expected) => {
    const r = checkKeyFormat(provider, key);
    if (expected === null) expect(r.status).toBe("ok");
    else if (expected === "empty") expect(r.status).toBe("empty");
    else expect(r).toEqual({ status: "warning", message: expected });
  });
});

describe("cost and counts", () => {
  it.each([
    [1_000_000, 1_000_000, "claude-haiku-4-5-20251001", 4.8],
    [2_000_000, 500_000, "gpt-5-mini", 1.5],
    [1_000_000, 1_000_000, "gpt-5-nano", 0],
    [1_000_000, 0, "constructor", 0],
  ])("%i in, %i out on %s", (i, o, m, cost) => expect(estimateCost(i, o, m)).toBeCloseTo(cost, 10));
  it.each([
    [0, "$0.00"],
    [0.00005, "< $0.0001"],
    [0.0042, "$0.0042"],
    [0.1234, "$0.123"],
    [12.345, "$12.35"],
  ])("cost %f is %s", (d, t) => expect(formatCost(d)).toBe(t));
  it.each([
    [999, "999"],
    [1_500, "1.5K"],
    [2_345_678, "2.35M"],
  ])("tokens %i are %s", (n, t) => expect(formatTokens(n)).toBe(t));
});

describe("provider switch and model list", () => {
  it("keeps the key and model for Ollama, and picks the first catalog model for a cloud provider", () => {
    const openai = { ...defaultModelSettings, provider: "openai", apiKey: "sk-typed", model: "gpt-5" };
    const local = switchProvider(openai, "ollama");
    expect(local).toMatchObject({ provider: "ollama", apiKey: "sk-typed", model: "gpt-5" });
    expect(switchProvider(local, "anthropic").model).toBe("claude-haiku-4-5-20251001");
  });

  it("keeps chat models, preferred ones first, then others newest first", () => {
    expect(filterOpenAiModels(["gpt-4.1", "gpt-5", "gpt-5", "gpt-4o-audio-preview", "text-embedding-3-small"])).toEqual(["gpt-5", "gpt-4.1"]);
    expect(filterOpenAiModels(["gpt-3.5-turbo", "gpt-4o", "gpt-10", "gpt-4.1-mini", "gpt-5-mini", "GPT-4o-realtime"])).toEqual([
      "gpt-5-mini",
      "gpt-4o",
      "gpt-10",
      "gpt-4.1-mini",
      "gpt-3.5-turbo",
    ]);
  });

  it("reads a missing Ollama model as the pull hint", () => {
    expect(explainModelError("ollama", "Ollama model name is required").message).toContain("Ollama doesn't have that model yet.");
    expect(explainModelError("openai", "Error code: model_not_found").link?.label).toBe("Manage OpenAI key permissions");
  });
});
