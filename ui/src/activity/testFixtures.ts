// Small activity fixtures shared by the Activity tests.
import type { Account } from "../shared/types";
import type { ActivityItem } from "../triage/pipeline/activity";

export const NOW = Date.UTC(2026, 5, 1, 12, 0, 0);

export const accounts: Account[] = [
  { id: "g1", provider: "gmail", email: "me@gmail.test", status: "connected" },
  { id: "o1", provider: "outlook", email: "me@outlook.test", status: "connected" },
  { id: "i1", provider: "icloud", email: "me@icloud.test", status: "connected" },
];

let n = 0;
export function item(fields: Partial<ActivityItem>): ActivityItem {
  n += 1;
  return { id: `a${n}`, accountId: "g1", action: "archived", timestamp: new Date(NOW - 5 * 60_000), from: "", subject: "", ...fields };
}
