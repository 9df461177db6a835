import { afterEach, describe, expect, it } from "vitest";
import { cleanup, render, waitFor } from "@testing-library/react";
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
