// @vitest-environment node
// The briefing summary against the local model stand-in.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startStandin, type Standin } from "../../../../tests/peers/standin/harness.mjs";
import { standins } from "../../../../tests/peers/standin/standins.mjs";
import { setModelEndpoints } from "../../triage/modelClient/endpoints";
import { setAttemptWaitForTests } from "../../triage/modelClient/modelClient";
import { defaultModelSettings } from "../../triage/settings/settings";
import { summarizeBriefing, summaryBudget } from "./summary";

let s: Standin;
const input = (over: Record<string, unknown> = {}) => ({
  scheduleId: "s1",
  needsAttention: [{ from: "Ann", actionSummary: "Pay the invoice" }],
  outstanding: [],
  counts: { fyi: 0, filtered: 3, blocked: 1 },
  modelConfig: { ...defaultModelSettings, provider: "openai", model: "gpt-4o-mini", apiKey: "k" },
  ...over,
});
const posts = () => s.requests.filter((r) => r.method === "POST");

beforeAll(async () => {
  s = await startStandin(standins.model());
  setModelEndpoints({ anthropic: s.origin, openai: s.origin, ollama: s.origin });
});
afterAll(() => s.close());
beforeEach(() => {
  s.reset();
  summaryBudget.reset();
  setAttemptWaitForTests(async (_ms, signal) => !signal.aborted);
});
afterEach(() => setAttemptWaitForTests(null));

describe("summarizeBriefing", () => {
  it("gives the cleaned, cut summary", async () => {
    const long = `${"w".repeat(298)}. ${"more words ".repeat(20)}`;
    s.setState({ answer: JSON.stringify({ summary: ` ${long}\u200B ` }) });
    expect(await summarizeBriefing(input())).toBe(`${"w".repeat(298)}.`);
    expect(posts()[0].json.messages[0].content).toContain("1. [NEW] Ann: Pay the invoice");
  });

  it.each([
    ["no summary key", '{"text":"hi"}'],
    ["a blank summary", '{"summary":"   "}'],
    ["not JSON", "Sure, here you go."],
  ])("gives none for %s", async (_name, answer) => {
    s.setState({ answer });
    expect(await summarizeBriefing(input())).toBeNull();
  });

  it("asks nothing without a usable model, and at most 20 times per schedule in an hour", async () => {
    expect(await summarizeBriefing(input({ modelConfig: { ...defaultModelSettings, apiKey: "" } }))).toBeNull();
    expect(posts()).toHaveLength(0);
    s.setState({ answer: '{"summary":"Busy day."}' });
    for (let n = 0; n < 20; n++) expect(await summarizeBriefing(input())).toBe("Busy day.");
    expect(await summarizeBriefing(input())).toBeNull();
    expect(posts()).toHaveLength(20);
    expect(await summarizeBriefing(input({ scheduleId: "s2" }))).toBe("Busy day.");
  });
});
