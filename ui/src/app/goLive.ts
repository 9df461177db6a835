// The go-live confirmation's view of a learning backlog.
import type { Account } from "../shared/types";
import type { ActivityItem } from "../triage/pipeline/activity";
import { counted } from "./format";

export interface Backlog {
  rules: number;
  messages: number;
}

// Previewed items with replay data that would actually change something:
// an allowed one too when the replay marks every message read.
export function backlogFor(accountId: string, activity: ActivityItem[], marksRead = false): Backlog {
  const items = activity.filter(
    (item) => item.accountId === accountId && item.previewed && item.replay && (marksRead || item.action !== "allowed"),
  );
  const rules = new Set(items.map((item) => item.matchedRuleId || item.category || item.action));
  return { rules: rules.size, messages: items.length };
}

// Decisions the bounded backlog no longer holds are named, never hidden.
const droppedNote = (n: number) =>
  n > 0 ? ` ${counted(n, "older previewed decision")} no longer in the backlog will not be carried out.` : "";

// `backlog` is the pipeline's replay backlog, not the 100-item activity list;
// `marksRead`: the setting that marks every message read is on.
export function goLiveSummary(
  accounts: Account[],
  backlog: ActivityItem[],
  dropped: (accountId: string) => number = () => 0,
  marksRead = false,
) {
  const rows = accounts.map((account) => ({ account, backlog: backlogFor(account.id, backlog, marksRead), dropped: dropped(account.id) }));
  if (rows.length === 1) {
    const { account, backlog: b, dropped: d } = rows[0];
    return {
      text:
        (b.messages > 0
          ? `About to enable Live Mode for ${account.email}. Tandrel will execute ${counted(b.rules, "rule")} across ${counted(b.messages, "message")} in the background, then keep acting on new mail automatically.`
          : `About to enable Live Mode for ${account.email}. There's no previewed backlog to run; Tandrel will start acting on new mail automatically.`) +
        droppedNote(d),
      rows: [],
    };
  }
  const total = rows.reduce((n, r) => n + r.backlog.messages, 0);
  return {
    text: `About to enable Live Mode for ${counted(rows.length, "account")}. Tandrel will execute the previewed backlog (${counted(total, "message")} total) in the background, then keep acting on new mail automatically.`,
    rows: rows.map(({ account, backlog: b, dropped: d }) => ({
      account,
      line:
        (b.messages > 0 ? `${counted(b.rules, "rule")} · ${counted(b.messages, "message")}` : "no backlog") +
        (d > 0 ? ` · ${d} not carried out (backlog full)` : ""),
    })),
  };
}
