// Counts of running work by kind; the sidebar's status pill shows the first
// running kind in priority order.
export const sidebarActivityKinds = [
  ["unsubscribing", "Unsubscribing"],
  ["deleting", "Deleting"],
  ["applying_rules", "Applying rules"],
  ["checking_mail", "Checking for mail"],
  ["scanning_subscriptions", "Checking subscriptions"],
  ["analyzing_email", "Analyzing email"],
] as const;

export type SidebarActivityKind = (typeof sidebarActivityKinds)[number][0];

export function createSidebarActivity() {
  const counts = new Map<SidebarActivityKind, number>();
  const listeners = new Set<() => void>();
  let snapshot: ReadonlyMap<SidebarActivityKind, number> = new Map();
  const changed = () => {
    snapshot = new Map(counts);
    listeners.forEach((l) => l());
  };

  return {
    begin(kind: SidebarActivityKind): () => void {
      counts.set(kind, (counts.get(kind) ?? 0) + 1);
      changed();
      let ended = false;
      return () => {
        if (ended) return;
        ended = true;
        const left = (counts.get(kind) ?? 1) - 1;
        if (left <= 0) counts.delete(kind);
        else counts.set(kind, left);
        changed();
      };
    },
    snapshot: () => snapshot,
    subscribe(listener: () => void) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
  };
}

export type SidebarActivity = ReturnType<typeof createSidebarActivity>;

export function statusPillText(running: ReadonlyMap<SidebarActivityKind, number>): string {
  for (const [kind, text] of sidebarActivityKinds) if (running.has(kind)) return text;
  return "Watching";
}
