let pending: Promise<typeof import("./module")> | null = null;

// Loaded at most once, and only when product analytics is first used.
export function loadAnalyticsModule() {
  pending ??= import("./module");
  return pending;
}
