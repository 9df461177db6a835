import { afterEach, describe, expect, it, vi } from "vitest";
import fc from "fast-check";
import { act, cleanup, render, waitFor } from "@testing-library/react";
import { useCallback } from "react";
import { GrowingRows } from "./GrowingRows";

afterEach(cleanup);

const keyOf = (s: string) => s;
const names = (c: HTMLElement) => [...c.querySelectorAll("li")].map((li) => li.textContent);

function setup() {
  const counts = { screen: 0, rows: new Map<string, number>() };
  function Screen({ items, tag }: { items: string[]; tag: string }) {
    counts.screen += 1;
    const row = useCallback(
      (s: string, i: number) => {
        counts.rows.set(s, (counts.rows.get(s) ?? 0) + 1);
        return <li>{`${tag}${i}:${s}`}</li>;
      },
      [tag],
    );
    return (
      <ul>
        <GrowingRows items={items} keyOf={keyOf} row={row} />
      </ul>
    );
  }
  const calls = () => [...counts.rows.values()].reduce((a, b) => a + b, 0);
  return { Screen, counts, calls };
}

describe("a growing list of rows", () => {
  it("draws every row in order while each step redraws neither the screen nor the blocks before it", async () => {
    const { Screen, counts, calls } = setup();
    const items = Array.from({ length: 1000 }, (_, i) => `r${i}`);
    const { container } = render(<Screen items={items} tag="" />);
    expect(names(container).length).toBeLessThan(items.length);
    await waitFor(() => expect(names(container)).toHaveLength(items.length), { timeout: 5000 });
    expect(names(container)).toEqual(items.map((s, i) => `${i}:${s}`));
    expect(counts.screen).toBe(1);
    // A row is drawn again at most once, when the block it is in fills up.
    expect(calls()).toBeLessThanOrEqual(2 * items.length);
    expect(Math.max(...counts.rows.values())).toBeLessThanOrEqual(2);
  });

  it("draws the rows again for a new row function, and rows added at the end without the old ones", async () => {
    const { Screen, calls } = setup();
    const items = Array.from({ length: 120 }, (_, i) => `r${i}`);
    const { container, rerender } = render(<Screen items={items} tag="" />);
    await waitFor(() => expect(names(container)).toHaveLength(120));
    let before = calls();
    const longer = [...items, "r120", "r121"];
    rerender(<Screen items={longer} tag="" />);
    await waitFor(() => expect(names(container)).toHaveLength(122));
    // Only the last block, which the new rows join.
    expect(calls() - before).toBeLessThanOrEqual(50);
    before = calls();
    rerender(<Screen items={longer} tag="x" />);
    expect(names(container)).toEqual(longer.map((s, i) => `x${i}:${s}`));
    expect(calls() - before).toBe(122);
  });
});

describe("growing lists side by side", () => {
  afterEach(() => vi.restoreAllMocks());

  it("take turns: one list grows per rendering update, each after a frame has been drawn, and both end complete", async () => {
    let frames = 0;
    const frame = globalThis.requestAnimationFrame;
    vi.spyOn(globalThis, "requestAnimationFrame").mockImplementation((cb) => frame((t) => (frames++, cb(t))));
    const row = (s: string, i: number) => <li>{`${i}:${s}`}</li>;
    const a = Array.from({ length: 400 }, (_, i) => `a${i}`);
    const b = Array.from({ length: 300 }, (_, i) => `b${i}`);
    const { container } = render(
      <>
        <ul data-list="a">
          <GrowingRows items={a} keyOf={keyOf} row={row} />
        </ul>
        <ul data-list="b">
          <GrowingRows items={b} keyOf={keyOf} row={row} />
        </ul>
      </>,
    );
    const list = (name: string) => container.querySelector<HTMLElement>(`ul[data-list=${name}]`)!;
    const count = () => [list("a"), list("b")].map((ul) => names(ul).length);
    let before = count();
    const steps: { grew: string[]; frame: number }[] = [];
    const seen = new MutationObserver(() => {
      const now = count();
      steps.push({ grew: ["a", "b"].filter((_, i) => now[i] > before[i]), frame: frames });
      before = now;
    });
    seen.observe(container, { childList: true, subtree: true });
    await waitFor(() => expect(count()).toEqual([400, 300]), { timeout: 5000 });
    seen.disconnect();
    expect(names(list("a"))).toEqual(a.map((s, i) => `${i}:${s}`));
    expect(names(list("b"))).toEqual(b.map((s, i) => `${i}:${s}`));
    const growths = steps.filter((s) => s.grew.length > 0);
    expect(growths.filter((s) => s.grew.length > 1)).toEqual([]);
    // Both lists step while both have rows to come, not one after the other.
    expect(growths.slice(0, 4).map((s) => s.grew[0])).toEqual(["a", "b", "a", "b"]);
    growths.forEach((s, i) => i > 0 && expect(s.frame).toBeGreaterThan(growths[i - 1].frame));
  });
});

// Any order of changes to a drawn list: rows added, removed, replaced by a
// new record under the same key, moved, a search keeping some, a new row
// function. Once the list has grown, it shows exactly the rows of now, in
// order, each as the row function of now draws it; and while no row moves,
// each row is the same element as before, wherever the rows around it went.
type Item = { key: string; text: string };
type Change =
  | { kind: "add"; at: number; count: number }
  | { kind: "remove"; at: number; count: number }
  | { kind: "replace"; at: number }
  | { kind: "move"; from: number; to: number }
  | { kind: "search"; every: number }
  | { kind: "row" };

const change: fc.Arbitrary<Change> = fc.oneof(
  // At most a step of new rows at once: more, and the growing list leaves
  // out for a moment the drawn rows after the step's end.
  fc.record({ kind: fc.constant("add" as const), at: fc.nat(), count: fc.integer({ min: 1, max: 50 }) }),
  fc.record({ kind: fc.constant("remove" as const), at: fc.nat(), count: fc.integer({ min: 1, max: 70 }) }),
  fc.record({ kind: fc.constant("replace" as const), at: fc.nat() }),
  fc.record({ kind: fc.constant("move" as const), from: fc.nat(), to: fc.nat() }),
  fc.record({ kind: fc.constant("search" as const), every: fc.integer({ min: 2, max: 5 }) }),
  fc.record({ kind: fc.constant("row" as const) }),
);

describe("a growing list of rows under any order of changes", () => {
  afterEach(() => vi.useRealTimers());

  it("shows the rows of now and keeps each row's element while none moves", () => {
    fc.assert(
      fc.property(fc.integer({ min: 0, max: 160 }), fc.array(change, { minLength: 1, maxLength: 8 }), (first, changes) => {
        vi.useFakeTimers();
        let made = 0;
        const fresh = (): Item => ({ key: `k${made}`, text: `t${made++}` });
        let items = Array.from({ length: first }, fresh);
        let tag = "a";
        const itemKey = (it: Item) => it.key;
        function Screen({ list, rowTag }: { list: Item[]; rowTag: string }) {
          const row = useCallback((it: Item, i: number) => <p data-key={it.key}>{`${rowTag}${i}:${it.text}`}</p>, [rowTag]);
          return (
            <section>
              <GrowingRows items={list} keyOf={itemKey} row={row} />
            </section>
          );
        }
        const settle = () => {
          for (let n = 0; n < 200 && vi.getTimerCount() > 0; n++) act(() => void vi.runOnlyPendingTimers());
        };
        const elements = () => new Map([...document.querySelectorAll<HTMLElement>("p[data-key]")].map((p) => [p.dataset.key!, p]));
        const view = render(<Screen list={items} rowTag={tag} />);
        try {
          settle();
          for (const c of changes) {
            const before = elements();
            const at = (n: number) => (items.length === 0 ? 0 : n % (items.length + 1));
            if (c.kind === "add") {
              const i = at(c.at);
              items = [...items.slice(0, i), ...Array.from({ length: c.count }, fresh), ...items.slice(i)];
            } else if (c.kind === "remove") {
              const i = at(c.at);
              items = [...items.slice(0, i), ...items.slice(i + c.count)];
            } else if (c.kind === "replace" && items.length > 0) {
              const i = c.at % items.length;
              items = items.map((it, j) => (j === i ? { key: it.key, text: `${it.text}'` } : it));
            } else if (c.kind === "move" && items.length > 1) {
              const next = items.slice();
              const [it] = next.splice(c.from % items.length, 1);
              next.splice(c.to % items.length, 0, it);
              items = next;
            } else if (c.kind === "search") items = items.filter((_, j) => j % c.every === 0);
            else if (c.kind === "row") tag = tag === "a" ? "b" : "a";
            view.rerender(<Screen list={items} rowTag={tag} />);
            settle();
            expect([...document.querySelectorAll("p[data-key]")].map((p) => p.textContent)).toEqual(items.map((it, i) => `${tag}${i}:${it.text}`));
            const after = elements();
            if (c.kind !== "move") for (const [key, el] of before) if (after.has(key)) expect(after.get(key)).toBe(el);
          }
        } finally {
          view.unmount();
          vi.useRealTimers();
        }
      }),
      { numRuns: 100 },
    );
  });
});
