// The review after the first scan: what the rules would filter (keep what
// matters), and what else could be filtered (packs, sender rules, blocks).
// It changes nothing itself; the wizard applies its decisions at the end.
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { markPrivate } from "../../shared/primitives";
import { normalizeInlineText } from "../../shared/text/normalize";
import { isConsumerMailDomain } from "../accountKind";
import type { CatalogRule } from "../../triage/rules/rules";
import { CustomRuleEditor } from "../../triage/customRules/CustomRuleEditor";
import type { ScannedMessage } from "../../unsubscribe/inboxScan/scannedMessage";
import {
  DEFAULT_RULE_FOLDER,
  blockFits,
  calibrate,
  hasUnsubscribeLink,
  noAnswers,
  pendingRuleDefaults,
  subscriptionCandidateFor,
  type CalibrationAnswers,
  type CalibrationDecisions,
  type PackRecommendation,
  type SenderGroup,
} from "./calibration";

export type ReviewPhase = "matched" | "allowed";

export interface CalibrationCapabilities {
  hasMatched: boolean;
  hasAllowed: boolean;
}

export interface CalibrationReviewProps {
  messages: ScannedMessage[];
  rules: CatalogRule[];
  appliedPackIds: string[];
  userEmails: string[];
  // Lower-cased addresses of the user's contacts, who are never offered as blocks.
  contactEmails?: string[];
  labelsSupported: boolean;
  markAsReadDefault: boolean;
  phase?: ReviewPhase;
  onChange: (decisions: CalibrationDecisions) => void;
  onCapabilities: (capabilities: CalibrationCapabilities) => void;
}

const verbs: Record<string, string> = {
  archive: "archive",
  trash: "trash",
  move_to_folder: "move",
  quarantine: "quarantine",
  label: "label",
};
const verbOf = (action: string | undefined) => verbs[action ?? ""] ?? action ?? "";
const emails = (n: number) => `${n} email${n === 1 ? "" : "s"}`;
const blanks = (category: string) => category.replace(/_/g, " ");

// "3 dev notification emails", "1 cold email": category ids read as nouns.
const CATEGORY_NOUNS: Record<string, string> = { dev_notifications: "dev notification", cold_email: "cold email" };
function categoryEmails(category: string, n: number): string {
  const noun = CATEGORY_NOUNS[category] ?? blanks(category);
  return `${n} ${noun.endsWith(" email") ? noun : `${noun} email`}${n === 1 ? "" : "s"}`;
}

// A pack gathers several categories: each is named with its own count, the
// largest first, so a recruiter is not counted as developer mail.
export function packCountText(rec: Pick<PackRecommendation, "primaryCategory" | "count" | "corrections">): string {
  const counts = new Map<string, number>([[rec.primaryCategory, 0]]);
  for (const c of rec.corrections) counts.set(c.category, (counts.get(c.category) ?? 0) + 1);
  if (rec.corrections.length === 0) counts.set(rec.primaryCategory, rec.count);
  const parts = [...counts.entries()]
    .filter(([, n]) => n > 0)
    .sort((a, b) => b[1] - a[1])
    .map(([category, n]) => categoryEmails(category, n));
  const joined = parts.length > 1 ? `${parts.slice(0, -1).join(", ")} and ${parts[parts.length - 1]}` : parts[0];
  return `I see ${joined} in your inbox.`;
}

// Calls back only when the value really changed, whatever the parent passes.
function useReport<T>(value: T, report: (v: T) => void) {
  const last = useRef<string | null>(null);
  const reportRef = useRef(report);
  reportRef.current = report;
  useEffect(() => {
    const text = JSON.stringify(value);
    if (text === last.current) return;
    last.current = text;
    reportRef.current(value);
  }, [value]);
}

function Samples({ text }: { text: string }) {
  const [open, setOpen] = useState(false);
  if (!text) return null;
  return (
    <p
      className={`review-card__samples${open ? "" : " review-card__samples--clamped"}`}
      title={open ? "Click to collapse" : "Click to show the full text"}
      onClick={() => setOpen((o) => !o)}
    >
      e.g. {text}
    </p>
  );
}

function privateList(values: string[]): ReactNode {
  return values.map((v, i) => (
    <span key={`${v}-${i}`}>
      {i > 0 && ", "}
      <span className="private">{v}</span>
    </span>
  ));
}

export function CalibrationReview(props: CalibrationReviewProps) {
  const [answers, setAnswers] = useState<CalibrationAnswers>(noAnswers);
  const input = useMemo(
    () => ({
      messages: props.messages,
      rules: props.rules,
      appliedPackIds: props.appliedPackIds,
      userEmails: props.userEmails,
      contactEmails: props.contactEmails,
    }),
    [props.messages, props.rules, props.appliedPackIds, props.userEmails, props.contactEmails],
  );
  const result = useMemo(() => calibrate(input, answers), [input, answers]);
  useReport(result.decisions, props.onChange);
  useReport(result.capabilities, props.onCapabilities);

  const { matchedGroups, recommendations, suggestions, decisions } = result;
  const phase: ReviewPhase = props.phase ?? (matchedGroups.length > 0 ? "matched" : "allowed");
  const update = (change: (a: CalibrationAnswers) => CalibrationAnswers) => setAnswers((a) => change(a));

  if (matchedGroups.length === 0 && recommendations.length === 0 && suggestions.length === 0) {
    return (
      <div className="review review--clean">
        <p className="note note--success">Your inbox looks clean.</p>
        <p>I'll keep watching new mail in Learning mode and show you what I'd do. Nothing gets touched until you go Live.</p>
      </div>
    );
  }

  if (phase === "matched") {
    const anyLinks = matchedGroups.some(hasUnsubscribeLink);
    const chips = new Map<string, number>();
    for (const g of matchedGroups) chips.set(g.ruleLabel ?? g.category, (chips.get(g.ruleLabel ?? g.category) ?? 0) + g.count);
    const chipList = [...chips.entries()].sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
    return (
      <div className="review">
        <h3>Here's what I'd filter</h3>
        <p>Tell me if any of these are actually important. I'll keep those messages in your inbox.</p>
        <div className="review__chips">
          {chipList.map(([label, n]) => (
            <span key={label} className="chip">
              {label} × {n}
            </span>
          ))}
        </div>
        {anyLinks && (
          <div className="review__auto-unsubscribe">
            <label>
              <input
                type="checkbox"
                checked={answers.autoUnsubscribe}
                onChange={(e) => {
                  const on = e.target.checked;
                  update((a) => ({ ...a, autoUnsubscribe: on }));
                }}
              />{" "}
              Turn on auto-unsubscribe
            </label>
            <span className="muted">
              Some of this mail has an unsubscribe link. Instead of just filtering it, I can opt you out so it stops coming. For
              any I'd unsubscribe, you can choose "I want to stay subscribed" to keep getting it. You can change this anytime.
            </span>
          </div>
        )}
        {matchedGroups.map((g) => (
          <MatchedCard key={g.senderKey} group={g} answers={answers} update={update} userEmails={props.userEmails} />
        ))}
      </div>
    );
  }

  const acceptedNames = recommendations.filter((r) => answers.packAccepted[r.packId] === true).map((r) => r.packName);
  const ruleSenders = decisions.newCustomRules.map((r) => r.senderConstraint.email);
  const blocked = [...decisions.blockSenders, ...decisions.blockDomains];
  const allowed = [...decisions.allowlistSenders, ...decisions.allowlistDomains];
  const staying = decisions.keepSubscriptions.map((k) => k.name);
  return (
    <div className="review">
      <h3>Want me to filter more?</h3>
      <p>
        {recommendations.length === 0 && suggestions.length === 0
          ? "Nothing else stood out. I'll keep learning as new mail arrives."
          : "I noticed these kinds of mail sitting in your inbox. Turn on filtering for any you'd rather not see."}
      </p>
      {recommendations.map((r) => (
        <PackCard key={r.packId} rec={r} answers={answers} update={update} />
      ))}
      {suggestions.length > 0 && <p className="review__lead">Or filter mail from a specific sender:</p>}
      {suggestions.map((g) => (
        <SuggestionCard
          key={g.senderKey}
          group={g}
          answers={answers}
          update={update}
          labelsSupported={props.labelsSupported}
          markAsReadDefault={props.markAsReadDefault}
          canBlock={blockFits(g, props.userEmails, props.contactEmails)}
        />
      ))}
      <div className="review__summary">
        <h4>When you finish</h4>
        <ul>
          {acceptedNames.length > 0 && <li>Turn on {acceptedNames.join(", ")}</li>}
          {ruleSenders.length > 0 && <li>Filter mail from {privateList(ruleSenders)}</li>}
          {blocked.length > 0 && <li>Block (trash before inbox) {privateList(blocked)}</li>}
          {decisions.enableAutoUnsubscribe && <li>Auto-unsubscribe from filtered mail with opt-out links</li>}
          {allowed.length > 0 && <li>Always keep mail from {privateList(allowed)}</li>}
          {staying.length > 0 && <li>Stay subscribed to {privateList(staying)} (still filtered)</li>}
          {decisions.thresholdSuggestions.map((s) => (
            <li key={s.category}>
              Fine-tune {blanks(s.category)} (confidence {s.currentThreshold} → {s.suggestedThreshold})
            </li>
          ))}
          <li>Every account starts in Learning mode. I'll touch nothing until you go Live.</li>
        </ul>
      </div>
    </div>
  );
}

type Update = (change: (a: CalibrationAnswers) => CalibrationAnswers) => void;

const without = <T,>(record: Record<string, T>, key: string): Record<string, T> => {
  const { [key]: _drop, ...rest } = record;
  return rest;
};

function MatchedCard({ group: g, answers, update, userEmails }: { group: SenderGroup; answers: CalibrationAnswers; update: Update; userEmails: string[] }) {
  const kept = g.senderKey in answers.kept;
  const scope = answers.kept[g.senderKey] ?? "none";
  const stay = answers.staySubscribed[g.senderKey] === true;
  const links = hasUnsubscribeLink(g);
  const toUnsubscribe = answers.autoUnsubscribe && links && !kept && !stay;
  const verb = verbOf(g.action);
  const canStay = answers.autoUnsubscribe && links && !kept && subscriptionCandidateFor(g, userEmails) !== null;
  const domainChoice = g.senderDomain && !isConsumerMailDomain(g.senderDomain) ? g.senderDomain : null;
  const setScope = (next: "domain" | "sender") =>
    update((a) => ({ ...a, kept: { ...a.kept, [g.senderKey]: a.kept[g.senderKey] === next ? "none" : next } }));
  return (
    <div className={`review-card${kept ? " review-card--kept" : ""}`}>
      <p className="review-card__line">
        {toUnsubscribe ? `I'd unsubscribe you and ${verb} ${emails(g.count)} from ` : `I'd ${verb} ${emails(g.count)} from `}
        <span className="private">{normalizeInlineText(g.displayFrom)}</span>
      </p>
      <p className="muted">
        Looks like {g.ruleLabel}
        {links && !toUnsubscribe ? " · has an unsubscribe link" : ""}
      </p>
      <Samples text={g.sampleSubjects.map(normalizeInlineText).join(" · ")} />
      <label className="review-card__toggle">
        <input
          type="checkbox"
          checked={kept}
          onChange={() =>
            update((a) =>
              g.senderKey in a.kept ? { ...a, kept: without(a.kept, g.senderKey) } : { ...a, kept: { ...a.kept, [g.senderKey]: "none" } },
            )
          }
        />{" "}
        Keep that, it's important
      </label>
      {canStay && (
        <label className="review-card__toggle">
          <input
            type="checkbox"
            checked={stay}
            onChange={() => update((a) => ({ ...a, staySubscribed: { ...a.staySubscribed, [g.senderKey]: !stay } }))}
          />{" "}
          I want to stay subscribed
        </label>
      )}
      {kept && (
        <div className="review-card__scope">
          <span>Always allow more? (optional)</span>
          {domainChoice && (
            <button type="button" className={`chip${scope === "domain" ? " chip--selected" : ""}`} aria-pressed={scope === "domain"} onClick={() => setScope("domain")}>
              all of <span className="private">{domainChoice}</span>
            </button>
          )}
          <button type="button" className={`chip${scope === "sender" ? " chip--selected" : ""}`} aria-pressed={scope === "sender"} onClick={() => setScope("sender")}>
            just <span className="private">{g.senderKey}</span>
          </button>
          <p className="muted">
            {scope === "none" ? (
              "Just these messages. I won't allowlist the sender or domain."
            ) : (
              <>
                Always deliver mail from {markPrivate(scope === "domain" && g.senderDomain ? g.senderDomain : g.senderKey)} to your inbox, no rules
                applied.
              </>
            )}
          </p>
        </div>
      )}
      {stay && !kept && <p className="muted">I'll keep you subscribed to just this subscription and still {verb} these, but won't unsubscribe you.</p>}
    </div>
  );
}

function PackCard({ rec, answers, update }: { rec: PackRecommendation; answers: CalibrationAnswers; update: Update }) {
  const choice = answers.packAccepted[rec.packId];
  const choose = (value: boolean) => update((a) => ({ ...a, packAccepted: { ...a.packAccepted, [rec.packId]: value } }));
  return (
    <div className="review-card">
      <p className="review-card__line">
        {packCountText(rec)}
      </p>
      <p>Turn on {rec.packName} to start filtering these.</p>
      <p className="muted">e.g. {privateList(rec.sampleSenders)}</p>
      <div className="review-card__buttons">
        <button type="button" className={`button button--small${choice === true ? " button--primary" : ""}`} aria-pressed={choice === true} onClick={() => choose(true)}>
          Filter these
        </button>
        <button type="button" className={`button button--small${choice === false ? " button--primary" : ""}`} aria-pressed={choice === false} onClick={() => choose(false)}>
          No thanks
        </button>
      </div>
    </div>
  );
}

function SuggestionCard(props: {
  group: SenderGroup;
  answers: CalibrationAnswers;
  update: Update;
  labelsSupported: boolean;
  markAsReadDefault: boolean;
  canBlock: boolean;
}) {
  const { group: g, answers, update } = props;
  const pending = answers.pendingRules[g.senderKey];
  const block = answers.blocks[g.senderKey];
  const toggleRule = () =>
    update((a) =>
      a.pendingRules[g.senderKey]
        ? { ...a, pendingRules: without(a.pendingRules, g.senderKey) }
        : { ...a, pendingRules: { ...a.pendingRules, [g.senderKey]: pendingRuleDefaults(g) }, blocks: without(a.blocks, g.senderKey) },
    );
  const chooseBlock = (choice: "sender" | "domain") =>
    update((a) =>
      a.blocks[g.senderKey] === choice
        ? { ...a, blocks: without(a.blocks, g.senderKey) }
        : { ...a, blocks: { ...a.blocks, [g.senderKey]: choice }, pendingRules: without(a.pendingRules, g.senderKey) },
    );
  return (
    <div className="review-card">
      <p className="review-card__line">
        {emails(g.count)} from <span className="private">{normalizeInlineText(g.displayFrom)}</span>
      </p>
      <Samples text={g.sampleSubjects.map(normalizeInlineText).join(" · ")} />
      <div className="review-card__buttons">
        <button type="button" className={`button button--small${pending ? " button--primary" : ""}`} aria-pressed={!!pending} onClick={toggleRule}>
          {pending ? "✓ Rule added" : "Create a Rule"}
        </button>
        {props.canBlock && (
          <button type="button" className={`button button--small${block === "sender" ? " button--primary" : ""}`} aria-pressed={block === "sender"} onClick={() => chooseBlock("sender")}>
            {block === "sender" ? "✓ Sender blocked" : "Block Sender"}
          </button>
        )}
        {props.canBlock && g.senderDomain && (
          <button type="button" className={`button button--small${block === "domain" ? " button--primary" : ""}`} aria-pressed={block === "domain"} onClick={() => chooseBlock("domain")}>
            {block === "domain" ? "✓ Domain blocked" : "Block Domain"}
          </button>
        )}
      </div>
      {block && (
        <p className="muted">
          I'll trash mail from <span className="private">{block === "domain" ? g.senderDomain : g.senderKey}</span> before it reaches your inbox,
          starting once you go Live.
        </p>
      )}
      {pending && (
        <div className="review-card__rule">
          <CustomRuleEditor
            value={pending}
            labelsSupported={props.labelsSupported}
            markAsReadDefault={props.markAsReadDefault}
            onChange={(next) => update((a) => ({ ...a, pendingRules: { ...a.pendingRules, [g.senderKey]: next } }))}
            onFolderBlur={() =>
              update((a) => {
                const rule = a.pendingRules[g.senderKey];
                if (!rule || rule.folder.trim() !== "") return a;
                return { ...a, pendingRules: { ...a.pendingRules, [g.senderKey]: { ...rule, folder: DEFAULT_RULE_FOLDER } } };
              })
            }
          />
          <button
            type="button"
            className="button button--ghost button--small"
            onClick={() => update((a) => ({ ...a, pendingRules: without(a.pendingRules, g.senderKey) }))}
          >
            Don't filter this sender
          </button>
        </div>
      )}
    </div>
  );
}
