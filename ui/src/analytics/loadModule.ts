let pending: Promise<typeof import("./module")> | null = null;

// Loaded only when product analytics is first used; a failed load is tried
// again on the next call.
export function loadAnalyticsModule() {
  pending ??= import("./module").catch((e) => {
    pending = null;
    throw e;
  });
  return pending;
}
