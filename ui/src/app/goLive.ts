// The go-live confirmation's view of a learning backlog.
import type { Account } from "../shared/types";
import type { ActivityItem } from "../triage/pipeline/activity";
import { counted } from "./format";

export interface Backlog {
  rules: number;
  messages: number;
}

// Whether the replay of a previewed item will carry something out: what its
// decision planned (an unsubscribe alone too), or, for a record without its
// plan, an action other than allowing; any item when every message is marked read.
export function replayCarriesOut(item: ActivityItem, marksRead = false): boolean {
  if (!item.previewed || !item.replay) return false;
  if (marksRead) return true;
  const plan = item.replay.plan;
  return Array.isArray(plan) ? plan.length > 0 : item.action !== "allowed";
}

// The previewed items the replay will carry out, from the replay's own list.
export function backlogFor(accountId: string, activity: ActivityItem[], marksRead = false): Backlog {
  const items = activity.filter((item) => item.accountId === accountId && replayCarriesOut(item, marksRead));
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
