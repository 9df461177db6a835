// The Inbox Cleaner tab: scan the recent inbox, review what the rules would
// do to each message, keep some out, and clean.
import { normalizeInlineText } from "../../shared/text/normalize";
import { memo, useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { flushSync } from "react-dom";
import type { Account } from "../../shared/types";
import { journalsLoaded, journalUnread, onJournalRead, onJournalsLoaded } from "../../shared/storage/journals";
import { isLearningAccount } from "../../shared/primitives";
import type { SidebarActivityKind } from "../../shared/sidebarActivity";
import type { ActivityItem } from "../../triage/pipeline/activity";
import type { CatalogRule, CustomRule, ListEntry, ProtectionEntry } from "../../triage/rules/rules";
import type { InterfaceSettings, ModelSettings } from "../../triage/settings/settings";
import { decideMessage, type Decision, type DecisionInput } from "../../triage/decision/decideMessage";
import { decodeEncodedWords } from "../../triage/parsing/encodedWords";
import { listKey, runWithConcurrency } from "../../triage/signals";
import { trackProductEvent } from "../../analytics/productAnalytics";
import { pictures } from "../../shared/pictures";
import { nextTask } from "../../shared/steps";
import { GrowingRows } from "../../shared/GrowingRows";
import { proposedScanStatus, type InboxMessage, type ScannedMessage } from "../inboxScan/scannedMessage";
import { NO_SHORTFALL, decisionInputFor, useInboxScan } from "../inboxScan/useInboxScan";
import { AccountPicker, ClassifyingPanel, FetchingPanel, ProgressDisplay, UnreadableNotice, plural } from "../scanWidgets/ScanWidgets";
import { coreCleanerCommands, type CleanerCommands } from "./commands";
import {
  applyCounts,
  applyStart,
  applyPlan,
  inboxCleanerMessageKey,
  markDone,
  planMessage,
  planScanInTasks,
  protectionEntryFor,
  reapplyProtection,
  replaceInPlan,
  splitForApply,
  type ApplyOutcome,
  type ApplyProgress,
  type CleanAction,
  type Plan,
  type PlanContext,
} from "./engine";
import { followOutcomes } from "./planOutcomes";
import { keepsReadable } from "../../triage/pipeline/settledLedger";
import { lastScanFigures, loadSavedScan, removeSavedScan, saveInboxCleanerScan, wholeScan, type SavedInboxCleanerScan } from "./savedScan";
import { CleanerExplanation } from "./CleanerExplanation";
import { defaultRuleModel, frameRuleChanges, type FrameChanges, type RuleModel } from "../../activity/activityRefinements";
import type { CreateRuleDraft } from "../../explanation/CreateRuleForm";
import type { RefineSuggestionRequest, RefineTarget } from "../../explanation/RefinePanel";

export interface InboxCleanerScreenProps extends FrameChanges {
  accounts: Account[];
  modelSettings: ModelSettings;
  settings: InterfaceSettings;
  rules: CatalogRule[];
  customRules: CustomRule[];
  allowlist: ListEntry[];
  blockedSenders: ListEntry[];
  contactsState?: { contacts: unknown[] };
  unsubscribeProtection: ProtectionEntry[];
  onSaveUnsubscribeProtection: (next: ProtectionEntry[]) => void;
  unsubscribedSenders: Set<string>;
  // The activity list: a saved plan is read again as outcomes come in.
  activity?: readonly ActivityItem[];
  addActivityItems: (items: ActivityItem[]) => void;
  beginSidebarActivity?: (kind: SidebarActivityKind) => () => void;
  onRunningChange?: (running: boolean) => void;
  onNavigate?: (tab: "model") => void;
  isActive?: boolean;
  commands?: CleanerCommands;
  decide?: (input: DecisionInput) => Promise<Decision>;
  ruleModel?: RuleModel;
}

type Phase = "idle" | "scanning" | "preview" | "applying" | "done";
const WINDOWS = [1, 7, 30, 60, 90] as const;
const ACTION_WORDS: Record<string, string> = { archive: "Archive", trash: "Trash", move_to_folder: "Move", quarantine: "Quarantine", label: "Label" };

function actionWord(action: string | null | undefined, folder?: string) {
  if (!action) return "";
  const word = ACTION_WORDS[action] ?? action;
  return (action === "move_to_folder" || action === "label") && folder ? `${word} to "${folder}"` : word;
}

export function actionSummary(a: CleanAction, settings: InterfaceSettings): string {
  const parts: string[] = [];
  if (a.shouldUnsubscribe) {
    const post = settings.postUnsubscribeAction ? actionWord(settings.postUnsubscribeAction, settings.postUnsubscribeFolder) : actionWord(a.ruleAction, a.folder);
    if (post) parts.push(post);
  } else if (a.ruleAction) parts.push(actionWord(a.ruleAction, a.folder));
  else if (a.markAsRead && a.isRead === false) return "Mark as read";
  if (a.markAsRead && a.isRead === false) parts.push("mark read");
  return parts.join(" · ");
}

// What a sender wrote, as every screen shows it.
const decoded = (v?: string) => normalizeInlineText(decodeEncodedWords(v ?? ""));
const matchedRowKey = (row: { card: CleanAction }) => inboxCleanerMessageKey(row.card);
const groupKeyOf = (a: CleanAction) => listKey(a.listId) || `msg:${inboxCleanerMessageKey(a)}`;

function filterGroupOf(a: CleanAction): { id: string; label: string } {
  if (a.ruleAction) return { id: `rule:${a.matchedRuleId ?? ""}`, label: a.ruleLabel || "Rule" };
  if (a.shouldUnsubscribe) return { id: "unsubscribe", label: "Unsubscribe" };
  return { id: "markRead", label: "Mark as read" };
}

function searchTextOf(a: CleanAction): string {
  return [
    decoded(a.from),
    decoded(a.to),
    decoded(a.cc),
    decoded(a.subject),
    a.category,
    a.ruleLabel ?? "",
    a.ruleAction ?? "",
    a.folder ?? "",
    a.accountId,
    String(a.seq),
    a.matchedRuleId ?? "",
    a.markAsRead && a.isRead === false ? "mark read" : "",
    a.shouldUnsubscribe ? "unsubscribe" : "",
    ...a.unsubscribeLinks,
  ]
    .join(" ")
    .toLowerCase();
}

// A re-decision replaces one record; the others keep their text.
const searchTextCache = new WeakMap<CleanAction, string>();
function cachedSearchText(a: CleanAction): string {
  let text = searchTextCache.get(a);
  if (text === undefined) searchTextCache.set(a, (text = searchTextOf(a)));
  return text;
}

const unsubscribesMissed = (o: ApplyOutcome) => o.unsubscribe.total - o.unsubscribeSucceeded - o.alreadyUnsubscribed - o.handledSince.unsubscribe;

const handledSince = (o: ApplyOutcome) => o.handledSince.mail + o.handledSince.unsubscribe;

// Whether every planned message was handled as planned: no failure, and
// every unsubscribe went through. Mail gone since the scan is neither. A
// run left with nothing to do (every match kept or handled since) cleaned nothing.
function cleanRun(outcome: ApplyOutcome | null): boolean {
  if (!outcome) return false;
  const handled = outcome.failures.length === 0 && unsubscribesMissed(outcome) === 0;
  return handled && outcome.mailApplied + outcome.unsubscribeSucceeded > 0;
}

// Says what was done, in messages: an unsubscribe that failed and left its
// message in place cleaned nothing, and a run with failures is not "cleaned".
function doneHeadline(outcome: ApplyOutcome | null): string {
  if (cleanRun(outcome)) return "✓ Inbox cleaned";
  if (!outcome) return "Nothing was changed";
  const o = outcome;
  const done = o.cleaned;
  const tried = o.mail.total - o.mail.followUps + o.unsubscribe.total - o.gone - handledSince(o);
  const failed = tried - done;
  if (tried === 0) return "Nothing left to clean";
  // Every message handled, though an unsubscribe did not go through.
  if (failed === 0) return "Inbox cleaned";
  return done === 0 ? `Nothing was cleaned · ${plural(failed, "failure")}` : `Inbox partly cleaned · ${done} of ${tried} done`;
}

// New mail of an account in learning mode is only previewed; each kind of
// account is told apart when the run held both.
function nextMailText(accounts: readonly Account[], cleaned: ReadonlySet<string>): string {
  const mine = accounts.filter((a) => cleaned.has(a.id));
  const learning = mine.filter((a) => isLearningAccount(a));
  if (learning.length === 0) return "From now on, Tandrel handles new emails automatically.";
  if (learning.length === mine.length)
    return "New emails are previewed in Learning Mode; Tandrel handles them automatically once you switch to Live Mode.";
  return `New emails of ${learning.map((a) => a.email).join(", ")} are previewed in Learning Mode; Tandrel handles new emails of your other accounts automatically.`;
}

const NARROW = "(max-width: 900px)";
function useNarrow() {
  const query = typeof window.matchMedia === "function" ? window.matchMedia(NARROW) : null;
  const [narrow, setNarrow] = useState(query?.matches ?? false);
  useEffect(() => {
    if (!query) return;
    const on = () => setNarrow(query.matches);
    query.addEventListener("change", on);
    return () => query.removeEventListener("change", on);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return narrow;
}

function useDelayed(value: string, ms = 150) {
  const [delayed, setDelayed] = useState(value);
  useEffect(() => {
    const t = setTimeout(() => setDelayed(value.trim().toLowerCase()), ms);
    return () => clearTimeout(t);
  }, [value, ms]);
  return delayed;
}

// About what the window shows of the cards: the first drawing of a large plan's preview is one task.
const FIRST_CARDS = 10;

// The saved plan with the protection of now, a slice of messages a task:
// thousands at once held the page for a quarter of a second. Each message
// is judged on its own, so the slices join into the same plan.
const REVIEW_SLICE = 1_000;
async function reprotectedInSlices(saved: Plan, accountEmails: string[], protection: ProtectionEntry[]): Promise<Plan> {
  const scannedMessages: ScannedMessage[] = [];
  const actions: CleanAction[] = [];
  for (let i = 0; i < Math.max(saved.scannedMessages.length, saved.actions.length); i += REVIEW_SLICE) {
    if (i > 0) await nextTask();
    const part = reapplyProtection(
      { scannedMessages: saved.scannedMessages.slice(i, i + REVIEW_SLICE), actions: saved.actions.slice(i, i + REVIEW_SLICE) },
      accountEmails,
      protection,
    );
    for (const m of part.scannedMessages) scannedMessages.push(m);
    for (const a of part.actions) actions.push(a);
  }
  return { scannedMessages, actions };
}

const scanTime = (iso: string) => {
  const d = new Date(iso);
  return `${d.toLocaleDateString(undefined, { month: "short", day: "numeric" })} at ${d.toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit" })}`;
};

// Said while a review waits for the keeps the core could not read yet.
const KEEPS_UNREAD = "The messages you kept could not be read yet: the last scan opens once they are.";
// Said by the last-scan card instead of counts that could hold kept mail.
const KEEPS_UNREAD_COUNTS = "The messages you kept could not be read yet: what the last scan offers is counted once they are.";

// Whether the keeps are known: read with the page's journals, or read late.
const keepsKnown = () => journalsLoaded() && !journalUnread("settled");
const onKeepsKnown = (fn: () => void) => {
  const loaded = onJournalsLoaded(fn);
  const read = onJournalRead((name) => name === "settled" && fn());
  return () => {
    loaded();
    read();
  };
};

export function InboxCleanerScreen(props: InboxCleanerScreenProps) {
  const { accounts, settings, modelSettings } = props;
  const commands = props.commands ?? coreCleanerCommands;
  const decide = props.decide ?? decideMessage;
  const enabledAccounts = useMemo(() => accounts.filter((a) => a.enabled !== false), [accounts]);
  const accountEmails = useMemo(() => accounts.map((a) => a.email.toLowerCase()), [accounts]);
  const enabledCustomRules = useMemo(() => props.customRules.filter((r) => r.enabled), [props.customRules]);
  const syncedContacts = props.contactsState?.contacts ?? [];

  const [phase, setPhase] = useState<Phase>("idle");
  const [days, setDays] = useState(1);
  const [selected, setSelected] = useState<string[]>(() => enabledAccounts.map((a) => a.id));
  const [plan, setPlan] = useState<Plan>({ scannedMessages: [], actions: [] });
  const [scanDays, setScanDays] = useState(1);
  // Of the scan shown: a saved scan that is reviewed again says nothing.
  const [shortfall, setShortfall] = useState(NO_SHORTFALL);
  const [kept, setKept] = useState<Set<string>>(new Set());
  const [matchedQuery, setMatchedQuery] = useState("");
  const [otherQuery, setOtherQuery] = useState("");
  const [filters, setFilters] = useState<Set<string>>(new Set());
  const [filtersOpen, setFiltersOpen] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState<SavedInboxCleanerScan | null>(null);
  // Mail the rules of live mail or a replay handled since the scan is not
  // offered again.
  const activity = props.activity;
  // The outcomes are read with the page's journals: the last scan is shown
  // once they are. Only the start screen shows the card: a preview's redraws
  // do not count it.
  const storesRead = useSyncExternalStore(onJournalsLoaded, journalsLoaded);
  const cardShown = phase === "idle" && storesRead;
  // Mail kept since the scan is counted out only once the keeps are read.
  const keepsRead = useSyncExternalStore(onKeepsKnown, keepsKnown);
  const savedFigures = useMemo(
    () => (saved && cardShown && keepsRead ? lastScanFigures(saved.actions.length > 0 ? followOutcomes(saved, Date.parse(saved.scannedAt)) : saved) : null),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [saved, activity, cardShown, keepsRead],
  );
  // When the plan on screen was made: outcomes since then settle its entries.
  const planSince = useRef(Number.NaN);
  useEffect(() => {
    if (phase === "preview" && storesRead) setPlan((current) => followOutcomes(current, planSince.current));
  }, [activity, phase, storesRead]);
  const [progress, setProgress] = useState<ApplyProgress>({ mail: { done: 0, total: 0, followUps: 0 }, unsubscribe: { done: 0, total: 0 } });
  const [outcome, setOutcome] = useState<ApplyOutcome | null>(null);
  const [retry, setRetry] = useState<{ done: number; total: number } | null>(null);
  const [narrowShows, setNarrowShows] = useState<"matched" | "nonMatching">("matched");
  const [explaining, setExplaining] = useState<string | null>(null);
  const [createdFrom, setCreatedFrom] = useState<Set<string>>(new Set());
  const [recheck, setRecheck] = useState<{ done: number; total: number } | null>(null);
  const narrow = useNarrow();
  const planRef = useRef(plan);
  planRef.current = plan;
  const applyNumber = useRef(0);
  // A scan started, a review asked for again or the last scan dismissed
  // while the saved plan is being made ready drops that review.
  const reviewNumber = useRef(0);
  const [cancelling, setCancelling] = useState(false);
  const cancelRequested = useRef(false);
  const matchedSearchRef = useRef<HTMLInputElement>(null);

  const scan = useInboxScan({
    accounts,
    modelSettings,
    rules: props.rules,
    customRules: enabledCustomRules,
    allowlist: props.allowlist,
    blockedSenders: props.blockedSenders,
    syncedContacts,
    unsubscribeProtection: props.unsubscribeProtection,
    settings,
    decide,
  });

  // The latest of everything, for callbacks that finish later.
  const latest = useRef(props);
  latest.current = props;
  const planContext = useCallback((): PlanContext => {
    const p = latest.current;
    return {
      accountEmails: p.accounts.map((a) => a.email.toLowerCase()),
      protection: p.unsubscribeProtection,
      unsubscribedSenders: p.unsubscribedSenders,
      markAsReadNoMatterWhat: p.settings.markAsReadNoMatterWhat,
      accountAutoUnsubscribe: (id) => p.accounts.find((a) => a.id === id)?.autoUnsubscribeEnabled ?? p.settings.autoUnsubscribeByDefault,
    };
  }, []);
  const save = useCallback(
    (next: Plan, window: number) => {
      const p = latest.current;
      void saveInboxCleanerScan(next.actions, next.scannedMessages, window, {
        accountEmails: p.accounts.map((a) => a.email.toLowerCase()),
        protection: p.unsubscribeProtection,
        unsubscribedSenders: p.unsubscribedSenders,
        scannedAtMs: planSince.current,
      }).then(setSaved);
    },
    [],
  );

  useEffect(() => {
    // Drawn at once: left to React's scheduling, the card waited behind the
    // first slices of the rest of the scan being unpacked.
    void loadSavedScan((scan) => flushSync(() => setSaved(scan)));
  }, []);

  // Accounts that become enabled join the selection; removed ones leave it.
  const enabledIds = enabledAccounts.map((a) => a.id).join("\n");
  const previousEnabled = useRef(enabledIds);
  useEffect(() => {
    const before = new Set(previousEnabled.current.split("\n").filter(Boolean));
    const now = enabledIds.split("\n").filter(Boolean);
    previousEnabled.current = enabledIds;
    setSelected((sel) => [...sel.filter((id) => now.includes(id)), ...now.filter((id) => !before.has(id) && !sel.includes(id))]);
  }, [enabledIds]);

  const running = phase === "scanning" || phase === "applying" || retry !== null;
  const onRunningChange = props.onRunningChange;
  useEffect(() => onRunningChange?.(running), [running, onRunningChange]);

  const resetLists = () => {
    setPlan({ scannedMessages: [], actions: [] });
    setKept(new Set());
    setMatchedQuery("");
    setOtherQuery("");
    setFilters(new Set());
    setError(null);
    setOutcome(null);
    setNarrowShows("matched");
    setExplaining(null);
    setCreatedFrom(new Set());
    setRecheck(null);
  };
  const toIdle = () => {
    applyNumber.current += 1;
    resetLists();
    setPhase("idle");
  };

  // Returning to the tab after a finished run starts afresh.
  const wasActive = useRef(props.isActive);
  useEffect(() => {
    if (props.isActive && !wasActive.current && (phase === "done" || (phase === "preview" && plan.actions.length === 0))) toIdle();
    wasActive.current = props.isActive;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.isActive]);

  const startScan = () => {
    reviewNumber.current += 1;
    planSince.current = Date.now();
    resetLists();
    setPhase("scanning");
    const end = props.beginSidebarActivity?.("checking_mail");
    trackProductEvent("inbox_cleaner_run_started", {
      days,
      account_count: selected.length,
      enabled_rule_count: props.rules.filter((r) => r.enabled).length + enabledCustomRules.length,
    });
    void scan.run(days, {
      accountIds: selected,
      onError: (e) => {
        end?.();
        setError(e);
        setPhase("idle");
      },
      onComplete: async (results, window, left) => {
        end?.();
        const mine = applyNumber.current;
        const live = () => applyNumber.current === mine;
        const ctx = planContext();
        let next = await planScanInTasks(results, ctx, live);
        // A subscription kept while the plan was being made is kept by it.
        const protection = latest.current.unsubscribeProtection;
        if (next && protection !== ctx.protection) next = await reprotectedInSlices(next, ctx.accountEmails, protection);
        if (!next || !live()) return;
        setPlan(next);
        setScanDays(window);
        setShortfall(left);
        save(next, window);
        setPhase("preview");
      },
    });
  };

  // Stops the core's running unsubscribes and starts nothing new; the run
  // ends once the work already under way has answered.
  const cancelApply = () => {
    if (cancelRequested.current) return;
    cancelRequested.current = true;
    setCancelling(true);
    void commands.cancelAutomaticUnsubscribes().catch(() => undefined);
  };

  const cancelScan = () => {
    scan.cancel();
    toIdle();
  };

  const review = () => {
    if (!saved) return;
    const mine = ++reviewNumber.current;
    // The card may be up before the whole scan is read; what the user kept
    // since the scan is known only once the keeps are.
    if (journalsLoaded() && journalUnread("settled")) setError(KEEPS_UNREAD);
    void Promise.all([wholeScan(saved), keepsReadable()]).then(async ([whole]) => {
      setError((e) => (e === KEEPS_UNREAD ? null : e));
      if (!whole || reviewNumber.current !== mine) return;
      planSince.current = Date.parse(whole.scannedAt);
      const next = await reprotectedInSlices(followOutcomes(whole, planSince.current), accountEmails, latest.current.unsubscribeProtection);
      if (reviewNumber.current !== mine) return;
      setPlan(next);
      setScanDays(saved.days);
      setShortfall(NO_SHORTFALL);
      setKept(new Set());
      setMatchedQuery("");
      setOtherQuery("");
      setFilters(new Set());
      setOutcome(null);
      setPhase("preview");
    });
  };

  const dismissSaved = () => {
    reviewNumber.current += 1;
    removeSavedScan();
    setSaved(null);
  };

  // Decide again without the model: the stored classification stands in.
  const cheapRematch = useCallback(
    async (current: Plan, customRules?: readonly CustomRule[]) => {
      const p = latest.current;
      const cfg = { ...p, syncedContacts: p.contactsState?.contacts ?? [], customRules: (customRules ?? p.customRules).filter((r) => r.enabled) };
      const updates: { record: ScannedMessage; action: CleanAction | null }[] = [];
      for (const m of current.scannedMessages) {
        const cached = {
          category: m.category,
          confidence: m.confidence,
          status: "ok" as const,
          ...(m.reasoning ? { reasoning: m.reasoning } : {}),
          ...(m.customRuleReasoning ? { customRuleReasoning: m.customRuleReasoning } : {}),
          ...(m.matchedRuleId?.startsWith("custom_") ? { matchedCustomRuleId: m.matchedRuleId } : {}),
        };
        try {
          const d = await decide({
            ...decisionInputFor(m, { ...cfg, unsubscribeProtection: p.unsubscribeProtection, modelSettings: p.modelSettings }),
            spamhausEnabled: false,
            cachedClassification: cached,
          });
          updates.push(planMessage(m, d, planContext(), (msg, dd) => (proposedScanStatus(msg, dd) === "actionable" ? "actionable" : "allowed")));
        } catch {
          // the record stays as it was
        }
      }
      return replaceInPlan(current, updates);
    },
    [decide, planContext],
  );

  const listsSignature = [
    props.allowlist.length,
    props.allowlist.map((e) => e.domain).join(","),
    props.blockedSenders.length,
    props.blockedSenders.map((e) => e.domain).join(","),
    props.unsubscribeProtection.length,
    props.unsubscribeProtection.map((e) => e.key).join(","),
  ].join("|");
  const lastSignature = useRef(listsSignature);
  useEffect(() => {
    if (lastSignature.current === listsSignature) return;
    lastSignature.current = listsSignature;
    if (phase !== "preview" || plan.scannedMessages.length === 0) return;
    const mine = applyNumber.current;
    void cheapRematch(plan).then((rematched) => {
      if (applyNumber.current !== mine) return;
      // A decision made again knows nothing of what was done since the scan.
      const next = followOutcomes(rematched, planSince.current);
      setPlan(next);
      save(next, scanDays);
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [listsSignature]);

  // Decisions with a rule list the frame may not have handed down yet.
  const decisionConfig = (customRules: readonly CustomRule[]) => {
    const p = latest.current;
    return {
      ...p,
      syncedContacts: p.contactsState?.contacts ?? [],
      customRules: customRules.filter((r) => r.enabled),
      unsubscribeProtection: p.unsubscribeProtection,
      modelSettings: p.modelSettings,
    };
  };
  const commitPlan = (decided: Plan) => {
    const next = followOutcomes(decided, planSince.current);
    planRef.current = next;
    setPlan(next);
    save(next, scanDays);
  };

  const redecideOne = async (m: ScannedMessage, customRules: readonly CustomRule[]) => {
    const mine = applyNumber.current;
    const d = await decide(decisionInputFor(m, decisionConfig(customRules)));
    if (applyNumber.current !== mine) return;
    commitPlan(replaceInPlan(planRef.current, [planMessage(m, d, planContext())]));
  };

  const RECHECK_BATCH = 50;
  const recheckNonMatching = async (customRules: readonly CustomRule[]) => {
    const mine = applyNumber.current;
    const live = () => applyNumber.current === mine;
    const list = planRef.current.scannedMessages.filter((m) => m.classificationStatus === "allowed");
    if (list.length === 0) return;
    const cfg = decisionConfig(customRules);
    const asAllowed = (msg: InboxMessage, d: Decision) => (proposedScanStatus(msg, d) === "actionable" ? "actionable" : "allowed");
    let pending: { record: ScannedMessage; action: CleanAction | null }[] = [];
    let done = 0;
    const flush = () => {
      if (!live() || pending.length === 0) return;
      commitPlan(replaceInPlan(planRef.current, pending));
      pending = [];
    };
    setRecheck({ done, total: list.length });
    await runWithConcurrency(list, latest.current.modelSettings.provider === "ollama" ? 1 : 4, async (m) => {
      try {
        const d = await decide(decisionInputFor(m, cfg));
        pending.push(planMessage(m, d, planContext(), asAllowed));
      } catch {
        // the record stays as it was
      }
      done += 1;
      if (done % RECHECK_BATCH === 0 && live()) {
        flush();
        setRecheck({ done, total: list.length });
      }
    });
    flush();
    if (live()) setRecheck(null);
  };

  const ruleModel = props.ruleModel ?? defaultRuleModel;
  const ruleChanges = frameRuleChanges(props, props.customRules);
  const ownRules = () => latest.current.customRules;

  const createRuleFrom = async (m: ScannedMessage, draft: CreateRuleDraft) => {
    if (!ruleChanges.addCustom) throw new Error("Custom rules cannot be saved here.");
    const title = await ruleModel.title(latest.current.modelSettings, draft.description);
    const rule: CustomRule = { id: `custom_${Date.now()}_${m.seq}`, title, description: draft.description, action: draft.action, enabled: true };
    if (draft.folder !== undefined) rule.folder = draft.folder;
    if (draft.markAsRead !== undefined) rule.markAsRead = draft.markAsRead;
    const next = [...ownRules(), rule];
    ruleChanges.addCustom(rule);
    setCreatedFrom((s) => new Set([...s, inboxCleanerMessageKey(m)]));
    await redecideOne(m, next);
    void recheckNonMatching(next);
  };

  const applyWordingFor = async (m: ScannedMessage, target: RefineTarget, wording: string) => {
    const title = await ruleModel.title(latest.current.modelSettings, wording);
    const existing = target.kind === "custom" ? ownRules().find((r) => r.id === target.id && !r.sourcePackId) : undefined;
    let next: CustomRule[];
    if (existing) {
      if (!ruleChanges.updateCustom) throw new Error("Custom rules cannot be saved here.");
      next = ownRules().map((r) => (r.id === existing.id ? { ...r, title, description: wording } : r));
      ruleChanges.updateCustom(existing.id, { title, description: wording });
    } else {
      if (!ruleChanges.addCustom) throw new Error("Custom rules cannot be saved here.");
      const rule: CustomRule = { id: `custom_${Date.now()}`, title, description: wording, action: target.action, enabled: true };
      if (target.folder !== undefined) rule.folder = target.folder;
      if (target.markAsRead !== undefined) rule.markAsRead = target.markAsRead;
      next = [...ownRules(), rule];
      ruleChanges.addCustom(rule);
    }
    setCreatedFrom((s) => new Set([...s, inboxCleanerMessageKey(m)]));
    if (existing && existing.description.trim() === wording.trim()) {
      const mine = applyNumber.current;
      const rematched = await cheapRematch(planRef.current, next);
      if (applyNumber.current === mine) commitPlan(rematched);
    } else void recheckNonMatching(next);
  };

  const suggestFor = (m: ScannedMessage, r: RefineSuggestionRequest) =>
    ruleModel.refine(latest.current.modelSettings, {
      ruleId: r.ruleId,
      label: r.label,
      description: r.description,
      action: r.action,
      folder: r.folder ?? null,
      isCustomRule: r.isCustomRule,
      mode: r.mode,
      from: m.from,
      subject: m.subject,
      category: m.category,
      confidence: m.confidence,
      reasoning: m.reasoning ?? null,
    });

  const keepSubscription = (m: ScannedMessage) => {
    const p = latest.current;
    const entry = protectionEntryFor(m, accountEmails);
    setExplaining(null);
    if (!entry) return;
    const protection = [...p.unsubscribeProtection, entry];
    p.onSaveUnsubscribeProtection(protection);
    commitPlan(reapplyProtection(planRef.current, accountEmails, protection));
  };

  const explained = explaining === null ? undefined : plan.scannedMessages.find((m) => inboxCleanerMessageKey(m) === explaining);
  const explanation = explained && (
    <CleanerExplanation
      {...props}
      message={explained}
      isAction={plan.actions.some((a) => inboxCleanerMessageKey(a) === explaining)}
      lists={{
        rules: props.rules,
        customRules: props.customRules,
        allowlist: props.allowlist,
        blockedSenders: props.blockedSenders,
        unsubscribeProtection: props.unsubscribeProtection,
        settings,
      }}
      accounts={accounts}
      ruleCreated={createdFrom.has(explaining!)}
      onClose={() => setExplaining(null)}
      onNavigate={props.onNavigate}
      onKeepSubscription={() => keepSubscription(explained)}
      onCreateRule={(draft) => createRuleFrom(explained, draft)}
      onApplyWording={(target, wording) => applyWordingFor(explained, target, wording)}
      requestSuggestion={(r) => suggestFor(explained, r)}
    />
  );

  // Not walked again on every redraw of a preview of thousands.
  const errors = useMemo(
    () => plan.scannedMessages.filter((m) => m.classificationStatus === "timed_out" || m.classificationStatus === "failed" || m.classificationStatus === "parse_failed"),
    [plan.scannedMessages],
  );

  const retryErrors = async () => {
    if (retry || errors.length === 0) return;
    const p = latest.current;
    const cfg = { ...p, syncedContacts: p.contactsState?.contacts ?? [], customRules: p.customRules.filter((r) => r.enabled) };
    const list = [...errors];
    const updates: { record: ScannedMessage; action: CleanAction | null }[] = [];
    let done = 0;
    setRetry({ done, total: list.length });
    await runWithConcurrency(list, p.modelSettings.provider === "ollama" ? 1 : 4, async (m) => {
      try {
        const d = await decide(decisionInputFor(m, { ...cfg, unsubscribeProtection: p.unsubscribeProtection, modelSettings: p.modelSettings }));
        updates.push(planMessage(m, d, planContext()));
      } catch {
        // left as it was
      }
      done += 1;
      setRetry({ done, total: list.length });
    });
    setPlan((current) => replaceInPlan(current, updates));
    setRetry(null);
  };

  const clean = async () => {
    const mine = ++applyNumber.current;
    cancelRequested.current = false;
    const live = () => applyNumber.current === mine && !cancelRequested.current;
    const p = latest.current;
    const split = splitForApply(followOutcomes(plan, planSince.current).actions, kept);
    const entries = split.kept.filter((a) => a.unsubscribeLinks.length > 0).flatMap((a) => protectionEntryFor(a, accountEmails) ?? []);
    if (entries.length > 0) p.onSaveUnsubscribeProtection([...p.unsubscribeProtection, ...entries]);
    if (split.mailActions.length === 0 && split.unsubscribes.length === 0) {
      removeSavedScan();
      setSaved(null);
      setOutcome(null);
      setPhase("done");
      return;
    }
    setPhase("applying");
    setError(null);
    setProgress(applyStart(split, p.settings));
    const result = await applyPlan(split, {
      commands,
      accounts: p.accounts,
      settings: p.settings,
      modelSettings: p.modelSettings,
      onActivity: (items) => latest.current.addActivityItems(items),
      onProgress: (next) => live() && setProgress(next),
      isLive: live,
      beginBusy: p.beginSidebarActivity,
      planSince: planSince.current,
    });
    if (applyNumber.current !== mine) return;
    if (result.cancelled) {
      // What finished is recorded; the saved scan keeps only what is left.
      const rest = markDone(planRef.current, result.done);
      if (rest.actions.length > 0) save(rest, scanDays);
      else {
        removeSavedScan();
        setSaved(null);
      }
      setCancelling(false);
      toIdle();
      return;
    }
    trackProductEvent("inbox_cleaner_run_completed", {
      days: scanDays,
      scanned_count: plan.scannedMessages.length,
      actionable_count: plan.actions.length,
      mail_actions_applied: result.mailApplied,
      unsubscribe_actions_applied: result.unsubscribeApplied,
      failure_count: result.failures.length,
    });
    removeSavedScan();
    setSaved(null);
    setOutcome(result);
    setPhase("done");
  };

  // Matched list: one card per List-Id, kept ones out.
  const matchedSearch = useDelayed(matchedQuery);
  const otherSearch = useDelayed(otherQuery);
  const notKept = useMemo(() => plan.actions.filter((a) => !kept.has(inboxCleanerMessageKey(a))), [plan.actions, kept]);
  const groups = useMemo(() => {
    const byKey = new Map<string, CleanAction[]>();
    for (const a of notKept) {
      const key = groupKeyOf(a);
      const group = byKey.get(key);
      if (group) group.push(a);
      else byKey.set(key, [a]);
    }
    return [...byKey.values()];
  }, [notKept]);
  // A record's search text is made at the first search, not when the list opens.
  const matchesSearch = (a: CleanAction) => !matchedSearch || cachedSearchText(a).includes(matchedSearch);
  const chips = useMemo(() => {
    const list = new Map<string, { id: string; label: string; count: number; matching: number }>();
    for (const g of groups) {
      const f = filterGroupOf(g[0]);
      const chip = list.get(f.id) ?? { ...f, count: 0, matching: 0 };
      chip.count += 1;
      if (g.some(matchesSearch)) chip.matching += 1;
      list.set(f.id, chip);
    }
    return [...list.values()];
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [groups, matchedSearch]);
  const shownGroups = useMemo(
    () =>
      groups
        .filter((g) => filters.size === 0 || filters.has(filterGroupOf(g[0]).id))
        .flatMap((g) => {
          const hit = g.find(matchesSearch);
          return hit ? [{ card: hit, size: g.length }] : [];
        }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [groups, filters, matchedSearch],
  );
  const unsubscribeGroups = groups.filter((g) => g[0].shouldUnsubscribe).length;
  const counts = useMemo(
    () => applyCounts(splitForApply(plan.actions, kept), settings, accounts.map((a) => a.email ?? "")),
    // The record changes as other screens leave subscriptions.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [plan.actions, kept, settings, accounts, props.unsubscribedSenders],
  );

  const keptMessages = useMemo(() => plan.actions.filter((a) => kept.has(inboxCleanerMessageKey(a))), [plan.actions, kept]);
  const allowed = useMemo(() => plan.scannedMessages.filter((m) => m.classificationStatus === "allowed"), [plan.scannedMessages]);
  const otherText = (m: CleanAction) => {
    const account = accounts.find((a) => a.id === m.accountId);
    const sender = m.from.match(/@([^>\s]+)/)?.[1] ?? "";
    return [decoded(m.from), decoded(m.to), decoded(m.cc), decoded(m.subject), m.body, m.category, m.ruleLabel ?? "", m.accountId, account?.email ?? "", sender]
      .join(" ")
      .toLowerCase();
  };
  const otherMatches = (m: CleanAction) => !otherSearch || otherText(m).includes(otherSearch);
  const keptShown = useMemo(
    () => keptMessages.filter(otherMatches),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [keptMessages, otherSearch, accounts],
  );
  const allowedShown = useMemo(
    () => allowed.filter(otherMatches),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [allowed, otherSearch, accounts],
  );
  const otherRows = keptShown.length + allowedShown.length;
  const otherList = useMemo(() => [...keptShown, ...allowedShown], [keptShown, allowedShown]);
  // Stable for the rows, so a drawn row is not drawn again.
  const groupsRef = useRef(groups);
  groupsRef.current = groups;
  const onExplain = useCallback((m: CleanAction) => setExplaining(inboxCleanerMessageKey(m)), []);
  const onKeep = useCallback((card: CleanAction) => {
    const members = groupsRef.current.find((g) => g.includes(card)) ?? [card];
    setKept((k) => new Set([...k, ...members.map(inboxCleanerMessageKey)]));
  }, []);
  const onBack = useCallback((m: CleanAction) => setKept((k) => new Set([...k].filter((x) => x !== inboxCleanerMessageKey(m)))), []);
  const keptCount = keptShown.length;
  const otherRow = useCallback(
    (m: CleanAction, i: number) =>
      i < keptCount ? (
        <KeptRow message={m} accounts={accounts} onExplain={onExplain} onBack={onBack} />
      ) : (
        <AllowedRow message={m} accounts={accounts} onExplain={onExplain} />
      ),
    [keptCount, accounts, onExplain, onBack],
  );
  const matchedRow = useCallback(
    ({ card, size }: { card: CleanAction; size: number }) => (
      <MatchedRow card={card} size={size} accounts={accounts} settings={settings} onExplain={onExplain} onKeep={onKeep} />
    ),
    [accounts, settings, onExplain, onKeep],
  );

  // A printable key typed outside a field goes to the matched search.
  useEffect(() => {
    if (!props.isActive || phase !== "preview" || plan.actions.length === 0 || (narrow && narrowShows !== "matched")) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey || e.altKey || e.metaKey || e.key.length !== 1) return;
      const target = e.target as HTMLElement | null;
      if (target && /^(INPUT|TEXTAREA|SELECT)$/.test(target.tagName)) return;
      e.preventDefault();
      setMatchedQuery((q) => q + e.key);
      matchedSearchRef.current?.focus();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [props.isActive, phase, plan.actions.length, narrow, narrowShows]);

  const header = (
    <header className="screen-header">
      <h1 className="screen__title">Inbox Cleaner</h1>
    </header>
  );

  const noModel = modelSettings.provider !== "ollama" && !modelSettings.apiKey.trim();
  const noRule = !props.rules.some((r) => r.enabled) && enabledCustomRules.length === 0;
  if (noModel || noRule) {
    return (
      <section className="screen inbox-cleaner" aria-label="Inbox Cleaner">
        {header}
        <p>Apply your rules to messages already sitting in your inbox, going back up to 90 days.</p>
        <p className="notice" role="status">
          {noModel ? "Go back and configure an AI model to use Inbox Cleaner." : "Go back and enable at least one rule to use Inbox Cleaner."}
        </p>
      </section>
    );
  }

  if (phase === "scanning") {
    const st = scan.state;
    const fetching = st.phase !== "classifying";
    const single = enabledAccounts.filter((a) => selected.includes(a.id));
    const left = st.classifyProgress.total - st.classifyProgress.done;
    return (
      <section className="screen inbox-cleaner" aria-label="Inbox Cleaner">
        {header}
        {fetching ? (
          <>
            <ProgressDisplay
              title={single.length === 1 ? `Fetching messages from ${single[0].email}` : "Fetching messages from your inbox"}
              description="Tandrel is gathering messages before it classifies or cleans anything."
              fraction={st.fetchProgress}
              caption={st.fetchProgress !== null ? "Gathering messages…" : "Connecting…"}
            />
            <FetchingPanel rows={st.accountStatuses} />
          </>
        ) : (
          <>
            <ProgressDisplay
              title={`Classifying ${st.classifyProgress.total} messages`}
              description="Tandrel is reading each message and deciding what should happen next."
              done={st.classifyProgress.done}
              total={st.classifyProgress.total}
              caption={`${plural(left, "message")} left`}
            />
            <ClassifyingPanel rows={st.classifyingMessages} queued={st.classifyingQueued} />
          </>
        )}
        <button type="button" className="button button--secondary" onClick={cancelScan}>
          Cancel
        </button>
      </section>
    );
  }

  if (phase === "applying") {
    const mailLeft = progress.mail.total - progress.mail.done;
    const unsubLeft = progress.unsubscribe.total - progress.unsubscribe.done;
    return (
      <section className="screen inbox-cleaner" aria-label="Inbox Cleaner">
        {header}
        {progress.mail.total > 0 && (
          <ProgressDisplay
            title="Applying rules"
            description="Tandrel is filing or archiving the messages matched by your rules."
            done={progress.mail.done}
            total={progress.mail.total}
            caption={mailLeft > 0 ? `${plural(mailLeft, "email")} left` : "Wrapping up…"}
          />
        )}
        {progress.unsubscribe.total > 0 && (
          <ProgressDisplay
            title="Unsubscribing"
            description="Tandrel is following unsubscribe links for senders that should be removed."
            done={progress.unsubscribe.done}
            total={progress.unsubscribe.total}
            caption={unsubLeft > 0 ? `${plural(unsubLeft, "sender")} left` : "Wrapping up…"}
          />
        )}
        {progress.unsubscribe.total > 0 && mailLeft > progress.mail.followUps && <p className="muted">Unsubscribes will begin after rules are applied</p>}
        <button type="button" className="button button--secondary" disabled={cancelling} onClick={cancelApply}>
          {cancelling ? "Cancelling…" : "Cancel"}
        </button>
      </section>
    );
  }

  if (phase === "done") {
    const cleaned = new Set(plan.scannedMessages.map((m) => m.accountId));
    return (
      <section className="screen inbox-cleaner" aria-label="Inbox Cleaner">
        {header}
        <div className="card inbox-cleaner__done">
          <h2>{doneHeadline(outcome)}</h2>
          {outcome && outcome.mailApplied > 0 && <p>{`${plural(outcome.mailApplied, "email")} filtered by rules`}</p>}
          {outcome && outcome.unsubscribeSucceeded > 0 && <p>{`${plural(outcome.unsubscribeSucceeded, "sender")} unsubscribed`}</p>}
          {outcome && unsubscribesMissed(outcome) > 0 && (
            <p className="error-text">{`${plural(unsubscribesMissed(outcome), "unsubscribe")} did not go through`}</p>
          )}
          {outcome && outcome.gone > 0 && <p className="muted">{`${plural(outcome.gone, "email")} no longer in the inbox`}</p>}
          {outcome && handledSince(outcome) > 0 && <p className="muted">{`${plural(handledSince(outcome), "email")} already handled since the scan`}</p>}
          <p>{nextMailText(accounts, cleaned)}</p>
          {outcome?.summary && (
            <p className="error-text" role="alert">
              {outcome.summary}
            </p>
          )}
          {outcome && outcome.failures.length > 3 && (
            <details className="inbox-cleaner__failures">
              <summary>{`All ${plural(outcome.failures.length, "failure")}`}</summary>
              <ul>
                {outcome.failures.map((f, i) => (
                  <li key={i} className="private">
                    {f}
                  </li>
                ))}
              </ul>
            </details>
          )}
          <button type="button" className="button button--primary" onClick={toIdle}>
            Clean again
          </button>
          {cleanRun(outcome) && <img className="done-stamp" src={pictures.stamp} alt="" />}
        </div>
      </section>
    );
  }

  if (phase === "preview") {
    const nonMatching = (
      <section className="inbox-cleaner__list" aria-label={keptMessages.length > 0 ? "Non-matching and kept messages" : "Non-matching messages"}>
        <h2>
          {keptMessages.length > 0 ? "Non-matching and kept messages" : "Non-matching messages"}{" "}
          <span className="muted">{`${otherRows} of ${keptMessages.length + allowed.length} shown`}</span>
        </h2>
        {recheck && <p className="muted" role="status">{`Re-checking non-matching messages ${recheck.done}/${recheck.total}`}</p>}
        <input
          className="text-input"
          placeholder="Search sender, subject, category, body, or account"
          value={otherQuery}
          onChange={(e) => setOtherQuery(e.target.value)}
          onKeyDown={(e) => e.key === "Escape" && setOtherQuery("")}
        />
        <GrowingRows items={otherList} keyOf={inboxCleanerMessageKey} row={otherRow} firstRows={FIRST_CARDS} />
        {otherRows === 0 && <p className="muted">No non-matching messages fit the selected filter.</p>}
        {narrow && plan.actions.length > 0 && (
          <button type="button" className="button button--ghost button--small" onClick={() => setNarrowShows("matched")}>
            ← Show matches
          </button>
        )}
      </section>
    );

    if (plan.actions.length === 0) {
      const handledSince = plan.scannedMessages.filter((m) => m.applied).length;
      return (
        <section className="screen inbox-cleaner" aria-label="Inbox Cleaner">
          {header}
          <div className="card">
            <p>{`${plural(plan.scannedMessages.length, "message")} classified`}</p>
            <UnreadableNotice shortfall={shortfall} />
            <p>
              {handledSince > 0
                ? `${plural(handledSince, "matched message")} ${handledSince === 1 ? "was" : "were"} handled since the scan; nothing is left to clean.`
                : `No messages from the past ${plural(scanDays, "day")} matched your rules.`}
            </p>
            {errors.length > 0 && (
              <div className="inbox-cleaner__errors">
                <p>{plural(errors.length, "classification error")}</p>
                <button type="button" className="button button--small" disabled={retry !== null} onClick={() => void retryErrors()}>
                  {retry ? `Retrying ${retry.done}/${retry.total}` : "Retry errors"}
                </button>
                <ul>
                  {errors.slice(0, 5).map((m) => (
                    <li key={inboxCleanerMessageKey(m)} className="private">
                      {`${decoded(m.from) || "(no sender)"} · ${decoded(m.subject) ? `"${decoded(m.subject)}"` : "(no subject)"} · ${accounts.find((a) => a.id === m.accountId)?.email ?? m.accountId}`}
                    </li>
                  ))}
                </ul>
                {errors.length > 5 && <p>{`+ ${plural(errors.length - 5, "more error")}`}</p>}
              </div>
            )}
          </div>
          {nonMatching}
          <button type="button" className="button button--secondary" onClick={toIdle}>
            Scan again
          </button>
          {explanation}
        </section>
      );
    }

    // Counts messages, not cards: a list's older messages are moved too.
    const cleanLabel =
      groups.length === 0
        ? "Keep All"
        : counts.emails > 0
          ? `Clean ${plural(counts.emails, "email")}${counts.unsubscribes > 0 ? ` + ${plural(counts.unsubscribes, "unsub")}` : ""}`
          : `Clean ${plural(counts.unsubscribes, "unsub")}`;
    const filtering = matchedSearch !== "" || filters.size > 0;
    return (
      <section className="screen inbox-cleaner" aria-label="Inbox Cleaner">
        {header}
        <UnreadableNotice shortfall={shortfall} />
        <div className="inbox-cleaner__columns">
          {(!narrow || narrowShows === "matched") && (
          <section className="inbox-cleaner__list" aria-label="Matched messages">
            <h2>
              Matched messages <span className="muted">{`${shownGroups.length} of ${groups.length} shown`}</span>
            </h2>
            {narrow && (
              <button type="button" className="button button--ghost button--small" onClick={() => setNarrowShows("nonMatching")}>
                {`${keptMessages.length > 0 ? "Show non-matching and kept" : "Show non-matching"} →`}
              </button>
            )}
            {filtering && (
              <button
                type="button"
                className="button button--ghost button--small"
                onClick={() => {
                  setMatchedQuery("");
                  setFilters(new Set());
                }}
              >
                Clear all filters
              </button>
            )}
            <div className="inbox-cleaner__search">
              <input
                ref={matchedSearchRef}
                className="text-input"
                placeholder="Search sender, subject, rule, action, folder, label, or account"
                value={matchedQuery}
                onChange={(e) => setMatchedQuery(e.target.value)}
                onKeyDown={(e) => e.key === "Escape" && setMatchedQuery("")}
              />
              {matchedQuery && (
                <button type="button" className="button button--ghost button--small" aria-label="Clear search" onClick={() => setMatchedQuery("")}>
                  ✕
                </button>
              )}
            </div>
            <div className="inbox-cleaner__filters">
              <button type="button" className="button button--ghost button--small" aria-expanded={filtersOpen} onClick={() => setFiltersOpen((o) => !o)}>
                Rule Filters {filters.size > 0 && <span className="badge">{filters.size}</span>}
              </button>
              {filters.size > 0 && (
                <button type="button" className="button button--ghost button--small" onClick={() => setFilters(new Set())}>
                  Clear
                </button>
              )}
              <span className="muted">{`${unsubscribeGroups} unsubscribe${unsubscribeGroups === 1 ? "" : "s"}`}</span>
              {filtersOpen && (
                <div className="chip-row">
                  {chips.map((c) => (
                    <button
                      key={c.id}
                      type="button"
                      className={`chip${filters.has(c.id) ? " chip--selected" : ""}`}
                      aria-pressed={filters.has(c.id)}
                      onClick={() =>
                        setFilters((f) => {
                          const next = new Set(f);
                          if (next.has(c.id)) next.delete(c.id);
                          else next.add(c.id);
                          return next;
                        })
                      }
                    >
                      {`${c.label} (${filtering ? `${c.matching} of ${c.count}` : c.count})`}
                    </button>
                  ))}
                </div>
              )}
            </div>
            <GrowingRows items={shownGroups} keyOf={matchedRowKey} row={matchedRow} firstRows={FIRST_CARDS} />
            {shownGroups.length === 0 && <p className="muted">No matches fit the selected filter.</p>}
          </section>
          )}
          {(!narrow || narrowShows === "nonMatching") && nonMatching}
        </div>
        <footer className="inbox-cleaner__footer">
          {narrow && narrowShows === "nonMatching" && (
            <button type="button" className="button button--secondary" onClick={() => setNarrowShows("matched")}>
              Show Matching Messages
            </button>
          )}
          <button type="button" className="button button--primary" onClick={() => void clean()}>
            {cleanLabel}
          </button>
          <button type="button" className="button button--secondary" onClick={toIdle}>
            Scan again
          </button>
        </footer>
        {explanation}
      </section>
    );
  }

  const pickable = enabledAccounts.length > 1;
  const startLabel = enabledAccounts.length === 0 ? "No enabled accounts" : selected.length === 0 ? "Select at least one inbox" : "Scan Inbox";
  return (
    <section className="screen inbox-cleaner" aria-label="Inbox Cleaner">
      {header}
      <p>
        Apply your rules to messages already sitting in your inbox. Use this to perform a manual historical scan and get your inbox in a clean state. Tandrel
        automatically monitors for <em>new</em> mail, but if you want to classify your old mail, this is where you do it.
      </p>
      <div className="field-title">How far back to scan</div>
      <div className="chip-row" role="group" aria-label="How far back to scan">
        {WINDOWS.map((d) => (
          <button key={d} type="button" className={`chip${d === days ? " chip--selected" : ""}`} aria-pressed={d === days} onClick={() => setDays(d)}>
            {d === 1 ? "1 day" : `${d} days`}
          </button>
        ))}
      </div>
      {pickable && <AccountPicker label="Inboxes to clean" accounts={enabledAccounts} selected={selected} onChange={setSelected} />}
      {error && (
        <p className="error-text" role="alert">
          {error}
        </p>
      )}
      <button type="button" className="button button--primary" disabled={startLabel !== "Scan Inbox"} onClick={startScan}>
        {startLabel}
      </button>
      {saved && cardShown && (
        <div className="card inbox-cleaner__last-scan">
          <h3 className="card__title">Last scan</h3>
          <p>Review the most recent Inbox Cleaner scan before applying changes.</p>
          <p>
            {savedFigures
              ? `${plural(savedFigures.actions, "actionable message")} found · ${plural(savedFigures.mailActions, "mail action")} · ${plural(
                  savedFigures.unsubscribes,
                  "unsubscribe",
                )} · scanned ${scanTime(saved.scannedAt)}`
              : `Scanned ${scanTime(saved.scannedAt)}. ${KEEPS_UNREAD_COUNTS}`}
          </p>
          <button type="button" className="button button--ghost" onClick={dismissSaved}>
            Dismiss
          </button>
          <button type="button" className="button button--secondary" onClick={review}>
            Review Last Scan
          </button>
        </div>
      )}
    </section>
  );
}

type RowProps = { message: CleanAction; accounts: Account[]; onExplain: (m: CleanAction) => void };

const KeptRow = memo(function KeptRow({ message: m, accounts, onExplain, onBack }: RowProps & { onBack: (m: CleanAction) => void }) {
  return (
    <MessageCard message={m} accounts={accounts} badge="KEPT" onOpen={() => onExplain(m)}>
      <span className="muted">{m.ruleLabel}</span>
      <button type="button" className="button button--small" onClick={() => onExplain(m)}>
        Explain
      </button>
      <button type="button" className="button button--small" onClick={() => onBack(m)}>
        ← Back
      </button>
    </MessageCard>
  );
});

const AllowedRow = memo(function AllowedRow({ message: m, accounts, onExplain }: RowProps) {
  return (
    <MessageCard message={m} accounts={accounts} badge="NO ACTION" onOpen={() => onExplain(m)}>
      <button type="button" className="button button--small" onClick={() => onExplain(m)}>
        Explain
      </button>
    </MessageCard>
  );
});

const MatchedRow = memo(function MatchedRow(props: {
  card: CleanAction;
  size: number;
  accounts: Account[];
  settings: InterfaceSettings;
  onExplain: (m: CleanAction) => void;
  onKeep: (card: CleanAction) => void;
}) {
  const { card, size, onExplain } = props;
  return (
    <MessageCard
      message={card}
      accounts={props.accounts}
      badge={card.shouldUnsubscribe ? "Unsubscribe" : undefined}
      summary={actionSummary(card, props.settings)}
      onOpen={() => onExplain(card)}
    >
      {size > 1 && <span className="badge">{`${plural(size, "email")} from this list`}</span>}
      <span className="muted">{card.ruleLabel}</span>
      <button type="button" className="button button--small" title="Explain why this matched" onClick={() => onExplain(card)}>
        Explain
      </button>
      <button type="button" className="button button--small" onClick={() => props.onKeep(card)}>
        Keep →
      </button>
    </MessageCard>
  );
});

function MessageCard(props: { message: CleanAction; accounts: Account[]; badge?: string; summary?: string; onOpen?: () => void; children?: ReactNode }) {
  const m = props.message;
  // A click on the card explains it; its own buttons keep their meaning.
  const onClick = (e: React.MouseEvent) => {
    if ((e.target as HTMLElement).closest("button")) return;
    props.onOpen?.();
  };
  return (
    <article className="scan-card" onClick={props.onOpen ? onClick : undefined}>
      <div className="scan-card__top">
        {props.badge && <span className="badge">{props.badge}</span>}
        {props.summary && <strong>{props.summary}</strong>}
      </div>
      <dl className="scan-card__fields">
        <dt>From</dt>
        <dd className="private">{decoded(m.from)}</dd>
        <dt>To</dt>
        <dd className="private">{decoded(m.to)}</dd>
        {m.cc && (
          <>
            <dt>Cc</dt>
            <dd className="private">{decoded(m.cc)}</dd>
          </>
        )}
        <dt>Subject</dt>
        <dd>{decoded(m.subject) ? `"${decoded(m.subject)}"` : "(no subject)"}</dd>
        {m.listId && (
          <>
            <dt>List-Id</dt>
            <dd className="private">{m.listId}</dd>
          </>
        )}
      </dl>
      <div className="scan-card__actions">{props.children}</div>
    </article>
  );
}
