// The one place that turns a failed core call into text for people and the
// console. Commands that a build of the core does not have yet answer
// "command <name> not found"; those count as unavailable, not as faults.

export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === "object" && typeof (e as { message?: unknown }).message === "string") {
    return (e as { message: string }).message;
  }
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

export function isCommandMissing(e: unknown): boolean {
  return /^command \S+ not found$/.test(errorText(e));
}

// Logs a failed call once in the console; a missing command stays quiet.
export function logCommandFailure(context: string, e: unknown): void {
  if (isCommandMissing(e)) return;
  console.error(context, e);
}
