// Long work on the page's thread written as a generator whose each `yield`
// is a place it may pause: run to the end at once, or one step per task so
// the window answers input and paints in between.

type Steps<T> = Generator<void, T, void>;

export function runSteps<T>(steps: Steps<T>): T {
  for (;;) {
    const r = steps.next();
    if (r.done) return r.value;
  }
}

// A macrotask, not a microtask: a resolved promise would run before the
// page's own events. Not a zero-delay timer either, which is clamped once
// nested; and not a message port, whose messages WebKit carries through
// another process, where they wait behind the page's storage writes (tens
// of milliseconds while mail comes in). A message the window posts to
// itself stays in the page's own event loop.
const NEXT_TASK = `tandrel:next-task:${Math.random().toString(36).slice(2)}`;
const nextTaskWaiters: Array<() => void> = [];
let nextTaskListening = false;

export function nextTask(): Promise<void> {
  if (typeof window === "undefined" || typeof window.postMessage !== "function")
    return new Promise((resolve) => setTimeout(resolve, 0));
  if (!nextTaskListening) {
    nextTaskListening = true;
    window.addEventListener("message", (e) => {
      if (e.data !== NEXT_TASK) return;
      e.stopImmediatePropagation();
      nextTaskWaiters.shift()?.();
    });
  }
  return new Promise((resolve) => {
    nextTaskWaiters.push(resolve);
    window.postMessage(NEXT_TASK, "*");
  });
}

// Each step in a task of its own, the first one too: the caller's task ends
// before the work begins.
export async function runStepsInTasks<T>(steps: Steps<T>): Promise<T> {
  for (;;) {
    await nextTask();
    const r = steps.next();
    if (r.done) return r.value;
  }
}
