// The Subscriptions tab: automatic-unsubscribe settings, the kept
// subscriptions, a scan that sorts found subscriptions into keep and
// unsubscribe with a bulk run, and the unsubscribe history.
import { normalizeInlineText } from "../../shared/text/normalize";
import { UNSUBSCRIBE_HISTORY_LIMIT } from "./unsubscribeHistory";
import { unsubscribedRecord } from "../unsubscribedRecord";
import { useEffect, useMemo, useRef, useState, type ReactElement } from "react";
import type { Account } from "../../shared/types";
import type { SidebarActivityKind } from "../../shared/sidebarActivity";
import { ModalFrame, ToggleSwitch } from "../../shared/primitives";
import { readStoredChecked, readStoredText, removeStored, writeStoredJson, writeStoredText } from "../../shared/storage/localJson";
import type { ActivityItem } from "../../triage/pipeline/activity";
import type { CatalogRule, CustomRule, ListEntry, ProtectionEntry } from "../../triage/rules/rules";
import type { InterfaceSettings, ModelSettings } from "../../triage/settings/settings";
import type { Decision, DecisionInput } from "../../triage/decision/decideMessage";
import { trackProductEvent } from "../../analytics/productAnalytics";
import { pictures } from "../../shared/pictures";
import { isProtected, type ScannedMessage } from "../inboxScan/scannedMessage";
import { NO_SHORTFALL, useInboxScan } from "../inboxScan/useInboxScan";
import { displayNameOf, subscriptionName, type SubscriptionCandidate } from "../subscriptionIdentity/grouping";
import { unsubscribedEntry } from "../subscriptionIdentity/groupKey";
import { AccountPicker, ClassifyingPanel, FetchingPanel, ProgressDisplay, SubscriptionCard, UnreadableNotice, plural } from "../scanWidgets/ScanWidgets";
import { SUBSCRIPTIONS_SCAN_KEY, saveScanRecord, savedSubscriptionScanShape, subscriptionChoice, subscriptionsViewOf, type SavedSubscriptionScan } from "../inboxCleaner/savedScan";
import { planMessage, toCleanAction, type CleanerProtectionEntry } from "../inboxCleaner/engine";
import { keepsReadable } from "../../triage/pipeline/settledLedger";
import { journalsLoaded, journalUnread } from "../../shared/storage/journals";
import { coreSubscriptionCommands, type SubscriptionCommands } from "../inboxCleaner/commands";
import { bulkUnsubscribe } from "./bulkUnsubscribe";

// Said while a classified scan waits for the keeps the core could not read yet.
const KEEPS_UNREAD = "The messages you kept could not be read yet: the scan's results open once they are.";

export interface SubscriptionsScreenProps {
  accounts: Account[];
  modelSettings: ModelSettings;
  settings: InterfaceSettings;
  onSaveSettings: (next: InterfaceSettings) => void;
  rules: CatalogRule[];
  customRules: CustomRule[];
  allowlist: ListEntry[];
  blockedSenders: ListEntry[];
  contactsState?: { contacts: unknown[] };
  unsubscribeProtection: ProtectionEntry[];
  onSaveUnsubscribeProtection: (next: ProtectionEntry[]) => void;
  unsubscribedSenders: Set<string>;
  onSaveUnsubscribedSenders: (next: Iterable<string>) => void;
  unsubscribedHistory?: ActivityItem[];
  addActivityItems: (items: ActivityItem[]) => void;
  beginSidebarActivity?: (kind: SidebarActivityKind) => () => void;
  onScanRunningChange?: (running: boolean) => void;
  isActive?: boolean;
  commands?: SubscriptionCommands;
  decide?: (input: DecisionInput) => Promise<Decision>;
}

const TABS = ["settings", "keep", "scan", "unsubscribed"] as const;
type SubTab = (typeof TABS)[number];
const TAB_LABELS: Record<SubTab, string> = { settings: "Settings", keep: "Keep", scan: "Scan", unsubscribed: "Unsubscribed" };
const TAB_KEY = "tandrel:subscriptions:activeTab";
const RESTORE_KEY = "tandrel:subscriptions:restoreSavedScan";
const WINDOWS = [1, 7, 30, 60, 90] as const;
type ScanView = "start" | "scanning" | "review" | "saving" | "done" | "empty";

const readTab = (): SubTab => {
  const v = readStoredText(TAB_KEY);
  return (TABS as readonly string[]).includes(v ?? "") ? (v as SubTab) : "settings";
};

function readSavedScan(): SavedSubscriptionScan | null {
  return readStoredChecked<SavedSubscriptionScan | null>(SUBSCRIPTIONS_SCAN_KEY, savedSubscriptionScanShape, null);
}

const deliveryKindOf = (c: { deliveryKind?: string; listId?: string; isListSubscription?: boolean }) =>
  c.deliveryKind || (c.listId ? "list" : c.isListSubscription ? "group" : "direct");
const kindBadge = (k: string) => (k === "list" ? "Mailing List" : k === "group" ? "Group" : k === "direct" ? "Direct" : "Manual");

// A List-Id, a group address and a sender may read alike: each choice is
// kept under the candidate's kind as well.
const choiceKey = (c: SubscriptionCandidate) => (c.deliveryKind ? unsubscribedEntry(c.deliveryKind, c.email) : c.email);

export function matchesSubscriptionSearch(c: SubscriptionCandidate, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  return [c.email, c.name, c.sampleFrom, c.sampleTo, c.sampleSubject, c.domain].some((v) => (v ?? "").toLowerCase().includes(q));
}

export function SubscriptionsScreen(props: SubscriptionsScreenProps) {
  const { accounts, settings } = props;
  const commands = props.commands ?? coreSubscriptionCommands;
  const enabledAccounts = useMemo(() => accounts.filter((a) => a.enabled !== false), [accounts]);
  const accountEmails = useMemo(() => accounts.map((a) => a.email.toLowerCase()), [accounts]);
  const [tab, setTabState] = useState<SubTab>(readTab);
  const setTab = (t: SubTab) => {
    setTabState(t);
    writeStoredText(TAB_KEY, t);
  };

  const latest = useRef(props);
  latest.current = props;

  // Scan tab state.
  const [view, setView] = useState<ScanView>("start");
  const [days, setDays] = useState(1);
  const [resultDays, setResultDays] = useState(1);
  // Of the scan shown: a saved scan that is reviewed again says nothing.
  const [shortfall, setShortfall] = useState(NO_SHORTFALL);
  const [selected, setSelected] = useState<string[]>(() => enabledAccounts.map((a) => a.id));
  const [results, setResults] = useState<SubscriptionCandidate[]>([]);
  const [assignments, setAssignments] = useState<Map<string, "keep" | "unsubscribe">>(new Map());
  const [error, setError] = useState<string | null>(null);
  const [leftQuery, setLeftQuery] = useState("");
  const [rightQuery, setRightQuery] = useState("");
  const [bulk, setBulk] = useState<{ done: number; total: number; active: string[] }>({ done: 0, total: 0, active: [] });
  const [cancelling, setCancelling] = useState(false);
  const [doneCounts, setDoneCounts] = useState<{ unsubscribed: number; kept: number; failed: { key: string; error: string }[] }>({ unsubscribed: 0, kept: 0, failed: [] });
  const [saved, setSaved] = useState<SavedSubscriptionScan | null>(readSavedScan);
  const [keepQuery, setKeepQuery] = useState("");
  const [historyQuery, setHistoryQuery] = useState("");
  const [keepsUnread, setKeepsUnread] = useState(false);
  const [explained, setExplained] = useState<SubscriptionCandidate | null>(null);
  const keepSearchRef = useRef<HTMLInputElement>(null);
  const historySearchRef = useRef<HTMLInputElement>(null);
  const tabRef = useRef(tab);
  tabRef.current = tab;
  const bulkNumber = useRef(0);

  const enabledIds = enabledAccounts.map((a) => a.id).join("\n");
  useEffect(() => setSelected(enabledIds.split("\n").filter(Boolean)), [enabledIds]);

  const scan = useInboxScan({
    accounts,
    modelSettings: props.modelSettings,
    rules: props.rules,
    customRules: props.customRules,
    allowlist: props.allowlist,
    blockedSenders: props.blockedSenders,
    syncedContacts: props.contactsState?.contacts ?? [],
    unsubscribeProtection: props.unsubscribeProtection,
    // The domain block-list check is not part of this scan.
    settings: { ...settings, spamhausEnabled: false },
    decide: props.decide,
  });
  const scanning = view === "scanning";
  const onScanRunningChange = props.onScanRunningChange;
  useEffect(() => onScanRunningChange?.(scanning || view === "saving"), [scanning, view, onScanRunningChange]);

  const showSaved = (s: SavedSubscriptionScan) => {
    setResults(s.scanResults);
    // A review saved before choices were kept by kind holds a group's or a
    // list's choice under its bare address.
    const saved = new Map(s.assignments);
    setAssignments(new Map(s.scanResults.flatMap((c) => {
      const choice = saved.get(choiceKey(c)) ?? saved.get(c.email);
      return choice ? [[choiceKey(c), choice] as const] : [];
    })));
    setResultDays(s.scanDays);
    setShortfall(NO_SHORTFALL);
    setLeftQuery("");
    setRightQuery("");
    setView("review");
  };

  // Reopening on the Scan tab goes back to a review left open.
  const restoredOnce = useRef(false);
  useEffect(() => {
    if (!props.isActive || tab !== "scan" || restoredOnce.current || view !== "start") return;
    restoredOnce.current = true;
    const s = readSavedScan();
    if (s && s.scanResults.length > 0 && readStoredText(RESTORE_KEY) === "true") showSaved(s);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.isActive, tab]);

  const resetScanTab = () => {
    setView("start");
    setResults([]);
    setAssignments(new Map());
    setError(null);
    setSaved(readSavedScan());
  };

  // A scan's result is dropped once a newer scan began or it was cancelled.
  const scanNumber = useRef(0);
  const startScan = () => {
    const mine = ++scanNumber.current;
    setResultDays(days);
    setResults([]);
    setAssignments(new Map());
    setError(null);
    setView("scanning");
    const end = props.beginSidebarActivity?.("scanning_subscriptions");
    void scan.run(days, {
      accountIds: selected,
      onError: (e) => {
        end?.();
        setError(e);
        setView("start");
      },
      onComplete: async (entries, window, left) => {
        // Each message is planned as the Inbox Cleaner plans it, what the
        // user kept as it is with nothing to do.
        try {
          // Said while it waits: classified, the scan opens only once the keeps are read.
          if (journalsLoaded() && journalUnread("settled")) setKeepsUnread(true);
          await keepsReadable();
        } finally {
          setKeepsUnread(false);
          end?.();
        }
        if (scanNumber.current !== mine) return;
        setShortfall(left);
        const p = latest.current;
        const ctx = {
          accountEmails,
          protection: p.unsubscribeProtection,
          unsubscribedSenders: p.unsubscribedSenders,
          markAsReadNoMatterWhat: p.settings.markAsReadNoMatterWhat,
          accountAutoUnsubscribe: () => true,
        };
        const scanned: ScannedMessage[] = entries.flatMap((entry) => (entry ? [planMessage(entry.msg, entry.decision, ctx).record] : []));
        const found = subscriptionsViewOf(scanned, accountEmails, p.unsubscribeProtection, p.unsubscribedSenders);
        const scannedAt = new Date().toISOString();
        const assigned = new Map(found.map((c) => [choiceKey(c), subscriptionChoice(c)]));
        if (found.length > 0) {
          writeStoredJson(SUBSCRIPTIONS_SCAN_KEY, { scanResults: found, assignments: [...assigned], scanDays: window, scannedAt } satisfies SavedSubscriptionScan);
          writeStoredText(RESTORE_KEY, "true");
        } else {
          removeStored(SUBSCRIPTIONS_SCAN_KEY);
          removeStored(RESTORE_KEY);
        }
        if (scanned.length > 0) {
          void saveScanRecord({ actions: scanned.flatMap((r) => toCleanAction(r) ?? []), scannedMessages: scanned, days: window, scannedAt });
        }
        setResults(found);
        setAssignments(assigned);
        setView(found.length > 0 ? "review" : "empty");
      },
    });
  };

  const cancelScan = () => {
    scanNumber.current += 1;
    scan.cancel();
    resetScanTab();
  };

  const keptList = results.filter((c) => assignments.get(choiceKey(c)) === "keep");
  const unsubList = results.filter((c) => assignments.get(choiceKey(c)) !== "keep");
  const assign = (list: SubscriptionCandidate[], to: "keep" | "unsubscribe") =>
    setAssignments((a) => {
      const next = new Map(a);
      for (const c of list) next.set(choiceKey(c), to);
      return next;
    });

  const apply = async () => {
    if (view === "saving") return;
    const mine = ++bulkNumber.current;
    setCancelling(false);
    setView("saving");
    const p = latest.current;
    const additions: CleanerProtectionEntry[] = keptList
      .filter((c) => !isProtected(c.email, p.unsubscribeProtection) && !(c.domain && isProtected(c.domain, p.unsubscribeProtection)))
      .map((c) => {
        const sender = /<([^>]+)>/.exec(c.sampleFrom)?.[1]?.toLowerCase();
        const name = c.name !== c.email ? c.name : displayNameOf(c.sampleFrom) || c.name || c.email;
        const entry: CleanerProtectionEntry = {
          id: `protect_${Date.now()}_${Math.random().toString(36).slice(2, 10)}`,
          key: c.email,
          name,
          deliveryKind: deliveryKindOf(c),
        };
        if (sender) entry.senderEmail = sender;
        if (c.sampleSubject) entry.sampleSubject = c.sampleSubject;
        if (c.listId) entry.listId = c.listId;
        return entry;
      });
    if (additions.length > 0) p.onSaveUnsubscribeProtection([...p.unsubscribeProtection, ...additions]);
    if (unsubList.length === 0) {
      trackProductEvent("subscription_actioned", { kept_count: keptList.length, unsubscribe_count: 0 });
      removeStored(SUBSCRIPTIONS_SCAN_KEY);
      removeStored(RESTORE_KEY);
      setDoneCounts({ unsubscribed: 0, kept: keptList.length, failed: [] });
      setView("done");
      return;
    }
    const end = p.beginSidebarActivity?.("unsubscribing");
    const total = unsubList.length;
    setBulk({ done: 0, total, active: [] });
    const live = () => bulkNumber.current === mine;
    // Kept as each subscription ends, not after the whole run.
    const saved = new Set([...latest.current.unsubscribedSenders, ...unsubscribedRecord()]);
    const outcome = await bulkUnsubscribe(unsubList, {
      commands,
      modelSettings: p.modelSettings,
      isLive: live,
      onStart: (key) => setBulk((b) => ({ ...b, active: [...b.active, key] })),
      onEnd: (key, done) => setBulk((b) => ({ ...b, done, active: b.active.filter((k) => k !== key) })),
      onOutcome: (items, entries) => {
        const q = latest.current;
        if (entries.length > 0) {
          // Read afresh: live decisions may have added to the record meanwhile.
          for (const e of [...q.unsubscribedSenders, ...unsubscribedRecord(), ...entries]) saved.add(e.toLowerCase());
          q.onSaveUnsubscribedSenders([...saved]);
        }
        if (items.length > 0) q.addActivityItems(items);
      },
    });
    end?.();
    if (live()) {
      trackProductEvent("subscription_actioned", { kept_count: keptList.length, unsubscribe_count: total });
      removeStored(SUBSCRIPTIONS_SCAN_KEY);
      removeStored(RESTORE_KEY);
      setDoneCounts({ unsubscribed: outcome.succeeded, kept: keptList.length, failed: outcome.failed });
      setView("done");
    } else {
      setCancelling(false);
      resetScanTab();
    }
  };

  const cancelBulk = () => {
    void commands.cancelUnsubscribeSubscription().catch(() => {});
    bulkNumber.current += 1;
    setCancelling(true);
  };

  // Keyboard: Ctrl/Cmd+1..4 picks a sub-tab, Ctrl/Cmd+Shift+] / [ steps.
  useEffect(() => {
    if (!props.isActive) return;
    const onKey = (e: KeyboardEvent) => {
      const target = e.target as HTMLElement | null;
      const inField = !!target && /^(INPUT|TEXTAREA|SELECT)$/.test(target.tagName);
      if (!e.ctrlKey && !e.metaKey && !e.altKey && e.key.length === 1 && !inField) {
        const field = tabRef.current === "keep" ? keepSearchRef.current : tabRef.current === "unsubscribed" ? historySearchRef.current : null;
        if (field) {
          e.preventDefault();
          (tabRef.current === "keep" ? setKeepQuery : setHistoryQuery)((q) => q + e.key);
          field.focus();
        }
        return;
      }
      if (!(e.ctrlKey || e.metaKey) || e.altKey) return;
      const n = Number(e.key);
      if (!e.shiftKey && n >= 1 && n <= 4) {
        e.preventDefault();
        setTab(TABS[n - 1]);
      } else if (e.shiftKey && (e.key === "]" || e.key === "[" || e.key === "}" || e.key === "{")) {
        e.preventDefault();
        const step = e.key === "]" || e.key === "}" ? 1 : -1;
        setTabState((t) => {
          const next = TABS[(TABS.indexOf(t) + step + TABS.length) % TABS.length];
          writeStoredText(TAB_KEY, next);
          return next;
        });
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [props.isActive]);

  const anyAuto = settings.autoUnsubscribeByDefault || accounts.some((a) => a.autoUnsubscribeEnabled === true);
  const saveSetting = (patch: Partial<InterfaceSettings>) => latest.current.onSaveSettings({ ...latest.current.settings, ...patch });
  const labelAllowed = accounts.length === 0 || accounts.some((a) => a.provider !== "icloud");
  const postChoices: [string | null, string][] = [
    [null, "None"],
    ["archive", "Archive"],
    ["trash", "Trash"],
    ["move_to_folder", "Move"],
    ["quarantine", "Quarantine"],
    ...(labelAllowed ? ([["label", "Label"]] as [string, string][]) : []),
  ];

  const settingsTab = (
    <div className="subscriptions__settings">
      <div className="card">
        <h3 className="card__title">Auto-unsubscribe from mailing lists</h3>
        <p>When Tandrel detects an unsubscribe link, it will try to open it and complete the unsubscribe flow automatically.</p>
        <ToggleSwitch
          enabled={settings.autoUnsubscribeByDefault}
          saving={false}
          label="Auto-unsubscribe from mailing lists"
          onToggle={() => saveSetting({ autoUnsubscribeByDefault: !settings.autoUnsubscribeByDefault })}
          onText="On"
          offText="Off"
        />
      </div>
      <div className="card">
        <h3 className="card__title">After unsubscribe</h3>
        <p>Action to apply to the email after a successful unsubscribe. Set to None to leave the email as-is.</p>
        <div className="chip-row">
          {postChoices.map(([value, label]) => (
            <button
              key={label}
              type="button"
              className={`chip${settings.postUnsubscribeAction === value ? " chip--selected" : ""}`}
              aria-pressed={settings.postUnsubscribeAction === value}
              onClick={() => saveSetting({ postUnsubscribeAction: value, postUnsubscribeFolder: undefined })}
            >
              {label}
            </button>
          ))}
        </div>
        {(settings.postUnsubscribeAction === "move_to_folder" || settings.postUnsubscribeAction === "label") && (
          <input
            className="text-input"
            autoFocus
            placeholder={settings.postUnsubscribeAction === "label" ? "Label/Category name..." : "Folder name..."}
            value={settings.postUnsubscribeFolder ?? ""}
            onChange={(e) => saveSetting({ postUnsubscribeFolder: e.target.value })}
          />
        )}
      </div>
      <div className="card">
        <h3 className="card__title">If an unsubscribe attempt fails</h3>
        <p>
          Tandrel only attempts auto-unsubscribe when a matched rule cleared its confidence threshold. If the attempt itself still fails (the link couldn't be
          selected, or the browser flow failed), this controls what happens to the email. Defaults to leaving it in place. The built-in Newsletter and Marketing
          rules are disabled by default, so auto-unsubscribe for those categories needs the rule enabled in the Rules tab first.
        </p>
        <div className="chip-row">
          {(
            [
              ["leave", "Leave it"],
              ["trash", "Trash it"],
            ] as const
          ).map(([value, label]) => (
            <button
              key={value}
              type="button"
              className={`chip${settings.unsubscribeFailureAction === value ? " chip--selected" : ""}`}
              aria-pressed={settings.unsubscribeFailureAction === value}
              onClick={() => saveSetting({ unsubscribeFailureAction: value })}
            >
              {label}
            </button>
          ))}
        </div>
      </div>
      {accounts.length > 0 && (
        <div className="card">
          <h3 className="card__title">Per-account overrides</h3>
          <p>Override the global setting for individual accounts.</p>
          {accounts.map((a) => {
            const overridden = typeof a.autoUnsubscribeEnabled === "boolean";
            const effective = overridden ? a.autoUnsubscribeEnabled! : settings.autoUnsubscribeByDefault;
            return (
              <div key={a.id} className="subscriptions__entry">
                <span className="private">{a.email}</span>
                <span className="muted">{overridden ? "Overriding global setting" : "Using global default"}</span>
                <ToggleSwitch
                  enabled={effective}
                  saving={false}
                  className={overridden ? undefined : "toggle-switch--dim"}
                  label={`Auto-unsubscribe for ${a.email}`}
                  onToggle={() => void commands.updateAccountPreferences(a.id, !effective).catch(() => {})}
                  onText="On"
                  offText="Off"
                />
                {overridden && (
                  <button type="button" className="button button--ghost button--small" onClick={() => void commands.updateAccountPreferences(a.id, null).catch(() => {})}>
                    Use global
                  </button>
                )}
              </div>
            );
          })}
        </div>
      )}
    </div>
  );

  const protection = props.unsubscribeProtection as CleanerProtectionEntry[];
  const keepShown = protection.filter((e) => {
    const q = keepQuery.trim().toLowerCase();
    return !q || e.name.toLowerCase().includes(q) || e.key.toLowerCase().includes(q);
  });
  const keepTab = (
    <div className="subscriptions__keep">
      <label className="field">
        <span>
          Search subscriptions <span className="muted">{`${keepShown.length} of ${protection.length} shown`}</span>
        </span>
        <input ref={keepSearchRef} className="text-input" placeholder="Search subscriptions…" value={keepQuery} onChange={(e) => setKeepQuery(e.target.value)} onKeyDown={(e) => e.key === "Escape" && setKeepQuery("")} />
      </label>
      {keepQuery && (
        <button type="button" className="button button--ghost button--small" onClick={() => setKeepQuery("")}>
          Clear all filters
        </button>
      )}
      {protection.length === 0 ? (
        <p className="muted">No subscriptions marked to keep yet. Use Scan to find subscriptions and mark them Keep.</p>
      ) : keepShown.length === 0 ? (
        <p className="muted">{`No matches for "${keepQuery}"`}</p>
      ) : (
        keepShown.map((e) => (
          <div key={e.id} className="subscriptions__entry">
            <span className="badge">{kindBadge(e.deliveryKind)}</span>
            <strong className="private">{e.name}</strong>
            {e.key !== e.name && <span className="private muted">{e.key}</span>}
            {e.sampleSubject && <span>{`“${e.sampleSubject}”`}</span>}
            <button
              type="button"
              className="button button--ghost button--small"
              title="Remove"
              aria-label="Remove"
              onClick={() => latest.current.onSaveUnsubscribeProtection(latest.current.unsubscribeProtection.filter((x) => x.id !== e.id))}
            >
              ✕
            </button>
          </div>
        ))
      )}
    </div>
  );

  const history = [...(props.unsubscribedHistory ?? [])].sort((a, b) => new Date(b.timestamp).getTime() - new Date(a.timestamp).getTime());
  const historyShown = history.filter((h) => {
    const q = historyQuery.trim().toLowerCase();
    return !q || [h.from, h.subject, h.accountId].some((v) => String(v ?? "").toLowerCase().includes(q));
  });
  const unsubscribedTab = (
    <div className="subscriptions__history">
      <h3>
        Unsubscribe History <span className="badge">{history.length}</span>
      </h3>
      {history.length > 0 && (
        <label className="field">
          <span>Search history</span>
          <input ref={historySearchRef} className="text-input" placeholder="Search by sender, subject, or account…" value={historyQuery} onChange={(e) => setHistoryQuery(e.target.value)} />
        </label>
      )}
      {history.length === 0 && <p className="muted">No unsubscribes recorded yet.</p>}
      {history.length >= UNSUBSCRIBE_HISTORY_LIMIT && <p className="muted">{`Only the latest ${UNSUBSCRIBE_HISTORY_LIMIT.toLocaleString("en-US")} unsubscribes are kept.`}</p>}
      {historyShown.map((h) => (
        <div key={h.id} className="subscriptions__entry">
          <span className="badge">Unsubscribed</span>
          <span>{new Date(h.timestamp).toLocaleDateString()}</span>
          <span className="private">{normalizeInlineText(String(h.from ?? ""))}</span>
          <span className="private">{normalizeInlineText(String(h.to ?? ""))}</span>
          <span>{normalizeInlineText(String(h.subject ?? "")) ? `"${normalizeInlineText(String(h.subject))}"` : "(no subject)"}</span>
        </div>
      ))}
    </div>
  );

  const column = (title: string, list: SubscriptionCandidate[], query: string, setQuery: (q: string) => void, toKeep: boolean) => {
    const shown = list.filter((c) => matchesSubscriptionSearch(c, query));
    const moveAll = toKeep ? (query ? `Keep ${shown.length} →` : "Keep all →") : query ? `← Unsubscribe ${shown.length}` : "← Unsubscribe all";
    return (
      <section className="subscriptions__column" aria-label={title}>
        <h2>
          {title} <span className="badge">{list.length}</span>
        </h2>
        <input className="text-input" placeholder="Search…" value={query} onChange={(e) => setQuery(e.target.value)} />
        <button type="button" className="button button--ghost button--small" disabled={shown.length === 0} onClick={() => assign(shown, toKeep ? "keep" : "unsubscribe")}>
          {moveAll}
        </button>
        {list.length === 0 && <p className="muted">{toKeep ? "Nothing to auto-unsubscribe" : "None yet. Move items here to protect."}</p>}
        {shown.map((c) => (
          <SubscriptionCard
            key={choiceKey(c)}
            candidate={c}
            compact
            onExplain={toKeep ? () => setExplained(c) : undefined}
            action={
              <button type="button" className="button button--small" onClick={() => assign([c], toKeep ? "keep" : "unsubscribe")}>
                {toKeep ? "Keep →" : "← Unkeep"}
              </button>
            }
          />
        ))}
      </section>
    );
  };

  let scanTab: ReactElement;
  if (view === "scanning") {
    const st = scan.state;
    const single = enabledAccounts.filter((a) => selected.includes(a.id));
    scanTab =
      st.phase !== "classifying" ? (
        <div>
          <ProgressDisplay
            title={single.length === 1 ? `Fetching messages from ${single[0].email}` : "Fetching messages from your enabled inboxes"}
            description="Tandrel is gathering messages before it classifies anything."
            fraction={st.fetchProgress}
            caption={st.fetchProgress !== null ? "Gathering messages…" : "Connecting…"}
          />
          <FetchingPanel rows={st.accountStatuses} />
          <button type="button" className="button button--secondary" onClick={cancelScan}>
            Cancel scan
          </button>
        </div>
      ) : (
        <div>
          <ProgressDisplay
            title={`Classifying ${st.classifyProgress.total} messages`}
            description="Tandrel is reading each message to work out what it is."
            done={st.classifyProgress.done}
            total={st.classifyProgress.total}
            caption={`${plural(st.classifyProgress.total - st.classifyProgress.done, "message")} left`}
          />
          <ClassifyingPanel rows={st.classifyingMessages} queued={st.classifyingQueued} />
          {keepsUnread && (
            <p className="muted" role="status">
              {KEEPS_UNREAD}
            </p>
          )}
          <button type="button" className="button button--secondary" onClick={cancelScan}>
            Cancel scan
          </button>
        </div>
      );
  } else if (view === "review") {
    const n = unsubList.length;
    const k = keptList.length;
    scanTab = (
      <div>
        <p>{`${plural(results.length, "subscription")} found. Sort them into Keep or Auto-unsubscribe:`}</p>
        <UnreadableNotice shortfall={shortfall} days={resultDays} />
        <div className="subscriptions__columns">
          {column("Auto-unsubscribe", unsubList, leftQuery, setLeftQuery, true)}
          {column("Keep", keptList, rightQuery, setRightQuery, false)}
        </div>
        <footer className="subscriptions__footer">
          <button type="button" className="button button--primary" onClick={() => void apply()}>
            {n > 0 ? `Unsubscribe From ${n} ${n === 1 ? "List" : "Lists"}${k > 0 ? ` · Keep ${k}` : ""}` : `Keep ${k} ${k === 1 ? "Selection" : "Selections"}`}
          </button>
          <button type="button" className="button button--secondary" onClick={resetScanTab}>
            Scan Again
          </button>
        </footer>
      </div>
    );
  } else if (view === "saving") {
    const left = bulk.total - bulk.done;
    const activeName = (key: string) => {
      const c = unsubList.find((u) => u.email === key);
      return c ? subscriptionName(c).name : key;
    };
    scanTab = (
      <div>
        <ProgressDisplay
          title="Unsubscribing"
          description="Tandrel is following unsubscribe links. A sender's own mail is then cleaned up across your connected inboxes; mail of a list or sent to a group stays where it is."
          done={bulk.done}
          total={bulk.total}
          caption={cancelling ? "Cancelling…" : left > 0 ? `${plural(left, "sender")} left` : "Finishing up…"}
        />
        <section className="scan-panel">
          <h3 className="scan-panel__title">{`Currently unsubscribing (${bulk.active.length})`}</h3>
          {bulk.active.length === 0 ? (
            <p className="muted">Waiting for the next subscription.</p>
          ) : (
            <ul className="scan-panel__rows">
              {bulk.active.slice(0, 4).map((key) => (
                <li key={key} className="scan-panel__row">
                  <span className="private">{activeName(key)}</span> <span className="scan-panel__status">{cancelling ? "Cancelling…" : "Unsubscribing"}</span>
                </li>
              ))}
            </ul>
          )}
        </section>
        <button type="button" className="button button--secondary" disabled={cancelling} onClick={cancelBulk}>
          {cancelling ? "Cancelling…" : "Cancel"}
        </button>
      </div>
    );
  } else if (view === "done") {
    // A run whose every unsubscribe failed is not shown as a success.
    const noneWorked = doneCounts.unsubscribed === 0 && doneCounts.failed.length > 0;
    scanTab = (
      <div className="card">
        <h2>{noneWorked ? "No sender unsubscribed" : "✓ Done"}</h2>
        {doneCounts.unsubscribed > 0 && <p>{`${plural(doneCounts.unsubscribed, "sender")} unsubscribed`}</p>}
        {doneCounts.kept > 0 && <p>{`${plural(doneCounts.kept, "subscription")} kept`}</p>}
        {doneCounts.failed.length > 0 && (
          <div role="alert">
            <p className="error-text">{`${plural(doneCounts.failed.length, "unsubscribe")} failed:`}</p>
            <ul>
              {doneCounts.failed.map((f) => (
                <li key={f.key}>
                  <span className="private">{f.key}</span>: {f.error}
                </li>
              ))}
            </ul>
          </div>
        )}
        <button type="button" className="button button--primary" onClick={resetScanTab}>
          Scan again
        </button>
        {!noneWorked && <img className="done-stamp" src={pictures.stamp} alt="" />}
      </div>
    );
  } else if (view === "empty") {
    scanTab = (
      <div className="card">
        <h2>No subscriptions found</h2>
        <p>
          {/* An inbox is clean only when all of it was read. */}
          {(shortfall.capped ?? []).length > 0 || shortfall.unreadable > 0 || shortfall.unreadAccounts.length > 0
            ? "None in the messages that were read:"
            : `Your inbox is already clean for the past ${resultDays} day${resultDays === 1 ? "" : "s"}.`}
        </p>
        <UnreadableNotice shortfall={shortfall} days={resultDays} />
        <button type="button" className="button button--primary" onClick={resetScanTab}>
          Scan again
        </button>
        <img className="done-stamp" src={pictures.stamp} alt="" />
      </div>
    );
  } else {
    const startLabel = enabledAccounts.length === 0 ? "No enabled accounts" : selected.length === 0 ? "Select at least one inbox" : "Start Scanning";
    scanTab = (
      <div>
        <h2>Scan for Subscriptions</h2>
        <p>{`Finds mailing list senders from the past ${plural(days, "day")}${enabledAccounts.length > 1 ? " across the inboxes you choose." : "."}`}</p>
        <div className="field-title">Scan window</div>
        <div className="chip-row" role="group" aria-label="Scan window">
          {WINDOWS.map((d) => (
            <button key={d} type="button" className={`chip${d === days ? " chip--selected" : ""}`} aria-pressed={d === days} onClick={() => setDays(d)}>
              {d === 1 ? "1 day" : `${d} days`}
            </button>
          ))}
        </div>
        {enabledAccounts.length > 1 && <AccountPicker label="Inboxes to scan" accounts={enabledAccounts} selected={selected} onChange={setSelected} />}
        {error && (
          <p className="error-text" role="alert">
            {error}
          </p>
        )}
        <button type="button" className="button button--primary" disabled={startLabel !== "Start Scanning"} onClick={startScan}>
          {startLabel}
        </button>
        {saved && saved.scanResults.length > 0 && (
          <div className="card inbox-cleaner__last-scan">
            <h3 className="card__title">Last scan</h3>
            <p>Review the most recent subscription scan before applying changes.</p>
            <p>{`${plural(saved.scanResults.length, "subscription")} found · ${plural(saved.scanDays, "day")} · ${new Date(saved.scannedAt).toLocaleString(undefined, {
              month: "short",
              day: "numeric",
              hour: "numeric",
              minute: "2-digit",
            })}`}</p>
            <button
              type="button"
              className="button button--ghost"
              onClick={() => {
                removeStored(SUBSCRIPTIONS_SCAN_KEY);
                removeStored(RESTORE_KEY);
                setSaved(null);
              }}
            >
              Dismiss
            </button>
            <button
              type="button"
              className="button button--secondary"
              onClick={() => {
                writeStoredText(RESTORE_KEY, "true");
                showSaved(saved);
              }}
            >
              Review Last Scan
            </button>
          </div>
        )}
      </div>
    );
  }

  return (
    <section className="screen subscriptions" aria-label="Subscriptions">
      <header className="screen-header">
        <h1 className="screen__title">Subscriptions</h1>
        <p>Manage auto-unsubscribe behavior and scan for mailing lists across your accounts.</p>
      </header>
      <nav className="subscriptions__tabs" role="tablist">
        {TABS.map((t) => (
          <button key={t} type="button" role="tab" aria-selected={tab === t} className={`chip${tab === t ? " chip--selected" : ""}`} onClick={() => setTab(t)}>
            {TAB_LABELS[t]}
            {t === "settings" && anyAuto && <span aria-label="Automatic unsubscribe is on"> ⚡</span>}
          </button>
        ))}
      </nav>
      {tab === "settings" ? settingsTab : tab === "keep" ? keepTab : tab === "scan" ? scanTab : unsubscribedTab}
      {explained && <CandidateExplanation candidate={explained} days={resultDays} onClose={() => setExplained(null)} />}
    </section>
  );
}

const KIND_TEXT: Record<string, string> = {
  list: "This is a mailing list. The List-Id header identifies it as list mail.",
  group: "This is shared-recipient or group mail. It is not treated as a List-Id-backed mailing list.",
  direct: "This sender has sent multiple emails that look like a subscription or recurring sender.",
};

function CandidateExplanation({ candidate: c, days, onClose }: { candidate: SubscriptionCandidate; days: number; onClose: () => void }) {
  const links = c.unsubscribeLinks.length;
  const { name, address } = subscriptionName(c);
  return (
    <ModalFrame
      title={
        <span>
          <span className="private">{name}</span>
          {address !== null && address !== name && <span className="private muted"> {address}</span>}
        </span>
      }
      onClose={onClose}
    >
      <p>{KIND_TEXT[deliveryKindOf(c)] ?? KIND_TEXT.direct}</p>
      <dl className="scan-card__fields">
        <dt>{`Emails in past ${plural(days, "day")}`}</dt>
        <dd>{c.count}</dd>
        <dt>Sample subject</dt>
        <dd>{c.sampleSubject || "(no subject)"}</dd>
        <dt>Unsubscribe links found</dt>
        <dd>{links}</dd>
      </dl>
      <p>
        {links > 0
          ? `An unsubscribe link was detected in ${c.count === 1 ? "one of their emails" : `${c.count} of their emails`}, which is a strong signal that this is a commercial mailing list.`
          : "No unsubscribe link was found, but the volume and pattern of emails match a mailing list."}
      </p>
    </ModalFrame>
  );
}
