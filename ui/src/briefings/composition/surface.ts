// The tray's short status after a scheduled briefing.
import { errorText } from "../../shared/commandErrors";
import { refreshBriefingTray, setTrayBriefingStatus } from "../commands";
import type { BriefingSchedule } from "../types";
import type { ComposedBriefing } from "./compose";

export function trayAttentionText(n: number): string {
  if (n <= 0) return "All caught up";
  if (n === 1) return "1 item needs attention";
  return `${n} need attention`;
}

// What the tray says of a briefing that briefed no account: none was
// checked, so nothing is "caught up" (learning accounts get no records yet).
export function trayBriefingText(briefing: Pick<ComposedBriefing, "counts" | "accounts">): string {
  const accounts = briefing.accounts;
  if (accounts && accounts.briefedAccounts.length === 0)
    return accounts.learningAccounts.length > 0 ? "Learning mode: nothing briefed yet" : "No account briefed";
  return trayAttentionText(briefing.counts.newActions + briefing.counts.outstandingActions);
}

export interface SurfaceResult {
  trayAttempted: boolean;
  trayUpdated: boolean;
  trayError: string | null;
}

export async function surfaceBriefing(
  schedule: Pick<BriefingSchedule, "id" | "trayStatusEnabled">,
  briefing: Pick<ComposedBriefing, "counts" | "accounts">,
  trigger: "scheduled" | "manual" = "scheduled",
): Promise<SurfaceResult> {
  if (trigger === "scheduled" && schedule.trayStatusEnabled === true) {
    const detail = trayBriefingText(briefing);
    try {
      await setTrayBriefingStatus(schedule.id, detail);
      return { trayAttempted: true, trayUpdated: true, trayError: null };
    } catch (e) {
      return { trayAttempted: true, trayUpdated: false, trayError: errorText(e) };
    }
  }
  if (trigger === "scheduled") {
    try {
      await refreshBriefingTray();
    } catch (e) {
      console.warn("Failed to refresh the tray after a briefing generated:", e);
    }
  }
  return { trayAttempted: false, trayUpdated: false, trayError: null };
}
