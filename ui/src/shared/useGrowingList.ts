import { useEffect, useRef, useState } from "react";
import { takeTurn } from "./listTurns";

// A long list is drawn a slice at a time: each render adds at most a
// step of rows not drawn the time before, the rest follow in the tasks
// after. Thousands of rows (a scan's messages, an imported set of rules)
// would otherwise hold the page for seconds (also when a search is
// cleared). Every row ends up in the document, in order, for the keyboard
// and screen readers.
const ROWS_PER_STEP = 50;
// The first slice is about what the window shows, so the top of a long
// list comes sooner (a list of tall rows asks for fewer); the later ones are
// larger, as each costs a pass over the list.
const FIRST_ROWS = 20;
export function useGrowingList<T>(list: readonly T[], keyOf: (item: T) => string, firstRows = FIRST_ROWS): readonly T[] {
  const drawn = useRef<Set<string>>(new Set());
  const [, setStep] = useState(0);
  let end = 0;
  for (let fresh = 0; end < list.length; end++) {
    if (drawn.current.has(keyOf(list[end]))) continue;
    if (fresh === (drawn.current.size === 0 ? firstRows : ROWS_PER_STEP)) break;
    fresh += 1;
  }
  const shown = end === list.length ? list : list.slice(0, end);
  useEffect(() => {
    drawn.current = new Set(shown.map(keyOf));
    if (shown.length === list.length) return;
    // The step's render runs this effect again, whose cleanup gives the turn back.
    return takeTurn(() => setStep((n) => n + 1));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [shown, list]);
  return shown;
}
