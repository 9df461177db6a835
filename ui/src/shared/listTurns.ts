// The growing lists of a page take turns: one list grows per rendering
// update, and the next one only once the browser has drawn that step.
// Lists stepping side by side on their own timers were laid out together,
// one long task for two steps.
type Step = () => void;

const waiting: Step[] = [];
let holder: Step | null = null;
let cancelWait: (() => void) | null = null;

// requestAnimationFrame runs just before the browser draws, so a task queued
// from it runs after the draw. A hidden page draws nothing (and runs no
// frames); without frames at all (tests) a plain task is the turn.
function afterDraw(then: () => void): () => void {
  if (typeof requestAnimationFrame !== "function" || document.visibilityState === "hidden") {
    const t = setTimeout(then, 0);
    return () => clearTimeout(t);
  }
  let t: ReturnType<typeof setTimeout> | undefined;
  const frame = requestAnimationFrame(() => {
    t = setTimeout(then, 0);
  });
  return () => {
    cancelAnimationFrame(frame);
    clearTimeout(t);
  };
}

function next() {
  if (holder || cancelWait || waiting.length === 0) return;
  cancelWait = afterDraw(() => {
    cancelWait = null;
    const step = waiting.shift();
    if (!step) return;
    holder = step;
    step();
  });
}

// Queues a list's next step. The returned function gives the turn back (call
// it once the step is drawn, i.e. from the effect after the step's render)
// or leaves the queue; it must be called exactly once either way.
export function takeTurn(step: Step): () => void {
  waiting.push(step);
  next();
  return () => {
    if (holder === step) holder = null;
    else {
      const at = waiting.indexOf(step);
      if (at >= 0) waiting.splice(at, 1);
    }
    if (waiting.length === 0 && cancelWait) {
      cancelWait();
      cancelWait = null;
    }
    next();
  };
}
