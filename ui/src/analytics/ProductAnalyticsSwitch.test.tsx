import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { ProductAnalyticsSwitch } from "./ProductAnalyticsSwitch";
import { DISTINCT_ID_KEY, PRODUCT_ANALYTICS_KEY, setProductAnalyticsChoice } from "./productAnalytics";
import { setProductAnalyticsSettings } from "./settings";

beforeEach(() => {
  localStorage.clear();
  // A key makes the feature live; no host, so nothing is delivered.
  setProductAnalyticsSettings({ projectKey: "phx_test", host: "" });
});
afterEach(() => {
  cleanup();
  setProductAnalyticsChoice(false);
  setProductAnalyticsSettings({});
});

const theSwitch = () => screen.getByRole("switch");

describe("share anonymous usage switch", () => {
  it("is off with no choice, and turning it on shows the anonymous id", () => {
    render(<ProductAnalyticsSwitch />);
    expect(theSwitch().getAttribute("aria-label")).toBe("Enable anonymous product analytics");
    expect(theSwitch().getAttribute("aria-checked")).toBe("false");
    expect(document.querySelector("code")).toBeNull();

    fireEvent.click(theSwitch());
    const id = localStorage.getItem(DISTINCT_ID_KEY)!;
    expect(localStorage.getItem(PRODUCT_ANALYTICS_KEY)).toBe("enabled");
    expect(theSwitch().getAttribute("aria-label")).toBe("Disable anonymous product analytics");
    const chip = screen.getByText(id);
    expect(chip.getAttribute("title")).toBe(
      `Your anonymous analytics ID. Include it in an access or deletion request before turning analytics off. ${id}`,
    );

    fireEvent.click(theSwitch());
    expect(localStorage.getItem(PRODUCT_ANALYTICS_KEY)).toBe("disabled");
    expect(localStorage.getItem(DISTINCT_ID_KEY)).toBeNull();
    expect(screen.queryByText(id)).toBeNull();
  });

  it("follows a choice made elsewhere", () => {
    render(<ProductAnalyticsSwitch />);
    act(() => setProductAnalyticsChoice(true));
    expect(theSwitch().getAttribute("aria-checked")).toBe("true");
    act(() => setProductAnalyticsChoice(false));
    expect(theSwitch().getAttribute("aria-checked")).toBe("false");
  });

  it("shows the stored choice but no id when the build has no project key", () => {
    setProductAnalyticsSettings({ projectKey: "" });
    localStorage.setItem(PRODUCT_ANALYTICS_KEY, "enabled");
    render(<ProductAnalyticsSwitch />);
    expect(theSwitch().getAttribute("aria-checked")).toBe("true");
    expect(document.querySelector("code")).toBeNull();
  });
});
