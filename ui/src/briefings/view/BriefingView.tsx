// One schedule's briefing: the latest run, a past run chosen in the
// calendar, or one generated on the spot, with its items and what can be
// done with them. Every answer that arrives after a newer load is dropped.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { remember, type Remembered } from "../../shared/primitives/refocus";
import { pictures } from "../../shared/pictures";
import type { Account, AccountAliases } from "../../shared/types";
import type { BriefingBackend } from "../screen/backend";
import {
  accountsNotBriefed,
  handledQuietlyLine,
  quietTexts,
  type Coverage,
  categoryLabel,
  longDate,
  missingRecordsNote,
  modelProblemNote,
  sameLocalDay,
  scheduleTime,
  shortRunLabel,
  spokenSummary,
  summarySentence,
  timeOf,
} from "./format";
import { ActionRows, ClosedRow, FyiRow, focusAfterStatusChange, itemRow, type BodyState, type ItemContext } from "./ItemRows";
import { ExplanationDialog, ReaderDialog, type Explained } from "./dialogs";
import { modelProviderLabel, type ModelSettings } from "../../triage/settings/settings";
import {
  briefingAccountsOf,
  composeStoredBriefing,
  releaseGenerationLock,
  scheduleOccurrence,
  storedBriefingRecordIds,
  summarizeBriefing,
  summaryItemsOf,
  todayOccurrenceKey,
  tryAcquireGenerationLock,
  type BriefingActionItem,
  type BriefingCheckpoint,
  type BriefingRecord,
  type BriefingSchedule,
  type ClosedOutMark,
  type ComposedBriefing,
  type StoredBriefing,
} from "./types";

export type LatestState =
  | { status: "loading" }
  | { status: "loaded"; checkpoint: BriefingCheckpoint | null }
  | { status: "error" };

export interface BriefingViewProps {
  schedule: BriefingSchedule;
  /** The settings the summary is written with; without a key no summary is asked for. */
  modelSettings: Pick<ModelSettings, "provider"> & Partial<ModelSettings>;
  latest: LatestState | undefined;
  jump: BriefingCheckpoint | null;
  editorOpen: boolean;
  editor?: ReactNode;
  onToggleEditor: () => void;
  aliases: AccountAliases;
  accounts: Pick<Account, "id" | "provider" | "email" | "mode" | "enabled">[];
  demoMode: boolean;
  backend: BriefingBackend;
  onGenerated: () => void;
  onViewStaleCheckpoint: (checkpoint: BriefingCheckpoint) => void;
  onClearJump: () => void;
  onOpenLink: (url: string) => void;
  /** The time of the run on screen, or null while none is. */
  onShownRun?: (generatedAt: number | null) => void;
}

type Shown =
  | { origin: "generated"; briefing: ComposedBriefing; generatedAt: number }
  | { origin: "history"; briefing: StoredBriefing; checkpoint: BriefingCheckpoint };

const ALREADY_GENERATING = "This briefing is already generating in the background. Try again in a moment.";
const GENERATE_FAILED = "Couldn't generate a briefing right now. Try again.";
const HISTORY_FAILED = "Couldn't load this briefing. Try again.";

const byId = (records: BriefingRecord[]) => Object.fromEntries(records.map((r) => [r.id, r]));

export function BriefingView(props: BriefingViewProps) {
  const { schedule, backend, latest, jump, demoMode } = props;
  const [generating, setGenerating] = useState(false);
  const [generateError, setGenerateError] = useState<string | null>(null);
  const [shown, setShown] = useState<Shown | null>(null);
  const [fullRecords, setFullRecords] = useState<Record<string, BriefingRecord>>({});
  const [historyLoading, setHistoryLoading] = useState(false);
  const [historyError, setHistoryError] = useState<{ text: string; checkpoint: BriefingCheckpoint } | null>(null);
  const [stale, setStale] = useState(false);
  const [summary, setSummary] = useState<string | null>(null);
  const [summarizing, setSummarizing] = useState(false);
  const [busy, setBusy] = useState<Set<string>>(new Set());
  const [itemErrors, setItemErrors] = useState<Record<string, string>>({});
  const [explained, setExplained] = useState<Explained | null>(null);
  const [reading, setReading] = useState<BriefingActionItem | null>(null);
  const [bodies, setBodies] = useState<Record<string, BodyState>>({});
  const [closedOut, setClosedOut] = useState<Record<string, ClosedOutMark>>({});

  const loadCounter = useRef(0);
  const generatingRef = useRef(false);
  const shownLatest = useRef(false);
  const jumpShown = useRef(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  const current = (token: number) => alive.current && loadCounter.current === token;

  const shownRunAt = stale || !shown ? null : shown.origin === "generated" ? shown.generatedAt : shown.checkpoint.generatedAt;
  const { onShownRun } = props;
  useEffect(() => {
    if (shown || stale) onShownRun?.(shownRunAt);
  }, [shown, stale, shownRunAt, onShownRun]);

  const setBody = useCallback((id: string, body: BodyState, onlyIfIdle = false) => {
    setBodies((b) => (onlyIfIdle && b[id] && b[id].status !== "idle" ? b : { ...b, [id]: body }));
  }, []);

  const loadHistory = useCallback(
    async (checkpoint: BriefingCheckpoint) => {
      const token = ++loadCounter.current;
      setHistoryLoading(true);
      setHistoryError(null);
      try {
        const records = await backend.recordsByIds(storedBriefingRecordIds(checkpoint));
        if (!current(token)) return;
        const stored = composeStoredBriefing(checkpoint, records);
        setShown({ origin: "history", briefing: stored, checkpoint });
        setFullRecords(byId(records));
        setItemErrors({});
        setReading(null);
        setExplained(null);
        setBodies({});
        setGenerateError(null);
        setClosedOut(stored.closedOutActions);
        setSummary(checkpoint.summary ?? null);
        setSummarizing(false);
        setHistoryLoading(false);
        for (const item of [...stored.needsAttention, ...stored.outstanding]) {
          backend
            .getBody(item.recordId)
            .then((body) => {
              if (!current(token)) return;
              setBody(item.recordId, body ? { status: "loaded", text: body.text, blocks: null } : { status: "missing" }, true);
            })
            .catch(() => {});
        }
      } catch (e) {
        if (!current(token)) return;
        console.error("Failed to load a past briefing:", e);
        setShown(null);
        setHistoryLoading(false);
        setHistoryError({ text: HISTORY_FAILED, checkpoint });
      }
    },
    [backend, setBody],
  );

  // A jump is shown once; otherwise the latest run once it is known.
  useEffect(() => {
    if (jump) {
      if (!jumpShown.current) {
        jumpShown.current = true;
        void loadHistory(jump);
      }
      return;
    }
    if (shownLatest.current || latest?.status !== "loaded" || !latest.checkpoint) return;
    shownLatest.current = true;
    const checkpoint = latest.checkpoint;
    setStale((checkpoint.occurrenceKey ?? null) !== todayOccurrenceKey(schedule, Date.now()));
    void loadHistory(checkpoint);
  }, [jump, latest, loadHistory, schedule]);

  const generateNow = async () => {
    if (!schedule.enabled || generatingRef.current) return;
    if (!tryAcquireGenerationLock(schedule.id)) {
      setGenerateError(ALREADY_GENERATING);
      return;
    }
    generatingRef.current = true;
    setGenerating(true);
    setGenerateError(null);
    try {
      const now = Date.now();
      let briefing: ComposedBriefing & { checkpointId: string };
      try {
        briefing = await backend.generate(schedule.id, now, scheduleOccurrence(schedule, now).occurrenceKey);
      } catch (e) {
        console.error("Failed to generate briefing:", e);
        if (alive.current) setGenerateError(GENERATE_FAILED);
        return;
      }
      if (!alive.current) return;
      const token = ++loadCounter.current;
      shownLatest.current = true;
      setShown({ origin: "generated", briefing, generatedAt: now });
      setHistoryError(null);
      setHistoryLoading(false);
      setStale(false);
      setItemErrors({});
      setReading(null);
      setExplained(null);
      setBodies({});
      setSummary(null);
      setClosedOut({});
      setFullRecords({});
      props.onGenerated();

      if (briefing.needsAttention.length + briefing.outstanding.length > 0 && !demoMode) {
        setSummarizing(true);
        const { fyi, filtered, blocked } = briefing.counts;
        void summarizeBriefing({
          scheduleId: schedule.id,
          needsAttention: summaryItemsOf(briefing.needsAttention),
          outstanding: summaryItemsOf(briefing.outstanding),
          counts: { fyi, filtered, blocked },
          modelConfig: props.modelSettings,
        })
          .then(async (text) => {
            if (!text) return;
            if (current(token)) setSummary(text);
            if (await backend.setCheckpointSummary(briefing.checkpointId, text)) {
              props.onGenerated();
            }
          })
          .catch((e) => console.error("Briefing summary generation failed (fail-soft, deterministic sentence stands):", e))
          .finally(() => {
            if (current(token)) setSummarizing(false);
          });
      }

      try {
        const [inPeriod, open] = await Promise.all([
          backend.queryRecords(briefing.periodStart, briefing.periodEnd),
          backend.listOpenActions(),
        ]);
        if (current(token)) setFullRecords(byId([...inPeriod, ...open]));
      } catch (e) {
        console.error("Failed to fetch full briefing records for enrichment:", e);
      }
    } finally {
      generatingRef.current = false;
      releaseGenerationLock(schedule.id);
      if (alive.current) setGenerating(false);
    }
  };

  // The row whose control held the focus when its status was changed.
  const articleRef = useRef<HTMLElement>(null);
  const statusFocus = useRef<{ id: string; pressed: Remembered } | null>(null);
  const noteStatusFocus = (id: string) => {
    const active = document.activeElement;
    const row = itemRow(articleRef.current, id);
    statusFocus.current = row && active instanceof HTMLElement && row.contains(active) ? { id, pressed: remember(active) } : null;
  };
  useLayoutEffect(() => {
    const owed = statusFocus.current;
    if (!owed || busy.has(owed.id)) return;
    statusFocus.current = null;
    const active = document.activeElement;
    if (active && active !== document.body && active.isConnected && !active.matches(":disabled")) return;
    const row = itemRow(articleRef.current, owed.id);
    if (row) focusAfterStatusChange(row, owed.pressed);
  }, [busy, closedOut]);

  const changeStatus = async (item: BriefingActionItem, kind: ClosedOutMark) => {
    const id = item.recordId;
    noteStatusFocus(id);
    setBusy((b) => new Set(b).add(id));
    setItemErrors(({ [id]: _, ...rest }) => rest);
    const now = Date.now();
    const ok = kind === "complete" ? await backend.resolveAction(id, now) : await backend.dismissAction(id, now);
    if (!alive.current) return;
    if (ok) setClosedOut((c) => ({ ...c, [id]: kind }));
    else
      setItemErrors((e) => ({
        ...e,
        [id]: kind === "complete" ? "Couldn't mark this as done. Try again." : "Couldn't dismiss this. Try again.",
      }));
    setBusy((b) => {
      const next = new Set(b);
      next.delete(id);
      return next;
    });
  };

  const undo = async (item: BriefingActionItem) => {
    const id = item.recordId;
    noteStatusFocus(id);
    setBusy((b) => new Set(b).add(id));
    setItemErrors(({ [id]: _, ...rest }) => rest);
    const ok = await backend.reopenAction(id);
    if (!alive.current) return;
    if (ok) setClosedOut(({ [id]: _, ...rest }) => rest);
    else {
      console.error("Failed to undo briefing action status:", id);
      setItemErrors((e) => ({ ...e, [id]: "Couldn't undo that. It may have been changed in another window." }));
    }
    setBusy((b) => {
      const next = new Set(b);
      next.delete(id);
      return next;
    });
  };

  const loadBody = (id: string) => {
    setBody(id, { status: "loading" });
    backend
      .getBody(id)
      .then((body) => {
        if (alive.current) setBody(id, body ? { status: "loaded", text: body.text, blocks: body.blocks } : { status: "missing" });
      })
      .catch((e) => {
        console.error("Failed to load stored message body:", e);
        if (alive.current) setBody(id, { status: "error" });
      });
  };

  const openReader = (item: BriefingActionItem) => {
    setReading(item);
    const state = bodies[item.recordId];
    if (!state || state.status === "idle") loadBody(item.recordId);
  };

  // ---- Presentation ----
  const label = schedule.label;
  const at = scheduleTime(schedule);
  const paused = !schedule.enabled;

  const toolbar = (
    <div className="briefing-toolbar">
      {!demoMode && (
        <button
          type="button"
          className="button button--secondary"
          aria-label={`${props.editorOpen ? "Close settings" : "Edit schedule"} for ${label} at ${at}`}
          aria-expanded={props.editorOpen}
          onClick={props.onToggleEditor}
        >
          {props.editorOpen ? "Close settings" : "Edit schedule"}
        </button>
      )}
      <button
        type="button"
        className="button button--primary"
        aria-label={`Generate briefing now for ${label} at ${at}`}
        aria-describedby={paused ? `paused-hint-${schedule.id}` : undefined}
        disabled={paused || generating}
        onClick={() => void generateNow()}
      >
        {generating ? "Generating…" : "Generate now"}
      </button>
    </div>
  );

  const accountFor = (accountId: string) => props.accounts.find((a) => a.id === accountId);
  const ctx: ItemContext = {
    busy,
    itemErrors,
    bodies,
    demoMode,
    accountFor,
    onOpenLink: props.onOpenLink,
    onRead: openReader,
    onExplain: (item, kind) => setExplained({ item, kind }),
    onClose: (item, kind) => void changeStatus(item, kind),
    onUndo: (item) => void undo(item),
  };

  let body: ReactNode;
  const briefing = shown?.briefing ?? null;
  const generatedAt = shown ? (shown.origin === "generated" ? shown.generatedAt : shown.checkpoint.generatedAt) : 0;
  let spoken = "";

  if (stale) {
    const checkpoint = latest?.status === "loaded" ? latest.checkpoint : null;
    body = (
      <div className="briefing-empty">
        {toolbar}
        <img className="briefing-picture" src={pictures.briefingWaiting} alt="" aria-hidden="true" />
        <h2 className="briefing-empty__title">No briefing yet</h2>
        <p>
          Nothing has generated for this run yet. It'll run automatically at the scheduled time, or you can{" "}
          <button type="button" className="link-button" disabled={paused || generating} onClick={() => void generateNow()}>
            {generating ? "generating…" : "generate it now"}
          </button>
          .
        </p>
        {checkpoint && (
          <button type="button" className="button button--secondary" onClick={() => props.onViewStaleCheckpoint(checkpoint)}>
            View {shortRunLabel(checkpoint.generatedAt)}'s briefing
          </button>
        )}
      </div>
    );
  } else if (briefing) {
    const open = (items: BriefingActionItem[]) => items.filter((i) => !closedOut[i.recordId]);
    const n = open(briefing.needsAttention).length;
    const o = open(briefing.outstanding).length;
    const f = briefing.fyi.length;
    const { filtered, blocked } = briefing.handledQuietly;
    const s = filtered + blocked;
    const fullN = briefing.needsAttention.length;
    const fullO = briefing.outstanding.length;
    const quiet = fullN === 0 && fullO === 0 && f === 0 && s === 0;
    // The accounts as they were when the briefing was made; as they are now
    // for one made before that was kept. The demo's briefing is made up and
    // covers no real account.
    const accountsThen = briefing.accounts ?? briefingAccountsOf(props.accounts);
    const notBriefed = demoMode ? [] : accountsNotBriefed(accountsThen);
    const left = notBriefed.reduce((k, g) => k + g.emails.length, 0);
    const coverage: Coverage = left === 0 ? "all" : accountsThen.briefedAccounts.length > 0 ? "some" : "none";
    const modelProblem = briefing.modelProblem ?? null;
    const texts = quietTexts(coverage, modelProblem !== null);
    spoken = spokenSummary(quiet, fullN, fullO, f, s, coverage, modelProblem !== null);
    const covering = sameLocalDay(briefing.periodStart, generatedAt)
      ? `Covering since ${timeOf(briefing.periodStart)}`
      : `Covering since ${longDate(briefing.periodStart)}, ${timeOf(briefing.periodStart)}`;
    const history = shown?.origin === "history" ? shown.briefing.recordAccounting : null;
    const provider = String(props.modelSettings.provider ?? "");
    const rows = (items: BriefingActionItem[], waiting: boolean) =>
      items.map((item) =>
        closedOut[item.recordId] ? (
          <ClosedRow key={item.recordId} item={item} kind={closedOut[item.recordId]} ctx={ctx} />
        ) : (
          <ActionRows key={item.recordId} item={item} waiting={waiting} ctx={ctx} />
        ),
      );
    body = (
      <article ref={articleRef} className="briefing" aria-label={`${label} briefing`}>
        <header className="briefing__head">
          <div>
            <div className="briefing__kicker">{label} briefing</div>
            <h2 className="briefing__title">
              {longDate(generatedAt)} @ {timeOf(generatedAt)}
            </h2>
            <div className="muted">{covering}</div>
          </div>
          <div className="briefing__head-actions">
            {jump && (
              <button type="button" className="button button--ghost" onClick={props.onClearJump}>
                Back to today
              </button>
            )}
            {toolbar}
          </div>
        </header>
        <div className="briefing__summary">
          <img className="briefing-picture" src={pictures.briefingOrator} alt="" aria-hidden="true" />
          <p>
            {summary ??
              (summarizing ? (
                <span className="briefing__summarizing">
                  Summarizing<span className="dots" aria-hidden="true"><span>.</span><span>.</span><span>.</span></span>
                </span>
              ) : (
                summarySentence(n, o, f, s, coverage, modelProblem !== null)
              ))}
          </p>
        </div>
        {notBriefed.length > 0 && (
          <p className="briefing__note briefing__coverage">
            Not in this briefing yet:{" "}
            {notBriefed.map((g, i) => (
              <span key={g.reason}>
                {i > 0 && "; "}
                {g.emails.map((email, j) => (
                  <span key={email}>
                    {j > 0 && ", "}
                    <span className="private">{email}</span>
                  </span>
                ))}{" "}
                {g.text}
              </span>
            ))}
            .
          </p>
        )}
        {modelProblem !== null && <p className="briefing__note briefing__model-problem">{modelProblemNote(modelProblem)}</p>}
        {history && n + o > 0 && (
          <p className="briefing__note">
            This briefing's counts are what it reported when it was generated. The items below show their status right
            now, so some may have already been completed or dismissed since.
          </p>
        )}
        {history && history.missingCount > 0 && (
          <p className="briefing__note">{missingRecordsNote(history.missingCount, history.requestedCount)}</p>
        )}
        {quiet ? (
          <section className="briefing__quiet">
            <h3>{texts.title}</h3>
            <p>{texts.paragraph}</p>
          </section>
        ) : (
          <div className="briefing-columns">
            <div className="briefing-columns__main">
              {fullN > 0 && (
                <section className="briefing-section" aria-label="Needs you">
                  <h3 className="briefing-section__title">
                    Needs you <span className="briefing-count">{n}</span>
                  </h3>
                  {rows(briefing.needsAttention, false)}
                </section>
              )}
              {fullO > 0 && (
                <section className="briefing-section" aria-label="Still waiting">
                  <h3 className="briefing-section__title">
                    Still waiting <span className="briefing-count">{o}</span>
                  </h3>
                  {rows(briefing.outstanding, true)}
                </section>
              )}
              {n === 0 && o === 0 && <p className="muted">{texts.nothingOpen}</p>}
            </div>
            <aside className="briefing-columns__side">
              {f > 0 && (
                <section className="briefing-section" aria-label="Worth knowing">
                  <h3 className="briefing-section__title">
                    Worth knowing <span className="briefing-count">{f}</span>
                  </h3>
                  {briefing.fyi.map((item) => (
                    <FyiRow key={item.recordId} item={item} ctx={ctx} />
                  ))}
                </section>
              )}
              <section className="briefing-section" aria-label="Handled quietly">
                <h3 className="briefing-section__title">
                  Handled quietly <span className="briefing-count">{s}</span>
                </h3>
                <p className="muted">{handledQuietlyLine(filtered, blocked)}</p>
                {briefing.handledQuietly.byCategory.length > 0 && (
                  <ul className="briefing-categories">
                    {briefing.handledQuietly.byCategory.map((c) => (
                      <li key={c.category}>
                        {c.count} {categoryLabel(c.category)}
                      </li>
                    ))}
                  </ul>
                )}
              </section>
            </aside>
          </div>
        )}
        <footer className="briefing__footer muted">
          {provider === "ollama"
            ? `Generated entirely on your machine by Tandrel at ${timeOf(generatedAt)}. Nothing in this briefing left your computer.`
            : `Assembled on your machine by Tandrel at ${timeOf(generatedAt)} and stored only on this machine. To write the summaries above, the text of these messages was sent to ${modelProviderLabel(provider)}, the AI provider you configured.`}
        </footer>
      </article>
    );
  } else if (historyError) {
    body = (
      <div className="briefing-empty">
        {toolbar}
        <p role="alert">
          {historyError.text}{" "}
          <button type="button" className="button button--small" onClick={() => void loadHistory(historyError.checkpoint)}>
            Try again
          </button>
        </p>
      </div>
    );
  } else {
    const checkpoint = latest?.status === "loaded" ? latest.checkpoint : null;
    let title: string;
    if (paused) title = "Paused";
    else if (!latest || latest.status === "loading") title = "Checking…";
    else if (latest.status === "error") title = "Status unavailable";
    else if (!checkpoint) title = "No briefing yet";
    else {
      const c = checkpoint.counts.newActions + checkpoint.counts.outstandingActions;
      title =
        c > 0
          ? `${c} ${c === 1 ? "needs" : "need"} attention`
          : `${sameLocalDay(checkpoint.generatedAt, Date.now()) ? "Ran today" : `Last ran ${longDate(checkpoint.generatedAt)}`} · nothing outstanding`;
    }
    let text: string;
    if (!latest || latest.status === "loading") text = "Checking whether this has generated before…";
    else if (latest.status === "error")
      text = "Couldn't check whether this has generated before. Generating now shows you what's waiting either way.";
    else if (checkpoint) text = "Loading this briefing…";
    else text = "This briefing hasn't generated yet. Generate one now to see what's waiting, or leave it to run at its scheduled time.";
    body = (
      <div className="briefing-empty">
        {toolbar}
        {latest?.status === "loaded" && !checkpoint && !historyLoading && (
          <img className="briefing-picture" src={pictures.briefingWaiting} alt="" aria-hidden="true" />
        )}
        <h2 className="briefing-empty__title">{title}</h2>
        <p className="muted">{text}</p>
        {historyLoading && <p className="muted">Loading…</p>}
      </div>
    );
  }

  return (
    <div className="briefing-view">
      {props.editorOpen && props.editor}
      {paused && (
        <p className="briefing-hint" id={`paused-hint-${schedule.id}`}>
          Resume this briefing to generate one now.
        </p>
      )}
      {generateError && (
        <p className="briefing-error" role="alert">
          {generateError}
        </p>
      )}
      <div className="visually-hidden" aria-live="polite">
        {spoken}
      </div>
      {body}
      {reading && (
        <ReaderDialog
          item={reading}
          body={bodies[reading.recordId]}
          onOpenLink={props.onOpenLink}
          onRetry={() => loadBody(reading.recordId)}
          onClose={() => setReading(null)}
        />
      )}
      {explained && (
        <ExplanationDialog
          explained={explained}
          record={fullRecords[explained.item.recordId]}
          aliases={props.aliases}
          account={accountFor(explained.item.accountId)}
          demoMode={demoMode}
          onOpenLink={props.onOpenLink}
          onClose={() => setExplained(null)}
        />
      )}
    </div>
  );
}
