import { afterEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { ModelProviderBanner } from "./ModelProviderBanner";
import { clearProviderError, setProviderError } from "../modelClient/providerErrors";
import { clearDiagnosticsForTests, listDiagnostics } from "../../diagnostics/store";

afterEach(() => {
  cleanup();
  clearProviderError();
  clearDiagnosticsForTests();
});

describe("ModelProviderBanner", () => {
  it("shows a provider problem, records it once per change, and can be dismissed", () => {
    render(<ModelProviderBanner />);
    expect(screen.queryByRole("alert")).toBeNull();
    const problem = { provider: "openai", kind: "invalid_key", message: "Your OpenAI key was refused." };
    act(() => setProviderError(problem));
    expect(screen.getByRole("alert").textContent).toContain("Your OpenAI key was refused.");
    act(() => setProviderError({ ...problem }));
    expect(listDiagnostics().map((d) => d.title)).toEqual(["OpenAI classification disabled"]);
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByRole("alert")).toBeNull();
    act(() => setProviderError({ ...problem, kind: "budget_exhausted", message: "Hourly budget used up." }));
    expect(screen.getByRole("alert").textContent).toContain("Hourly budget used up.");
    expect(listDiagnostics()).toHaveLength(2);
  });
});
