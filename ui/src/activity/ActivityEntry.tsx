// One activity entry: who wrote, about what, what was done and when.
import { normalizeInlineText } from "../shared/text/normalize";
import type { Account, AccountAliases } from "../shared/types";
import type { ActivityItem } from "../triage/pipeline/activity";
import { resolveAccountEmail } from "./accountAliases";

export interface ActivityEntryProps {
  item: ActivityItem;
  accounts: Account[];
  aliases: AccountAliases;
}

function age(timestamp: Date, now: number): string {
  const minutes = Math.floor((now - timestamp.getTime()) / 60_000);
  if (minutes < 1) return "just now";
  if (minutes < 60) return `${minutes}m ago`;
  if (minutes < 1440) return `${Math.floor(minutes / 60)}h ago`;
  return `${Math.floor(minutes / 1440)}d ago`;
}

export function ActivityEntry({ item, accounts, aliases }: ActivityEntryProps) {
  const to = resolveAccountEmail(item.accountId, accounts, aliases) ?? item.accountId;
  return (
    <li className="activity-entry">
      <div className="activity-entry__lines">
        <div>
          <span className="muted">From</span> <span className="private">{normalizeInlineText(item.from ?? "") || "(no sender)"}</span>
        </div>
        <div>
          <span className="muted">To</span> <span className="private">{to}</span>
        </div>
        <div>
          <span className="muted">Subject</span> <span className="private">{normalizeInlineText(item.subject ?? "") || "(no subject)"}</span>
        </div>
      </div>
      <div className="activity-entry__side">
        <span className="activity-entry__badge">{item.previewed ? `Would: ${item.action}` : item.action}</span>
        <span className="muted">{age(item.timestamp, Date.now())}</span>
      </div>
    </li>
  );
}
