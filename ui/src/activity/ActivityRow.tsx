// One entry of the Activity list.
import { maskPrivate } from "../shared/primitives";
import { normalizeInlineText } from "../shared/text/normalize";
import type { Account, AccountAliases } from "../shared/types";
import type { ActivityItem } from "../triage/pipeline/activity";
import { ageText, decisionAwaited, isPreview, rowAccountText, rowBadge, rowColour, statusLine } from "./activityText";

export interface ActivityRowProps {
  item: ActivityItem;
  accounts: Account[];
  aliases: AccountAliases;
  demoMode?: boolean;
  onClick?: () => void;
  now?: number;
}

export function ActivityRow({ item, accounts, aliases, demoMode = false, onClick, now = Date.now() }: ActivityRowProps) {
  const shown = (t: string) => (demoMode ? maskPrivate(normalizeInlineText(t)) : normalizeInlineText(t));
  const lines: [string, string][] = [
    ["From", (item.from as string) || "(no sender)"],
    ["To", rowAccountText(item, accounts, aliases)],
    ["Subject", (item.subject as string) || "(no subject)"],
  ];
  const preview = isPreview(item);
  const status = statusLine(item, decisionAwaited(item, accounts, now));
  const body = (
    <>
      <div className="activity-row__lines">
        {lines.map(([label, value]) => (
          <div key={label}>
            <span className="muted">{label}</span> <span className="private">{shown(value)}</span>
          </div>
        ))}
      </div>
      <div className="activity-row__side">
        <span
          className={`activity-badge activity-badge--${rowColour(item)}${preview ? " activity-badge--preview" : ""}`}
          data-preview={preview ? "true" : undefined}
        >
          {rowBadge(item)}
        </span>
        <span className="muted">{ageText(item.timestamp, now)}</span>
        {status && <span className="activity-row__status">{status}</span>}
        {item.spamhausBlocked === true && <span className="activity-row__flag">Spamhaus DBL</span>}
        {onClick && <span className="activity-row__explain">Explain ›</span>}
      </div>
    </>
  );
  return (
    <li className="activity-row" data-item-id={item.id}>
      {onClick ? (
        <button type="button" className="activity-row__button" onClick={onClick}>
          {body}
        </button>
      ) : (
        body
      )}
    </li>
  );
}
