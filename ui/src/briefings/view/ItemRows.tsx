// The rows of a briefing: an open action item, a closed one, and a
// worth-knowing item.
import { ExternalLink } from "../bodies/render";
import { focusableIn, refocus, type Remembered } from "../../shared/primitives/refocus";
import { mailClientLink, type MailClientLink } from "../../shared/mailLinks";
import type { Account } from "../../shared/types";
import {
  calendarDaysBetween,
  headlineOf,
  isWellFormedAddress,
  longDate,
  longDateTime,
  parseDeadline,
  senderAddress,
  senderName,
  subjectOf,
} from "./format";
import type { BriefingActionItem, BriefingFyiItem, ClosedOutMark } from "./types";

export type BodyState =
  | { status: "idle" }
  | { status: "loading" }
  | { status: "loaded"; text: string; blocks: string | null }
  | { status: "missing" }
  | { status: "error" };

export type ExplainKind = "action" | "fyi";

export interface ItemContext {
  busy: Set<string>;
  itemErrors: Record<string, string>;
  bodies: Record<string, BodyState>;
  demoMode: boolean;
  accountFor: (accountId: string) => Pick<Account, "id" | "provider" | "email"> | undefined;
  onOpenLink: (url: string) => void;
  onRead: (item: BriefingActionItem) => void;
  onExplain: (item: BriefingActionItem | BriefingFyiItem, kind: ExplainKind) => void;
  onClose: (item: BriefingActionItem, kind: ClosedOutMark) => void;
  onUndo: (item: BriefingActionItem) => void;
}

/** The mail-client link of an item; none in demonstration mode. */
export function itemMailLink(
  item: BriefingFyiItem,
  account: Pick<Account, "provider" | "email"> | undefined,
  demoMode: boolean,
): MailClientLink | null {
  if (demoMode || !account) return null;
  return mailClientLink(account.provider, account.email, item.messageId);
}

const OPEN_ROW = ".briefing-item:not(.briefing-item--closed)";

export function itemRow(scope: HTMLElement | null, recordId: string): HTMLElement | null {
  if (!scope) return null;
  return Array.from(scope.querySelectorAll<HTMLElement>("[data-record-id]")).find((el) => el.dataset.recordId === recordId) ?? null;
}

// A row that took the focus with it when it closed or reopened: a reopened
// row takes it back, a closed one hands it to the next open item of its
// list, else the one before, else the list's heading.
export function focusAfterStatusChange(row: HTMLElement, pressed: Remembered | null): void {
  if (!row.classList.contains("briefing-item--closed")) return refocus(pressed, row);
  const list = row.closest<HTMLElement>(".briefing-section");
  if (!list) return;
  const rows = Array.from(list.querySelectorAll<HTMLElement>(".briefing-item"));
  const at = rows.indexOf(row);
  const open = (r: HTMLElement) => r.matches(OPEN_ROW);
  const neighbour = rows.slice(at + 1).find(open) ?? rows.slice(0, at).reverse().find(open);
  const target = neighbour ? focusableIn(neighbour)[0] : list.querySelector<HTMLElement>("h3");
  if (!target) return;
  if (!neighbour) target.setAttribute("tabindex", "-1");
  target.focus();
}

export function Sender({ from, onOpenLink }: { from: string; onOpenLink: (url: string) => void }) {
  const name = senderName(from);
  const address = senderAddress(from);
  if (address && isWellFormedAddress(address)) {
    return (
      <ExternalLink href={`mailto:${address}`} onOpenLink={onOpenLink} className="briefing-sender">
        {name}
      </ExternalLink>
    );
  }
  return <span className="briefing-sender">{name}</span>;
}

export function whenLabels(item: BriefingActionItem, waiting: boolean, now = Date.now()) {
  const due = parseDeadline(item.deadline);
  const days = calendarDaysBetween(item.ts, now);
  const openSince = `Open since ${longDate(item.ts)}${days > 0 ? ` · ${days} ${days === 1 ? "day" : "days"}` : ""}`;
  if (due !== null) return { when: `Due ${longDate(due)}`, tone: "due" as const, openSince: waiting ? openSince : null };
  if (waiting) return { when: openSince, tone: "neutral" as const, openSince: null };
  return { when: "No deadline given", tone: "neutral" as const, openSince: null };
}

export function ActionRows({ item, waiting, ctx }: { item: BriefingActionItem; waiting: boolean; ctx: ItemContext }) {
  const headline = headlineOf(item);
  const name = senderName(item.from);
  const busy = ctx.busy.has(item.recordId);
  const labels = whenLabels(item, waiting);
  const link = itemMailLink(item, ctx.accountFor(item.accountId), ctx.demoMode);
  const missing = ctx.bodies[item.recordId]?.status === "missing";
  const error = ctx.itemErrors[item.recordId];
  return (
    <div className="briefing-item" data-record-id={item.recordId}>
      <button
        type="button"
        className="briefing-item__check"
        aria-label={`Mark "${headline}" from ${name} as done`}
        disabled={busy}
        onClick={() => ctx.onClose(item, "complete")}
      />
      <div className="briefing-item__body">
        <div className="briefing-item__headline">{headline}</div>
        <div className="briefing-item__meta">
          <Sender from={item.from} onOpenLink={ctx.onOpenLink} /> · {subjectOf(item)}
        </div>
        <div className="chip-row">
          <span className={`chip${labels.tone === "due" ? " chip--warning" : ""}`}>{labels.when}</span>
          {labels.openSince && <span className="chip">{labels.openSince}</span>}
        </div>
        <div className="briefing-item__actions no-print">
          {!missing && (
            <button type="button" className="button button--small" onClick={() => ctx.onRead(item)}>
              Read the message
            </button>
          )}
          {link && (
            <ExternalLink href={link.href} onOpenLink={ctx.onOpenLink} className="button button--small">
              {link.label}
            </ExternalLink>
          )}
          <button type="button" className="button button--small" onClick={() => ctx.onExplain(item, "action")}>
            Why is this here?
          </button>
          <button type="button" className="button button--small" disabled={busy} onClick={() => ctx.onClose(item, "complete")}>
            Mark done
          </button>
          <button type="button" className="button button--small" disabled={busy} onClick={() => ctx.onClose(item, "dismiss")}>
            Dismiss
          </button>
        </div>
        {error && (
          <p className="briefing-error" role="alert">
            {error}
          </p>
        )}
      </div>
    </div>
  );
}

export function ClosedRow({ item, kind, ctx }: { item: BriefingActionItem; kind: ClosedOutMark; ctx: ItemContext }) {
  const headline = headlineOf(item);
  const name = senderName(item.from);
  const error = ctx.itemErrors[item.recordId];
  return (
    <div className="briefing-item briefing-item--closed" data-record-id={item.recordId}>
      <span className="briefing-item__done" aria-hidden="true">
        ✓
      </span>
      <div className="briefing-item__body">
        <div>
          <s>{headline}</s> · <span>{kind === "complete" ? "Marked done" : "Dismissed"}</span>
        </div>
        {error && (
          <p className="briefing-error" role="alert">
            {error}
          </p>
        )}
      </div>
      <button
        type="button"
        className="button button--small no-print"
        aria-label={`Undo marking "${headline}" from ${name} as ${kind === "complete" ? "done" : "dismissed"}`}
        disabled={ctx.busy.has(item.recordId)}
        onClick={() => ctx.onUndo(item)}
      >
        Undo
      </button>
    </div>
  );
}

export function FyiRow({ item, ctx }: { item: BriefingFyiItem; ctx: ItemContext }) {
  return (
    <div className="briefing-fyi" data-record-id={item.recordId}>
      <div className="briefing-item__headline">{subjectOf(item)}</div>
      <div className="briefing-item__meta">
        <Sender from={item.from} onOpenLink={ctx.onOpenLink} /> · {longDateTime(item.ts)}
      </div>
      <button type="button" className="link-button no-print" onClick={() => ctx.onExplain(item, "fyi")}>
        Why is this here?
      </button>
    </div>
  );
}
