// A long list drawn a slice at a time (useGrowingList) in blocks of rows.
// The slices are this component's own state, so a step redraws neither the
// screen around it nor the blocks already drawn: only the block that grows
// and the new ones. With one element per row in a screen's render, each
// step walked every drawn row, and grew slower as the list did.
import { Fragment, memo, useLayoutEffect, useRef, type ReactNode } from "react";
import { useGrowingList } from "./useGrowingList";

const ROWS_PER_BLOCK = 50;

export interface GrowingRowsProps<T> {
  items: readonly T[];
  keyOf: (item: T) => string;
  // Kept stable (useCallback) by the caller: a new one redraws every block.
  row: (item: T, index: number) => ReactNode;
  // Rows drawn first: about what the window shows of them.
  firstRows?: number;
}

interface Placement {
  blockOf: Map<string, number>;
  nextBlock: number;
}

interface Grouped<T> {
  blocks: { id: number; start: number; rows: T[] }[];
  placement: Placement;
}

// A row stays in the block it was first drawn in while the rows around it
// come and go: moved to another block it would be a new element, and the
// focus or a dialog's way back to it would fall to the page. A new row joins
// the block of the row before it, or starts one when that block is full and
// none of its rows comes later.
function grouped<T>(drawn: readonly T[], keyOf: (item: T) => string, before: Placement): Grouped<T> {
  const keys = drawn.map(keyOf);
  const lastAt = new Map<number, number>();
  keys.forEach((key, index) => {
    const was = before.blockOf.get(key);
    if (was !== undefined) lastAt.set(was, index);
  });
  const blocks: Grouped<T>["blocks"] = [];
  const seen = new Set<number>();
  const blockOf = new Map<string, number>();
  let nextBlock = before.nextBlock;
  let current: Grouped<T>["blocks"][number] | undefined;
  drawn.forEach((item, index) => {
    const key = keys[index];
    const was = before.blockOf.get(key);
    const full = current !== undefined && current.rows.length >= ROWS_PER_BLOCK && (lastAt.get(current.id) ?? -1) < index;
    if (was !== undefined && was !== current?.id && !seen.has(was)) {
      current = { id: was, start: index, rows: [] };
      blocks.push(current);
      seen.add(was);
    } else if (!current || (was !== current.id && full)) {
      current = { id: nextBlock++, start: index, rows: [] };
      blocks.push(current);
      seen.add(current.id);
    }
    current.rows.push(item);
    blockOf.set(key, current.id);
  });
  return { blocks, placement: { blockOf, nextBlock } };
}

export function GrowingRows<T>({ items, keyOf, row, firstRows }: GrowingRowsProps<T>) {
  const drawn = useGrowingList(items, keyOf, firstRows);
  const placement = useRef<Placement>({ blockOf: new Map(), nextBlock: 0 });
  const { blocks, placement: next } = grouped(drawn, keyOf, placement.current);
  useLayoutEffect(() => {
    placement.current = next;
  });
  return (
    <>
      {blocks.map((b) => (
        <Block key={b.id} rows={b.rows} start={b.start} keyOf={keyOf as BlockProps["keyOf"]} row={row as BlockProps["row"]} />
      ))}
    </>
  );
}

interface BlockProps {
  rows: readonly unknown[];
  start: number;
  keyOf: (item: unknown) => string;
  row: (item: unknown, index: number) => ReactNode;
}

const sameRows = (a: BlockProps, b: BlockProps) =>
  a.start === b.start && a.row === b.row && a.keyOf === b.keyOf && a.rows.length === b.rows.length && a.rows.every((r, i) => r === b.rows[i]);

// An element of its own (a plain block, so the rows look as without it):
// the web view lays out a list by walking its children, and a step walked
// thousands of rows where it now walks a block per fifty. A screen's
// stylesheet may leave the blocks out of view not laid out at all (by their
// class; the Inbox Cleaner's does, knowing its rows' height and margins): a
// redraw of the screen around thousands of drawn rows laid them all out again.
const Block = memo(function Block({ rows, start, keyOf, row }: BlockProps) {
  return (
    <div className="growing-rows__block">
      {rows.map((item, i) => (
        <Fragment key={keyOf(item)}>{row(item, start + i)}</Fragment>
      ))}
    </div>
  );
}, sameRows);
