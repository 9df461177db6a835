// A long list drawn a slice at a time (useGrowingList) in blocks of rows.
// The slices are this component's own state, so a step redraws neither the
// screen around it nor the blocks already drawn: only the block that grows
// and the new ones. With one element per row in a screen's render, each
// step walked every drawn row, and grew slower as the list did.
import { Fragment, memo, type ReactNode } from "react";
import { useGrowingList } from "./useGrowingList";

const ROWS_PER_BLOCK = 50;

export interface GrowingRowsProps<T> {
  items: readonly T[];
  keyOf: (item: T) => string;
  // Kept stable (useCallback) by the caller: a new one redraws every block.
  row: (item: T, index: number) => ReactNode;
}

export function GrowingRows<T>({ items, keyOf, row }: GrowingRowsProps<T>) {
  const drawn = useGrowingList(items, keyOf);
  const blocks: ReactNode[] = [];
  for (let start = 0; start < drawn.length; start += ROWS_PER_BLOCK) {
    const rows = drawn.slice(start, start + ROWS_PER_BLOCK);
    blocks.push(<Block key={start} rows={rows} start={start} keyOf={keyOf as BlockProps["keyOf"]} row={row as BlockProps["row"]} />);
  }
  return <>{blocks}</>;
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
// thousands of rows where it now walks a block per fifty.
const Block = memo(function Block({ rows, start, keyOf, row }: BlockProps) {
  return (
    <div>
      {rows.map((item, i) => (
        <Fragment key={keyOf(item)}>{row(item, start + i)}</Fragment>
      ))}
    </div>
  );
}, sameRows);
