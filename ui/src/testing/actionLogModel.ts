// What the core's action log counts of the lines the page recorded, by its
// own rules: a preview counts for nothing, a later line of a message (its
// `messageKey`) takes the place of the earlier one, and a subscription's
// record (its key "record …") is an unsubscribe but no email. Tests hold what
// the screens show, and what the server holds, against it.
export interface LoggedLine {
  accountId: string;
  action: string;
  messageKey?: string;
  previewed?: boolean;
}

export interface ActionLogModel {
  lines: LoggedLine[];
  record(args: Record<string, unknown>): null;
  // The lines that count, oldest first.
  done(): LoggedLine[];
  // The counted outcome of the message under `key`.
  outcomeOf(key: string): string | undefined;
  perAction(accountIds?: readonly string[]): { action: string; count: number; totalSec: number; emails: number }[];
  // "Emails handled".
  emails(): number;
}

const isRecord = (l: LoggedLine) => l.messageKey?.startsWith("record ") === true;

export function actionLogModel(): ActionLogModel {
  const model: ActionLogModel = {
    lines: [],
    record(args) {
      model.lines.push({
        accountId: String(args.accountId),
        action: String(args.action),
        messageKey: typeof args.messageKey === "string" && args.messageKey !== "" ? args.messageKey : undefined,
        previewed: args.previewed === true,
      });
      return null;
    },
    done() {
      const latest = new Map<string, LoggedLine>();
      const out: LoggedLine[] = [];
      for (const line of model.lines) {
        if (line.previewed) continue;
        if (line.messageKey) {
          const before = latest.get(line.messageKey);
          if (before) out.splice(out.indexOf(before), 1);
          latest.set(line.messageKey, line);
        }
        out.push(line);
      }
      return out;
    },
    outcomeOf: (key) => model.done().find((l) => l.messageKey === key)?.action,
    perAction(accountIds) {
      const counts = new Map<string, { count: number; emails: number }>();
      for (const l of model.done()) {
        if (accountIds && !accountIds.includes(l.accountId)) continue;
        const row = counts.get(l.action) ?? { count: 0, emails: 0 };
        counts.set(l.action, { count: row.count + 1, emails: row.emails + (isRecord(l) ? 0 : 1) });
      }
      return [...counts].map(([action, row]) => ({ action, ...row, totalSec: 0 }));
    },
    emails: () => model.done().filter((l) => !isRecord(l)).length,
  };
  return model;
}
