import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { setTransportForTests } from "../../shared/channel";
import { installFakeChannel, rejectWith } from "../../testing/fakeChannel";
import { defaultModelSettings, type ModelSettings } from "../settings/settings";
import { pauseClassification, resumeClassification, pausedAccountsSnapshot } from "../modelClient/budget";
import { forgetBlockedModels } from "../modelClient/unusableModels";
import { ModelScreen } from "./ModelScreen";
import { MODEL_CONFIG_KEY, saveModelSettings } from "./modelKey";
import type { Account } from "../../shared/types";
import { resetJournalsForTests } from "../../shared/storage/journals";
import { fakeJournals } from "../../testing/fakeJournals";
import { loadPipelineJournals } from "../pipeline/storedJournals";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  localStorage.clear();
  setTransportForTests(null);
  for (const p of pausedAccountsSnapshot()) resumeClassification(p.accountId);
});

const KEY = "sk-ant-" + "k".repeat(30);
const OPENAI_KEY = "sk-proj-" + "o".repeat(30);

function Frame({ initial, accounts = [] }: { initial: ModelSettings; accounts?: Account[] }) {
  const [settings, setSettings] = useState(initial);
  return <ModelScreen modelSettings={settings} accounts={accounts} onSaveModelSettings={(next) => saveModelSettings(next, setSettings)} />;
}

const budgetField = () => screen.getByRole("spinbutton", { name: /Model calls per hour/ }) as HTMLInputElement;
const saveButton = () => screen.getByRole("button", { name: /^(Save|Validating…|Saved ✓)$/ });

describe("AI Model screen", () => {
  it.each([
    ["0", 500],
    ["2.6", 3],
    ["250000", 100000],
    ["", 500],
  ])("saves a budget of %j as %i, validating the whole record and keeping the key out of local storage", async (typed, saved) => {
    const fake = installFakeChannel({ validate_model_config: null, set_model_api_key: null });
    render(<Frame initial={{ ...defaultModelSettings, apiKey: KEY }} />);
    fireEvent.change(budgetField(), { target: { value: typed } });
    await act(async () => fireEvent.click(saveButton()));
    expect(fake.callsOf("validate_model_config")).toEqual([{ config: { ...defaultModelSettings, apiKey: KEY, classificationBudgetPerHour: saved } }]);
    expect(fake.callsOf("set_model_api_key")).toEqual([{ apiKey: KEY }]);
    expect(budgetField().value).toBe(String(saved));
    expect(saveButton().textContent).toBe("Saved ✓");
    const stored = JSON.parse(localStorage.getItem(MODEL_CONFIG_KEY)!);
    expect(stored.apiKey).toBeUndefined();
    expect(stored.classificationBudgetPerHour).toBe(saved);
    expect(localStorage.getItem("tandrel:modelConfigValidated")).toBe("true");
  });

  it("explains a refused key and a keyring failure, storing nothing", async () => {
    installFakeChannel({ validate_model_config: rejectWith("Anthropic 401: invalid x-api-key"), set_model_api_key: null });
    render(<Frame initial={{ ...defaultModelSettings, apiKey: KEY }} />);
    await act(async () => fireEvent.click(saveButton()));
    expect(screen.getByRole("alert").textContent).toContain("That key was rejected.");
    expect(screen.getByRole("button", { name: "Open the Anthropic Console" })).toBeTruthy();
    expect(localStorage.getItem(MODEL_CONFIG_KEY)).toBeNull();

    installFakeChannel({ validate_model_config: null, set_model_api_key: rejectWith("The keyring is locked") });
    await act(async () => fireEvent.click(saveButton()));
    expect(screen.getByRole("alert").textContent).toContain("The keyring is locked");
    expect(localStorage.getItem(MODEL_CONFIG_KEY)).toBeNull();
    expect(saveButton().textContent).toBe("Save");
  });

  it("warns about a key that looks like the other provider's", () => {
    installFakeChannel({});
    render(<Frame initial={{ ...defaultModelSettings, apiKey: "sk-proj-abcdefghijklmnopqrstuvwxyz" }} />);
    expect(screen.getByText(/That looks like an OpenAI key/)).toBeTruthy();
  });

  it("loads the OpenAI models once, 400 ms after the last keystroke and only from 20 characters", async () => {
    vi.useFakeTimers();
    const fake = installFakeChannel({ list_openai_models: ["gpt-4.1", "gpt-5", "whisper-1"] });
    render(<Frame initial={{ ...defaultModelSettings, provider: "openai", model: "gpt-5-mini" }} />);
    const keyField = screen.getByLabelText("API Key");
    for (let i = 1; i <= OPENAI_KEY.length; i++) {
      fireEvent.change(keyField, { target: { value: OPENAI_KEY.slice(0, i) } });
      await act(async () => vi.advanceTimersByTime(100));
    }
    expect(fake.callsOf("list_openai_models")).toEqual([]);
    await act(async () => vi.advanceTimersByTime(300));
    expect(fake.callsOf("list_openai_models")).toEqual([{ apiKey: OPENAI_KEY }]);
    const select = screen.getByRole("combobox", { name: "Model" }) as HTMLSelectElement;
    expect([...select.options].map((o) => o.value)).toEqual(["gpt-5", "gpt-4.1"]);
    expect(select.value).toBe("gpt-5");
    expect(screen.getByText(/2 models available to this API key/)).toBeTruthy();
  });

  it("marks a model OpenAI refused for the key until Refresh", async () => {
    const fake = installFakeChannel({
      list_openai_models: ["gpt-5-mini", "gpt-5"],
      validate_model_config: rejectWith("OpenAI 404: model_not_found"),
    });
    render(<Frame initial={{ ...defaultModelSettings, provider: "openai", model: "gpt-5-mini", apiKey: OPENAI_KEY }} />);
    await act(async () => new Promise((r) => setTimeout(r, 450)));
    await act(async () => fireEvent.click(saveButton()));
    expect(screen.getByRole("alert").textContent).toContain("OpenAI will not let it use the selected model");
    expect(screen.getByRole("option", { name: "gpt-5-mini (blocked for this key)" })).toBeTruthy();
    expect(screen.getByText(/OpenAI refused this model for this API key/)).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Refresh model list" })));
    await act(async () => new Promise((r) => setTimeout(r, 10)));
    expect(screen.queryByRole("option", { name: /blocked for this key/ })).toBeNull();
    expect(fake.callsOf("list_openai_models")).toHaveLength(2);
    forgetBlockedModels(OPENAI_KEY);
  });

  it("lists paused accounts with the time left and re-enables them", () => {
    installFakeChannel({});
    const now = Date.now();
    pauseClassification("acc-1", now - (11 * 60 + 10) * 60_000);
    pauseClassification("acc-2", now - 60_000);
    render(<Frame initial={defaultModelSettings} accounts={[{ id: "acc-1", email: "me@example.com" } as Account]} />);
    const region = screen.getByRole("region", { name: "Classification paused" });
    expect(region.textContent).toContain("me@example.com");
    expect(region.textContent).toContain("Auto-resumes in about 1 hour");
    expect(region.textContent).toContain("acc-2");
    expect(region.textContent).toContain("Auto-resumes in about 12 hours");
    act(() => fireEvent.click(screen.getAllByRole("button", { name: "Re-enable" })[0]));
    expect(pausedAccountsSnapshot().map((p) => p.accountId)).toEqual(["acc-2"]);
  });

  it("shows usage and estimated cost for the saved and the edited model", () => {
    installFakeChannel({});
    localStorage.setItem("tandrel:usageStats", JSON.stringify({ "claude-haiku-4-5-20251001": { inputTokens: 1_000_000, outputTokens: 250_000 }, "gpt-5": { inputTokens: 2_000_000, outputTokens: 0 } }));
    render(<Frame initial={defaultModelSettings} />);
    const current = screen.getByLabelText("Currently using");
    expect(current.textContent).toContain("Anthropic / claude-haiku-4-5-20251001");
    expect(current.textContent).toContain("1.00M in / 250.0K out");
    expect(current.textContent).toContain("$1.80");
    expect(current.textContent).toContain("$4.30");
    expect(screen.getByText("Input $0.800 / 1M tokens · Output $4.00 / 1M tokens")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: /Ollama/ }));
    expect(screen.getByText("Private local model, no API cost.")).toBeTruthy();
  });

  it("claims no usage or cost before the page's journals are read, and shows theirs once they are", async () => {
    const journals = fakeJournals({ usage: [["claude-haiku-4-5-20251001", { inputTokens: 1_000_000, outputTokens: 250_000 }]] });
    let answer: (() => void) | undefined;
    installFakeChannel({
      page_store: (a: Record<string, unknown>) => (a.op === "read" ? new Promise((resolve) => (answer = () => resolve(journals.command(a)))) : journals.command(a)),
    });
    try {
      const loaded = loadPipelineJournals();
      render(<Frame initial={defaultModelSettings} />);
      expect(document.body.textContent).not.toMatch(/\$0\.00|No usage recorded|Usage tracking is ready/);
      await act(async () => {
        answer!();
        await loaded;
      });
      expect(screen.getByLabelText("Currently using").textContent).toContain("1.00M in / 250.0K out");
    } finally {
      resetJournalsForTests();
    }
  });

  it("with a local model that has classified mail, says no tokens are counted rather than that none were used", () => {
    installFakeChannel({});
    localStorage.setItem("tandrel:usageStats", JSON.stringify({ "claude-haiku-4-5-20251001": { inputTokens: 10, outputTokens: 5 } }));
    render(<Frame initial={{ ...defaultModelSettings, provider: "ollama", ollamaModel: "llama3.2" }} />);
    const text = document.body.textContent ?? "";
    expect(screen.getByLabelText("Currently using").textContent).toContain("Local model calls cost nothing, so their tokens aren't counted.");
    expect(text).not.toMatch(/No usage recorded|Usage tracking is ready|tracked locally|paid calls/);
    expect(text).toContain("Local calls still count toward the hourly call limit.");
    expect(text).toContain("Caps how many calls to the classifier this account can make");
  });
});
