import { afterEach, describe, expect, it } from "vitest";
import { cleanup, render } from "@testing-library/react";
import { ClassifyingPanel } from "./ScanWidgets";

afterEach(cleanup);

const row = (key: string) => ({ key, account: "me@icloud.test", provider: "icloud", from: `${key}@news.test`, to: "me@icloud.test", subject: key });
const opening = (c: HTMLElement) =>
  [...c.querySelectorAll("li")].filter((li) => li.classList.contains("scan-panel__row--new")).map((li) => li.textContent!.split("@")[0]);

describe("the classifying panel", () => {
  it("slides rows open while they come a few at a time, draws a burst open, and never restarts an opening", () => {
    const { container, rerender } = render(<ClassifyingPanel rows={[row("a")]} />);
    expect(opening(container)).toEqual(["a"]);
    rerender(<ClassifyingPanel rows={["c", "b", "a"].map(row)} />);
    expect(opening(container)).toEqual(["c", "b", "a"]);
    // A redraw in the middle of a fast scan: dozens of rows at once.
    const burst = Array.from({ length: 20 }, (_, i) => `m${i}`);
    rerender(<ClassifyingPanel rows={[...burst, "c", "b", "a"].map(row)} />);
    expect(opening(container)).toEqual(["c", "b", "a"]);
    rerender(<ClassifyingPanel rows={[...burst, "c", "b", "a"].map(row)} />);
    expect(opening(container)).toEqual(["c", "b", "a"]);
    rerender(<ClassifyingPanel rows={["z", ...burst].map(row)} />);
    expect(opening(container)).toEqual(["z"]);
  });
});
