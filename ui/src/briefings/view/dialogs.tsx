// The reader of a stored message and the "Why is this here?" explanation.
import { ModalFrame } from "../../shared/primitives";
import type { Account, AccountAliases } from "../../shared/types";
import {
  actionTypeLabel,
  categoryLabel,
  importanceLabel,
  longDate,
  longDateTime,
  parseDeadline,
  senderName,
  subjectOf,
} from "./format";
import { ExternalLink } from "../bodies/render";
import { itemMailLink, type BodyState, type ExplainKind } from "./ItemRows";
import { BriefingBodyView, type BriefingActionItem, type BriefingFyiItem, type BriefingRecord } from "./types";

export function ReaderDialog({
  item,
  body,
  onOpenLink,
  onRetry,
  onClose,
}: {
  item: BriefingActionItem;
  body: BodyState | undefined;
  onOpenLink: (url: string) => void;
  onRetry: () => void;
  onClose: () => void;
}) {
  let content;
  if (!body || body.status === "idle" || body.status === "loading") {
    content = <p className="muted">Loading the message text…</p>;
  } else if (body.status === "error") {
    content = (
      <p role="alert">
        Couldn't read the stored message text. Try again.{" "}
        <button type="button" className="button button--small" onClick={onRetry}>
          Try again
        </button>
      </p>
    );
  } else if (body.status === "missing") {
    content = (
      <p className="muted">The text of this message is no longer stored on your machine, so there is nothing to show here.</p>
    );
  } else {
    content = (
      <>
        <div className="briefing-reader">
          <div className="briefing-reader__from muted">
            From {senderName(item.from)} · {longDateTime(item.ts)}
          </div>
          <BriefingBodyView text={body.text} blocks={body.blocks} onOpenLink={onOpenLink} />
        </div>
        <p className="muted briefing-reader__note">
          The text Tandrel read when it summarized this message. Stored on your machine only, and only for this briefing.
          Links open in your browser and are shown exactly as the sender wrote them.
        </p>
      </>
    );
  }
  return (
    <ModalFrame title={subjectOf(item)} onClose={onClose}>
      {content}
    </ModalFrame>
  );
}

export interface Explained {
  item: BriefingActionItem | BriefingFyiItem;
  kind: ExplainKind;
}

export function ExplanationDialog({
  explained,
  record,
  aliases,
  account,
  demoMode,
  onOpenLink,
  onClose,
}: {
  explained: Explained;
  record: BriefingRecord | undefined;
  aliases: AccountAliases;
  account: Pick<Account, "id" | "provider" | "email"> | undefined;
  demoMode: boolean;
  onOpenLink: (url: string) => void;
  onClose: () => void;
}) {
  const item = explained.item as BriefingActionItem;
  const evidence = (item.evidence ?? "").trim();
  const modelReason = (item.actionEvidence ?? "").trim();
  const deadline = (item.deadline ?? "").trim();
  const due = parseDeadline(deadline);
  const fields: [string, string][] = [];
  if ((item.category ?? "").trim() !== "") fields.push(["Category", categoryLabel(item.category)]);
  if (typeof record?.confidence === "number") fields.push(["Confidence", `${Math.round(record.confidence)}%`]);
  if (record?.matchedRuleId) fields.push(["Matched rule", record.matchedRuleId]);
  if ((item.actionType ?? "").trim() !== "") fields.push(["Action type", actionTypeLabel(item.actionType!)]);
  if (deadline !== "") fields.push(["Deadline", due !== null ? longDate(due) : deadline]);
  if ((item.importance ?? "").trim() !== "") fields.push(["Importance", importanceLabel(item.importance)]);
  const alias = (aliases[item.accountId] ?? "").trim();
  const hasUid = record && (record.uid != null || record.uidValidity != null);
  const link = itemMailLink(item, account, demoMode);
  return (
    <ModalFrame title="Why is this here?" onClose={onClose} maxWidthClassName="max-w-56rem">
      {!record && (
        <p className="briefing__note">
          Some detail about this message is no longer available (its full record couldn't be found), so this explanation
          is based on what the briefing itself still carries.
        </p>
      )}
      <section className="briefing-explain__box">
        <h3>Why Tandrel did this</h3>
        {evidence !== "" ? (
          <>
            <p>{evidence}</p>
            <p className="muted">
              This is the step of Tandrel's own rule trace that settled what happened to this message.
            </p>
          </>
        ) : (
          <p>Tandrel didn't record a specific rule-trace reason for this message.</p>
        )}
      </section>
      {modelReason !== "" && (
        <section className="briefing-explain__box">
          <h3>Why the model flagged it</h3>
          <p>{modelReason}</p>
          <p className="muted">
            A separate note from Tandrel's own AI extraction pass, answering a different question ("why does the model think
            you need to act") from the rule-based reason above, and never overwriting it.
          </p>
        </section>
      )}
      {fields.length > 0 && (
        <dl className="briefing-explain__fields">
          {fields.map(([k, v]) => (
            <div key={k}>
              <dt>{k}</dt>
              <dd>{v}</dd>
            </div>
          ))}
        </dl>
      )}
      <section className="briefing-explain__box">
        <h3>Source message</h3>
        <div>From: {item.from}</div>
        <div>Subject: {subjectOf(item)}</div>
        <div>Account: {alias !== "" ? alias : item.accountId}</div>
        <div>Processed: {longDateTime(item.ts)}</div>
        {hasUid && (
          <div>
            IMAP UID {record.uid ?? "unknown"} (validity {record.uidValidity ?? "unknown"})
          </div>
        )}
        {(item.messageId ?? "").trim() !== "" && <div>Message-ID: {item.messageId}</div>}
        {(item.threadId ?? "").trim() !== "" && <div>Thread: {item.threadId}</div>}
        {link ? (
          <div className="briefing-explain__link">
            <ExternalLink href={link.href} onOpenLink={onOpenLink} className="button button--small">
              {link.label}
            </ExternalLink>
          </div>
        ) : (
          <p className="muted">
            Tandrel couldn't build a link to open this message from here. Use the sender, subject, account, and date below to
            find it in your mail client.
          </p>
        )}
      </section>
    </ModalFrame>
  );
}
