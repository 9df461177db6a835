// The page-wide gate: at most four model requests in flight; the others wait
// in arrival order. A waiter cannot be cancelled: it enters when its turn
// comes, and a caller whose time ran out aborts at once after entering.

export const MAX_IN_FLIGHT = 4;

let inFlight = 0;
const waiters: Array<() => void> = [];

export function enterGate(): Promise<void> {
  if (inFlight < MAX_IN_FLIGHT) {
    inFlight += 1;
    return Promise.resolve();
  }
  return new Promise<void>((resolve) => waiters.push(resolve));
}

export function leaveGate(): void {
  inFlight -= 1;
  const next = waiters.shift();
  if (next) {
    inFlight += 1; // the slot passes straight to the first waiter
    next();
  }
}

export function gateLoad(): { inFlight: number; waiting: number } {
  return { inFlight, waiting: waiters.length };
}
