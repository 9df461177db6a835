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
// page's own events. A message port is not clamped the way a nested
// zero-delay timer is.
export function nextTask(): Promise<void> {
  if (typeof MessageChannel !== "function") return new Promise((resolve) => setTimeout(resolve, 0));
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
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
