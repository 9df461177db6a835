// The account's counters that say what was done, read from the action log,
// the record Analytics reads too: the same events, counted the same way (one
// outcome per message, previews left out), so the two screens never disagree.
import { useEffect, useState } from "react";
import { accountMaps, analyticsRangeBounds, queryAnalytics, type QueryResult } from "../../analyticsScreen/actionLog";
import type { Account, AccountAliases } from "../../shared/types";
import type { AccountMetrics } from "../../triage/pipeline/activity";

export type LoggedCounter = "actionsTaken" | "allowed" | "unsubscribeCompleted" | "blocked" | "errors";
export const LOGGED_COUNTERS: readonly LoggedCounter[] = ["actionsTaken", "allowed", "unsubscribeCompleted", "blocked", "errors"];

// An action done to a message or its subscription; what was only let
// through, failed, or marked read (counted beside it) is none.
const NOT_AN_ACTION = new Set(["allowed", "error", "label"]);

export function loggedCounts(perAction: QueryResult["perAction"]): Pick<AccountMetrics, LoggedCounter> {
  const of = (action: string) => perAction.find((r) => r.action === action)?.count ?? 0;
  return {
    // Done to messages: a subscription's record counts its unsubscribe, and
    // the messages its clean-up trashed count each on their own.
    actionsTaken: perAction.filter((r) => !NOT_AN_ACTION.has(r.action)).reduce((n, r) => n + (r.emails ?? r.count), 0),
    allowed: of("allowed"),
    unsubscribeCompleted: of("unsubscribed"),
    blocked: of("blocked"),
    errors: of("error"),
  };
}

// Every id the account's address was known under, as Analytics filters by it.
export function loggedIds(account: Account, accounts: Account[], aliases: AccountAliases): string[] {
  const { emailToIds } = accountMaps(accounts, aliases);
  return emailToIds.get(account.email) ?? [account.id];
}

// Asked again whenever `changed` does (the activity list: a new record is
// logged as it is listed). Undefined until the log answered.
export function useLoggedCounts(account: Account, accounts: Account[], aliases: AccountAliases, changed: unknown) {
  const [counts, setCounts] = useState<Pick<AccountMetrics, LoggedCounter> | undefined>(undefined);
  const ids = loggedIds(account, accounts, aliases).join("\n");
  useEffect(() => {
    let current = true;
    queryAnalytics({ ...analyticsRangeBounds("all_time", "", ""), accountIds: ids.split("\n") })
      .then((r) => {
        if (current) setCounts(loggedCounts(r.perAction));
      })
      .catch((e) => console.error("The account's counts could not be read from the action log:", e));
    return () => {
      current = false;
    };
  }, [ids, changed]);
  return counts;
}
