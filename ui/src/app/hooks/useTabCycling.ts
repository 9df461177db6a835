// Ctrl (or Cmd) with "]" or "[" moves to the next or previous tab.
import { useEffect, useRef } from "react";

export function useTabCycling(onStep: (step: 1 | -1) => void) {
  const step = useRef(onStep);
  step.current = onStep;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || e.altKey || e.shiftKey) return;
      if (e.key !== "]" && e.key !== "[") return;
      e.preventDefault();
      step.current(e.key === "]" ? 1 : -1);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
}
