// The go-live confirmation's view of a learning backlog.
import type { Account } from "../shared/types";
import type { ActivityItem } from "../triage/pipeline/activity";
import { counted } from "./format";

export interface Backlog {
  rules: number;
  messages: number;
}

// Previewed items with replay data that would actually change something.
export function backlogFor(accountId: string, activity: ActivityItem[]): Backlog {
  const items = activity.filter(
    (item) => item.accountId === accountId && item.previewed && item.replay && item.action !== "allowed",
  );
  const rules = new Set(items.map((item) => item.matchedRuleId || item.category || item.action));
  return { rules: rules.size, messages: items.length };
}

export function goLiveSummary(accounts: Account[], activity: ActivityItem[]) {
  const rows = accounts.map((account) => ({ account, backlog: backlogFor(account.id, activity) }));
  if (rows.length === 1) {
    const { account, backlog } = rows[0];
    return {
      text:
        backlog.messages > 0
          ? `About to enable Live Mode for ${account.email}. Tandrel will execute ${counted(backlog.rules, "rule")} across ${counted(backlog.messages, "message")} in the background, then keep acting on new mail automatically.`
          : `About to enable Live Mode for ${account.email}. There's no previewed backlog to run; Tandrel will start acting on new mail automatically.`,
      rows: [],
    };
  }
  const total = rows.reduce((n, r) => n + r.backlog.messages, 0);
  return {
    text: `About to enable Live Mode for ${counted(rows.length, "account")}. Tandrel will execute the previewed backlog (${counted(total, "message")} total) in the background, then keep acting on new mail automatically.`,
    rows: rows.map(({ account, backlog }) => ({
      account,
      line:
        backlog.messages > 0
          ? `${counted(backlog.rules, "rule")} · ${counted(backlog.messages, "message")}`
          : "no backlog",
    })),
  };
}
