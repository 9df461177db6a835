import { afterEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { ModelProviderBanner } from "./ModelProviderBanner";
import { clearProviderError, getProviderError, setProviderError } from "../modelClient/providerErrors";
import { clearDiagnosticsForTests, listDiagnostics } from "../../diagnostics/store";

afterEach(() => {
  cleanup();
  clearProviderError();
  clearDiagnosticsForTests();
});

describe("ModelProviderBanner", () => {
  it("shows a provider problem, records it once per change, and Dismiss clears it", () => {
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
    expect(getProviderError()).toBeNull();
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
});
