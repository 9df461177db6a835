// The scan widgets the Subscriptions and Inbox Cleaner screens share:
// progress display, account picker, the fetching and classifying panels and
// the message and subscription cards.
import { normalizeInlineText } from "../../shared/text/normalize";
import { useRef, type ReactNode } from "react";
import type { Account } from "../../shared/types";
import { ProviderIcon, providerName } from "../../shared/primitives/providers";
import { CLASSIFYING_ROWS_SHOWN, type ScanAccountRow, type ScanShortfall, type ScanState } from "../inboxScan/useInboxScan";
import type { SubscriptionCandidate } from "../subscriptionIdentity/grouping";

export const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;
// A provider other than the three counts as Gmail.
const known = (p: string) => (p === "icloud" || p === "outlook" ? p : "gmail");
const providerLabel = (p: string) => providerName(known(p));
const Provider = ({ provider }: { provider: string }) => <ProviderIcon provider={known(provider)} className="scan-provider-icon" />;

export function ProgressDisplay(props: { title: string; description?: string; done?: number; total?: number; fraction?: number | null; caption?: string }) {
  const { done, total } = props;
  const fraction = props.fraction ?? (total && total > 0 && done !== undefined ? done / total : null);
  return (
    <div className="scan-progress" aria-live="polite">
      <div className="scan-progress__head">
        <strong className="scan-progress__title">{props.title}</strong>
        <span className="scan-progress__count">
          {total !== undefined && done !== undefined ? `${done} / ${total}` : fraction !== null ? `${Math.round(fraction * 100)}%` : ""}
        </span>
      </div>
      {props.description && <p className="scan-progress__description">{props.description}</p>}
      {fraction !== null ? (
        <div className="progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(fraction * 100)}>
          <div className="progress__bar" style={{ width: `${Math.round(fraction * 100)}%` }} />
        </div>
      ) : (
        <div className="progress-slide" role="progressbar" />
      )}
      <p className="scan-progress__caption">{props.caption ?? (fraction === null ? "Working…" : "")}</p>
    </div>
  );
}

export function AccountPicker(props: { label: string; accounts: Account[]; selected: string[]; onChange: (ids: string[]) => void }) {
  const { accounts, selected } = props;
  return (
    <fieldset className="account-picker">
      <legend className="field-title">{props.label}</legend>
      <div className="account-picker__tools">
        <button type="button" className="button button--ghost button--small" onClick={() => props.onChange(accounts.map((a) => a.id))}>
          Select all
        </button>
        <button type="button" className="button button--ghost button--small" onClick={() => props.onChange([])}>
          Clear
        </button>
      </div>
      {accounts.map((a) => (
        <label key={a.id} className="account-picker__row">
          <input
            type="checkbox"
            checked={selected.includes(a.id)}
            onChange={(e) => props.onChange(e.target.checked ? [...selected, a.id] : selected.filter((id) => id !== a.id))}
          />
          <span className="private">{a.email || a.id}</span> <span className="badge">{providerLabel(a.provider)}</span>
        </label>
      ))}
    </fieldset>
  );
}

// What was read of an account whose inbox holds more than the core lists.
export function cappedText(c: NonNullable<ScanShortfall["capped"]>[number], days?: number): string {
  const back = c.oldestMs !== undefined ? `, back to ${new Date(c.oldestMs).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" })}` : "";
  const window = days !== undefined ? ` Older mail of the past ${plural(days, "day")} was not scanned.` : " Older mail was not scanned.";
  return `Only the newest ${plural(c.newest, "message")} of ${c.email} were read${back}.${window}`;
}

// A scan that left messages out says so beside what it found: the rest of
// the screen speaks only of the messages that were read.
export function UnreadableNotice({ shortfall, days }: { shortfall: ScanShortfall; days?: number }) {
  const count = shortfall.unreadable;
  return (
    <>
      {shortfall.unreadAccounts.map((email) => (
        <p key={email} className="notice" role="status">{`${email} could not be read and was left out of this scan.`}</p>
      ))}
      {(shortfall.capped ?? []).map((c) => (
        <p key={`capped ${c.email}`} className="notice" role="status">
          {cappedText(c, days)}
        </p>
      ))}
      {count > 0 && (
        <p className="notice" role="status">
          {`${plural(count, "message")} could not be read and ${count === 1 ? "was" : "were"} left out of this scan.`}
        </p>
      )}
    </>
  );
}

export function FetchingPanel({ rows }: { rows: ScanAccountRow[] }) {
  return (
    <section className="scan-panel">
      <h3 className="scan-panel__title">Currently fetching</h3>
      <ul className="scan-panel__rows">
        {rows.map((r) => (
          <li key={r.accountId} className="scan-panel__row">
            <Provider provider={r.provider} />
            <span className="private">{r.email || r.accountId}</span> <span className="badge">{providerLabel(r.provider)}</span>
            <span className="scan-panel__message">{r.message}</span>
            <span className="scan-panel__status">{r.statusLabel}</span>
          </li>
        ))}
      </ul>
    </section>
  );
}

// New rows slide open only while they come a few at a time: in a scan that
// decides hundreds a second every row is replaced before its opening ends,
// and the never-ending animations kept the page's thread painting.
const OPENING_ROWS_AT_MOST = 3;

function useOpeningRows(keys: string[]): ReadonlySet<string> {
  const seen = useRef<ReadonlySet<string>>(new Set());
  const opening = useRef<ReadonlySet<string>>(new Set());
  const fresh = keys.filter((k) => !seen.current.has(k));
  if (fresh.length > 0) {
    const open = new Set(keys.filter((k) => opening.current.has(k)));
    if (fresh.length <= OPENING_ROWS_AT_MOST) for (const k of fresh) open.add(k);
    opening.current = open;
    seen.current = new Set(keys);
  }
  return opening.current;
}

export function ClassifyingPanel({ rows, queued = rows.length }: { rows: ScanState["classifyingMessages"]; queued?: number }) {
  const shown = rows.slice(0, CLASSIFYING_ROWS_SHOWN);
  const opening = useOpeningRows(shown.map((r) => r.key));
  return (
    <section className="scan-panel">
      <h3 className="scan-panel__title">Currently classifying</h3>
      <p className="scan-panel__count">{`${plural(queued, "message")} added to the queue`}</p>
      {rows.length === 0 ? (
        <p className="muted">Waiting for messages to enter the classifier…</p>
      ) : (
        <ul className="scan-panel__rows">
          {shown.map((r) => {
            const [from, subject, to, cc] = [r.from, r.subject, r.to, r.cc].map((t) => normalizeInlineText(t ?? ""));
            return (
              <li key={r.key} className={opening.has(r.key) ? "scan-panel__row scan-panel__row--new" : "scan-panel__row"}>
                <span className="private">{from || "(no sender)"}</span> <span>{subject ? `"${subject}"` : "(no subject)"}</span>{" "}
                <Provider provider={r.provider} /> <span className="private">{r.account}</span>
                {to && to !== from && <span className="private">{`To: ${to}`}</span>}
                {cc && <span className="private">{`CC: ${cc}`}</span>}
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}

export function SubscriptionCard(props: { candidate: SubscriptionCandidate; action: ReactNode; compact?: boolean; onExplain?: () => void }) {
  const c = props.candidate;
  return (
    <div className="scan-card">
      <div className="scan-card__top">{props.action}</div>
      <dl className="scan-card__fields">
        <dt>From</dt>
        <dd className="private">{c.sampleFrom || c.email}</dd>
        <dt>To</dt>
        <dd className="private">{c.sampleTo || c.email}</dd>
        <dt>{props.compact ? "Re" : "Subject"}</dt>
        <dd>{c.sampleSubject ? `"${c.sampleSubject}"` : "(no subject)"}</dd>
        {c.listId && (
          <>
            <dt>List-Id</dt>
            <dd className="private">{c.listId}</dd>
          </>
        )}
      </dl>
      {props.compact && <span className="scan-card__count">{plural(c.count, "email")}</span>}
      {props.onExplain && (
        <button type="button" className="button button--ghost button--small" title="Explain why this was flagged" onClick={props.onExplain}>
          Explain
        </button>
      )}
    </div>
  );
}
