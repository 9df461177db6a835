import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { startStandin, type Standin } from "../../../../tests/peers/standin/harness.mjs";
import { standins } from "../../../../tests/peers/standin/standins.mjs";
import { ModelProviderBanner } from "./ModelProviderBanner";
import { clearProviderError, getProviderError, setProviderError } from "../modelClient/providerErrors";
import { runModelPass, setAttemptWaitForTests } from "../modelClient/modelClient";
import { setModelEndpoints } from "../modelClient/endpoints";
import { defaultModelSettings } from "../settings/settings";
import { clearDiagnosticsForTests, listDiagnostics } from "../../diagnostics/store";
import { closedOrigin } from "../../testing/closedOrigin";
import { installFakeChannel } from "../../testing/fakeChannel";
import { setTransportForTests } from "../../shared/channel";

afterEach(() => {
  cleanup();
  setTransportForTests(null);
  clearProviderError();
  clearDiagnosticsForTests();
});

describe("ModelProviderBanner", () => {
  it("tells the tray what stops classification while it stands, dismissed or not, and once it is over", () => {
    const fake = installFakeChannel({ set_tray_model_status: null });
    render(<ModelProviderBanner />);
    const told = () => fake.callsOf("set_tray_model_status").map((a) => a.problem);
    expect(told()).toEqual([null]);
    act(() => setProviderError("ollama", "unreachable", "connection refused"));
    act(() => setProviderError("ollama", "unreachable", "no answer"));
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    act(() => setProviderError("openai", "invalid_key", "401"));
    act(() => clearProviderError());
    expect(told()).toEqual([null, "Not classifying: model unreachable", "Not classifying: key rejected", null]);
  });

  it("shows a provider problem, records it once per change, and Dismiss hides it while the problem stands", () => {
    render(<ModelProviderBanner />);
    expect(screen.queryByRole("alert")).toBeNull();
    act(() => setProviderError("openai", "invalid_key", "OpenAI 401: {\"error\":\"invalid_api_key\"}"));
    expect(screen.getByRole("alert").textContent).toContain(
      "Your OpenAI API key was rejected, so Tandrel can't classify or filter any email. Update your key to resume filtering.",
    );
    expect(screen.getByRole("button", { name: "Open OpenAI API keys" })).toBeTruthy();
    act(() => setProviderError("openai", "invalid_key", "another text"));
    expect(listDiagnostics().map((d) => d.title)).toEqual(["OpenAI classification disabled"]);
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(getProviderError()).toMatchObject({ provider: "openai", kind: "invalid_key" });
    // The same problem again stays hidden; another one is shown.
    act(() => setProviderError("openai", "invalid_key", "again"));
    expect(screen.queryByRole("alert")).toBeNull();
    act(() => setProviderError("anthropic", "budget_exhausted", "Hourly budget used up."));
    expect(screen.getByRole("alert").textContent).toContain("Hourly budget used up.");
    expect(screen.queryByRole("button", { name: /Open/ })).toBeNull();
    expect(listDiagnostics()).toHaveLength(2);
  });

  it("names the billing page for an account out of credit", () => {
    render(<ModelProviderBanner />);
    act(() => setProviderError("anthropic", "insufficient_quota", "Anthropic 400: credit balance is too low"));
    expect(screen.getByRole("alert").textContent).toContain("Your Anthropic account is out of credits");
    expect(screen.getByRole("button", { name: "Open Anthropic billing" })).toBeTruthy();
  });

  describe("with a model that cannot be reached", () => {
    let model: Standin;
    let closed: string;
    beforeAll(async () => {
      model = await startStandin(standins.model());
      closed = await closedOrigin();
      setAttemptWaitForTests(async (_ms, signal) => !signal.aborted);
    });
    afterAll(async () => {
      setAttemptWaitForTests(null);
      await model.close();
    });
    const ollama = { ...defaultModelSettings, provider: "ollama", ollamaModel: "qwen3" };
    const classify = () => runModelPass("Classify this.", ollama, new AbortController().signal, "built_in", { subject: "Hi" });

    it("says mail is left unclassified until the model answers again", async () => {
      render(<ModelProviderBanner />);
      setModelEndpoints({ anthropic: closed, openai: closed, ollama: closed });
      await act(classify);
      expect(screen.getByRole("alert").textContent).toContain(
        "Tandrel can't reach Ollama, so new email is left unclassified. Filtering resumes as soon as Ollama answers again.",
      );
      expect(screen.queryByRole("button", { name: /Open/ })).toBeNull();
      expect(listDiagnostics().map((d) => d.title)).toEqual(["Ollama classification disabled"]);

      setModelEndpoints({ anthropic: model.origin, openai: model.origin, ollama: model.origin });
      model.setState({ answer: '{"category":"receipt"}' });
      await act(classify);
      expect(screen.queryByRole("alert")).toBeNull();
    });
  });
});
