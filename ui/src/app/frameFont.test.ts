import { describe, expect, it } from "vitest";
import { drawnFamilies } from "./frameFont";

describe("the frame's font list", () => {
  it.each([
    ["nothing installed: only the generic family", [], "sans-serif"],
    ["keeps every drawn name in its place, quoted as written", ['"Helvetica Neue"', "Arial"], '"Helvetica Neue", Arial, sans-serif'],
    ["a keyword the web view draws stays first", ["system-ui"], "system-ui, sans-serif"],
  ])("%s", (_, drawn, kept) => {
    const list = 'system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif';
    expect(drawnFamilies(list, (f) => (drawn as string[]).includes(f))).toBe(kept);
  });

  it("never drops a generic family, nor asks about one", () => {
    const asked: string[] = [];
    expect(drawnFamilies("Nope, 'serif', monospace", (f) => (asked.push(f), false))).toBe("'serif', monospace");
    expect(asked).toEqual(["Nope"]);
  });
});
