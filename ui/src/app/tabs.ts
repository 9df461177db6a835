export type TabId =
  | "briefings"
  | "accounts"
  | "model"
  | "rules"
  | "contacts"
  | "subscriptions"
  | "inboxCleaner"
  | "dropzone"
  | "activity"
  | "analytics"
  | "diagnostics"
  | "help";

export interface TabDef {
  id: TabId;
  label: string;
  // Kept screens stay mounted while hidden, so their running work survives.
  // They mount when first shown (nothing runs in one before), except those
  // that listen from the start.
  kept: boolean;
  mountAtStart?: boolean;
  ownScroll: boolean;
  // The screen moves, trashes or unsubscribes mail when the user asks it to,
  // in learning mode too.
  changesMailOnRequest?: boolean;
}

export const sidebarTabs: readonly TabDef[] = [
  { id: "briefings", label: "Briefings", kept: false, ownScroll: true },
  { id: "accounts", label: "Accounts", kept: false, ownScroll: true },
  { id: "model", label: "AI Model", kept: false, ownScroll: true },
  { id: "rules", label: "Rules", kept: false, ownScroll: true },
  { id: "contacts", label: "Contacts", kept: false, ownScroll: true },
  { id: "subscriptions", label: "Subscriptions", kept: true, ownScroll: true, changesMailOnRequest: true },
  { id: "inboxCleaner", label: "Inbox Cleaner", kept: true, ownScroll: true, changesMailOnRequest: true },
  // The Dropzone hears files dropped on the window whatever tab is shown.
  { id: "dropzone", label: "Dropzone", kept: true, mountAtStart: true, ownScroll: false },
  { id: "activity", label: "Activity", kept: false, ownScroll: false, changesMailOnRequest: true },
  { id: "analytics", label: "Analytics", kept: true, ownScroll: true },
  { id: "diagnostics", label: "Diagnostics", kept: true, ownScroll: false },
];

export const helpTab: TabDef = { id: "help", label: "Help", kept: true, ownScroll: true };

export function visibleTabs(diagnosticsEnabled: boolean): TabDef[] {
  return sidebarTabs.filter((t) => t.id !== "diagnostics" || diagnosticsEnabled);
}

// The cycle is the sidebar tabs as listed, then help, wrapping around.
export function cycleTab(current: TabId, step: 1 | -1, diagnosticsEnabled: boolean): TabId {
  const cycle = [...visibleTabs(diagnosticsEnabled), helpTab].map((t) => t.id);
  const at = cycle.indexOf(current);
  const from = at < 0 ? 0 : at;
  return cycle[(from + step + cycle.length) % cycle.length];
}

export function tabDef(id: TabId): TabDef {
  return id === "help" ? helpTab : sidebarTabs.find((t) => t.id === id)!;
}
