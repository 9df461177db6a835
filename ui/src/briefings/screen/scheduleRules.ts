// The presets of the "add" panel and the rules a schedule's name and time
// must keep, for creating and for editing alike.
import { normalizeInlineText } from "../../shared/text/normalize";

export interface Preset {
  id: "morning" | "midday" | "evening" | "custom";
  name: string;
  placeholder: string;
  time: string;
  description: string;
  buttonClass: string;
}

export const PRESETS: readonly Preset[] = [
  { id: "morning", name: "Morning", placeholder: "Morning", time: "07:30", description: "What came in overnight, and what's still open from yesterday.", buttonClass: "button--primary" },
  { id: "midday", name: "Midday", placeholder: "Midday", time: "12:30", description: "A check on what's arrived since this morning.", buttonClass: "button--primary" },
  { id: "evening", name: "Evening", placeholder: "Evening", time: "20:30", description: "What's still unresolved before the day closes out.", buttonClass: "button--primary" },
  { id: "custom", name: "", placeholder: "Custom", time: "09:00", description: "Name it whatever you like and pick your own time.", buttonClass: "button--secondary" },
];

export const LABEL_MAX = 60;

/** The stored label of a typed name: cleaned and cut; empty when none is left. */
export function cleanLabel(name: string, customFallback = false): string {
  const label = [...normalizeInlineText(name)].slice(0, LABEL_MAX).join("");
  return label === "" && customFallback ? "Custom" : label;
}

export function parseTime(text: string): { hour: number; minute: number } | null {
  const m = /^([01]\d|2[0-3]):([0-5]\d)$/.exec(text);
  return m ? { hour: Number(m[1]), minute: Number(m[2]) } : null;
}

export const timeInputValue = (hour: number, minute: number) =>
  `${String(hour).padStart(2, "0")}:${String(minute).padStart(2, "0")}`;

export function newScheduleId(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  return `briefing_${Date.now()}_${Math.random().toString(36).slice(2)}`;
}
