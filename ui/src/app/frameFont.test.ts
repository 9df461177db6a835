import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setStoredValueReporter } from "../shared/storage/localJson";
import { applyFrameFont, drawnFamilies, FRAME_FONT_KEY } from "./frameFont";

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

describe("the frame's font list at start", () => {
  const list = 'Roboto, "Helvetica Neue", Arial, sans-serif';
  let installed: string[];
  let asked: string[];
  const reported: string[] = [];

  beforeEach(() => {
    localStorage.clear();
    reported.length = 0;
    setStoredValueReporter((key, problem) => reported.push(`${key}: ${problem}`));
    document.documentElement.removeAttribute("style");
    const sheet = document.createElement("style");
    sheet.id = "font-sheet";
    sheet.textContent = `html { font-family: ${list}; }`;
    document.head.append(sheet);
    installed = ["Arial"];
    asked = [];
    // A family of its own draws 50 wide; else the generic fallback's width.
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(() => {
      let font = "";
      return {
        set font(f: string) {
          font = f;
        },
        measureText: () => {
          const [first, fallback] = font.replace(/^32px /, "").split(", ");
          if (fallback) asked.push(first);
          const generic = fallback ?? first;
          return { width: fallback && installed.includes(first) ? 50 : generic === "serif" ? 10 : 20 };
        },
      } as unknown as CanvasRenderingContext2D;
    });
  });

  afterEach(() => {
    document.getElementById("font-sheet")?.remove();
    document.documentElement.removeAttribute("style");
    vi.restoreAllMocks();
  });

  const root = () => document.documentElement;
  const kept = () => JSON.parse(localStorage.getItem(FRAME_FONT_KEY) ?? "null");

  it("asks at a first start, names the drawn fonts and keeps the answer", () => {
    const check = applyFrameFont(root());
    expect(root().style.fontFamily).toBe("Arial, sans-serif");
    expect(kept()).toEqual({ list, kept: "Arial, sans-serif" });
    asked = [];
    check();
    expect(asked).toEqual([]);
  });

  it("names the kept answer without asking, and the check after the frame takes in a font installed since", () => {
    localStorage.setItem(FRAME_FONT_KEY, JSON.stringify({ list, kept: "Arial, sans-serif" }));
    const check = applyFrameFont(root());
    expect(asked).toEqual([]);
    expect(root().style.fontFamily).toBe("Arial, sans-serif");

    const watcher = new MutationObserver(() => {});
    watcher.observe(root(), { attributes: true, attributeFilter: ["style"] });
    check();
    expect(asked.length).toBeGreaterThan(0);
    // An unchanged answer names nothing again: every element would be laid out anew.
    expect(watcher.takeRecords()).toHaveLength(0);
    installed = ["Roboto", "Arial"];
    check();
    expect(watcher.takeRecords()).toHaveLength(1);
    watcher.disconnect();
    expect(root().style.fontFamily).toBe("Roboto, Arial, sans-serif");
    expect(kept()).toEqual({ list, kept: "Roboto, Arial, sans-serif" });
  });

  it.each([
    ["an answer kept for another stylesheet's list", JSON.stringify({ list: "Old, serif", kept: "serif" }), false],
    ["a damaged kept answer", JSON.stringify({ list, kept: 7 }), true],
    ["kept text that is not JSON", "{", true],
  ])("asks anew over %s", (_, stored, damaged) => {
    localStorage.setItem(FRAME_FONT_KEY, stored);
    applyFrameFont(root());
    expect(asked.length).toBeGreaterThan(0);
    expect(root().style.fontFamily).toBe("Arial, sans-serif");
    expect(kept()).toEqual({ list, kept: "Arial, sans-serif" });
    expect(reported.length > 0).toBe(damaged);
  });
});
