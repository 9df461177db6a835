// The go-live confirmation's view of a learning backlog: what the replay
// will carry out, decided as the replay decides it when the dialog opens.
import type { Account } from "../shared/types";
import type { GoLiveForecast } from "../triage/pipeline/pipeline";
import { counted } from "./format";

export interface Backlog {
  rules: number;
  messages: number;
  // Messages per mail action, in the order first met (an unsubscribe is
  // listed for one message of its subscription).
  acts: [string, number][];
  // Messages decided again with the current rules once live.
  again: number;
  // Messages left in the inbox should their unsubscribe fail.
  leftIfUnsubscribeFails: number;
}

export function backlogOf(forecast: GoLiveForecast): Backlog {
  const acts = new Map<string, number>();
  for (const item of forecast.acting) for (const act of new Set(item.acts)) acts.set(act, (acts.get(act) ?? 0) + 1);
  return {
    rules: new Set(forecast.acting.map((i) => i.rule)).size,
    messages: forecast.acting.length,
    acts: [...acts],
    again: forecast.again,
    leftIfUnsubscribeFails: forecast.leftIfUnsubscribeFails ?? 0,
  };
}

const actWords: Record<string, string> = {
  archive: "to archive",
  trash: "to trash",
  move_to_folder: "to move to a folder",
  quarantine: "to quarantine",
  label: "to label",
  mark_as_read: "to mark as read",
};
// Each is one subscription's page, visited once however many of its messages wait.
const actText = (act: string, n: number) => (act === "unsubscribe" ? `${counted(n, "subscription")} to unsubscribe from` : `${n} ${actWords[act] ?? act}`);
const actsText = (b: Backlog) => b.acts.map(([act, n]) => actText(act, n)).join(", ");
// What the failure choice "Leave it" does, said before it happens.
const leftNote = (n: number) =>
  n > 0 ? ` Should an unsubscribe fail, its mail stays in the inbox as it is (your choice "Leave it" for a failed unsubscribe): up to ${counted(n, "message")}.` : "";

// Decisions the bounded backlog no longer holds are named, never hidden.
const droppedNote = (n: number) =>
  n > 0 ? ` ${counted(n, "older previewed decision")} no longer in the backlog will not be carried out.` : "";
const againNote = (n: number) =>
  n > 0 ? ` ${counted(n, "other previewed message")} ${n === 1 ? "needs" : "need"} the AI model or the whole message and will be decided again with the current rules.` : "";

// With only messages to decide again there is a backlog, none of it carried out from what was seen.
const nothingCarriedOut = (again: number) =>
  again > 0
    ? ` Nothing in the previewed backlog can be carried out from what was seen; ${counted(again, "previewed message")} will be decided again with the current rules, then Tandrel keeps acting on new mail automatically.`
    : " There's no previewed backlog to run; Tandrel will start acting on new mail automatically.";

// `forecast`: the account's forecast, null while it is worked out.
export function goLiveSummary(accounts: Account[], forecast: (accountId: string) => GoLiveForecast | null, dropped: (accountId: string) => number = () => 0) {
  const forecasts = accounts.map((account) => forecast(account.id));
  if (forecasts.some((f) => f === null)) return { text: "Checking what the previewed backlog will do…", rows: [], ready: false };
  const rows = accounts.map((account, i) => ({ account, backlog: backlogOf(forecasts[i]!), dropped: dropped(account.id) }));
  if (rows.length === 1) {
    const { account, backlog: b, dropped: d } = rows[0];
    const body =
      b.messages > 0
        ? ` Tandrel will execute ${counted(b.rules, "rule")} across ${counted(b.messages, "message")} (${actsText(b)}) in the background, then keep acting on new mail automatically.${leftNote(b.leftIfUnsubscribeFails)}${againNote(b.again)}`
        : nothingCarriedOut(b.again);
    return {
      text: `About to enable Live Mode for ${account.email}.` + body + droppedNote(d),
      rows: [],
      ready: true,
    };
  }
  const total = rows.reduce((n, r) => n + r.backlog.messages, 0);
  const again = rows.reduce((n, r) => n + r.backlog.again, 0);
  return {
    text:
      `About to enable Live Mode for ${counted(rows.length, "account")}.` +
      (total > 0
        ? ` Tandrel will execute the previewed backlog (${counted(total, "message")} total) in the background, then keep acting on new mail automatically.${leftNote(rows.reduce((n, r) => n + r.backlog.leftIfUnsubscribeFails, 0))}${againNote(again)}`
        : nothingCarriedOut(again)),
    rows: rows.map(({ account, backlog: b, dropped: d }) => ({
      account,
      line:
        (b.messages > 0 ? `${counted(b.rules, "rule")} · ${counted(b.messages, "message")} (${actsText(b)})` : b.again > 0 ? "nothing to carry out" : "no backlog") +
        (b.again > 0 ? ` · ${b.again} decided again` : "") +
        (d > 0 ? ` · ${d} not carried out (backlog full)` : ""),
    })),
    ready: true,
  };
}
