// The frame: owns what more than one screen shares (settings, rules, lists,
// accounts, contacts), follows the core's events, runs the timers that no
// screen owns, and draws the sidebar and banners around the screens.
import { onUnsubscribedRecordChange, saveUnsubscribedRecord } from "../unsubscribe/unsubscribedRecord";
import {
  lazy,
  Suspense,
  useCallback,
  useEffect,
  useMemo,
  useRef,
  useState,
  useSyncExternalStore,
  type ReactNode,
} from "react";
import { type Unlisten } from "../shared/channel";
import { callCore, listenCore } from "../shared/core";
import { logCommandFailure } from "../shared/commandErrors";
import { accountMode, isLearningAccount } from "../shared/primitives";
import { createSidebarActivity, statusPillText, type SidebarActivityKind } from "../shared/sidebarActivity";
import { setStoredValueReporter, writeStoredJson, writeStoredText } from "../shared/storage/localJson";
import {
  emptyContactsState,
  type Account,
  type AccountAliases,
  type AccountStatusEvent,
  type ContactsState,
  type UpdateOffer,
} from "../shared/types";
import {
  recordDiagnostic,
  isDiagnosticsEnabled,
  setDiagnosticsEnabled,
  subscribeDiagnosticsEnabled,
  type DiagnosticInput,
} from "../diagnostics/store";
import {
  PRODUCT_ANALYTICS_CHOICE_EVENT,
  noteFilteringEnabled,
  trackProductEvent,
} from "../analytics/productAnalytics";
import { onUnsubscribeHistoryChange, recordUnsubscribes } from "../unsubscribe/subscriptions/unsubscribeHistory";
import { modelDisplayName, type InterfaceSettings, type ModelSettings } from "../triage/settings/settings";
import {
  applyRuleOverrides,
  computeStack,
  type CatalogRule,
  type CustomRule,
  type ListEntry,
  type ProtectionEntry,
  type RuleOverrides,
  withoutProtectionKey,
} from "../triage/rules/rules";
import { useDecisionPipeline } from "../triage/pipeline/useDecisionPipeline";
import type { ActivityItem } from "../triage/pipeline/activity";
import type { GoLiveForecast } from "../triage/pipeline/pipeline";
import {
  applyConstraints,
  applyTitles,
  CONSTRAINT_DEBOUNCE_MS,
  deriveConstraints,
  generateTitles,
  takeRulesNeedingConstraints,
  takeRulesNeedingTitles,
} from "../triage/customRules/upkeep";
import { ModelProviderBanner, providerStatusText } from "../triage/providerBanner/ModelProviderBanner";
import { getProviderError, subscribeProviderError } from "../triage/modelClient/providerErrors";
import { useBriefingScheduler } from "../briefings/scheduler/useBriefingScheduler";
import { listBriefingSchedules } from "../briefings/commands";
import { dismissBriefingsBadge, isBriefingsBadgeShown } from "../briefings/newBadge";
import { UpdateBar } from "../updater/UpdateBar";
import { KeyStoreBanner } from "../accounts/keyStoreBanner/KeyStoreBanner";
import { PostOnboardingPrompt } from "../accounts/goLivePrompt/PostOnboardingPrompt";
import { keys, loadInitialFrameState } from "./frameStorage";
import { migrateAndLoadModelKey, saveModelSettings as saveModelSettingsTo } from "../triage/modelScreen/modelKey";
import {
  accountAddedDiagnostic,
  actionDiagnostic,
  catchupDiagnostic,
  CatchupKinds,
  contactsAccountDiagnostic,
  contactsProgressReducer,
  contactsStartedDiagnostic,
  pollDiagnostic,
  resumedDiagnostic,
  statusDiagnostic,
  skippedDiagnostic,
  sweepDiagnostic,
  type ContactsProgressState,
} from "./frameEvents";
import { cycleTab, tabDef, visibleTabs, type TabId } from "./tabs";
import { Sidebar, type Badge, type SidebarProps } from "./Sidebar";
import { LearningModeBanner } from "./LearningModeBanner";
import { GoLiveConfirm } from "./GoLiveConfirm";
import { useUnreadSweep } from "./hooks/useUnreadSweep";
import { useNetworkHook } from "./hooks/useNetworkHook";
import { useTabCycling } from "./hooks/useTabCycling";
import { useWindowSize } from "./hooks/useWindowSize";
import { startupRead } from "./startupReads";
import { ProductAnalyticsSwitch } from "../analytics/ProductAnalyticsSwitch";
import { StoredFileNotices } from "../shared/storedFiles/StoredFileNotices";
import { listenForStoredFileProblems, storedFileDiagnosticTitle } from "../shared/storedFiles/problems";

// Each screen is its own chunk, loaded when first shown, so that the frame
// reaches its first command sooner and a hidden window holds less.
const ModelScreen = lazy(() => import("../triage/modelScreen/ModelScreen").then((m) => ({ default: m.ModelScreen })));
const RulesScreen = lazy(() => import("../triage/rulesScreen/RulesScreen").then((m) => ({ default: m.RulesScreen })));
const BriefingsScreen = lazy(() => import("../briefings/screen/BriefingsScreen").then((m) => ({ default: m.BriefingsScreen })));
const AccountsScreen = lazy(() => import("../accounts/screen/AccountsScreen").then((m) => ({ default: m.AccountsScreen })));
const ContactsScreen = lazy(() => import("../contacts/screen/ContactsScreen").then((m) => ({ default: m.ContactsScreen })));
const SubscriptionsScreen = lazy(() => import("../unsubscribe/subscriptions/SubscriptionsScreen").then((m) => ({ default: m.SubscriptionsScreen })));
const InboxCleanerScreen = lazy(() => import("../unsubscribe/inboxCleaner/InboxCleanerScreen").then((m) => ({ default: m.InboxCleanerScreen })));
const DropzoneScreen = lazy(() => import("../dropzone/DropzoneScreen").then((m) => ({ default: m.DropzoneScreen })));
const ActivityScreen = lazy(() => import("../activity/ActivityScreen").then((m) => ({ default: m.ActivityScreen })));
const AnalyticsScreen = lazy(() => import("../analyticsScreen/AnalyticsScreen").then((m) => ({ default: m.AnalyticsScreen })));
const DiagnosticsScreen = lazy(() => import("../diagnostics/DiagnosticsScreen").then((m) => ({ default: m.DiagnosticsScreen })));
// The footer's backup controls (and their key sealing) come in their own
// chunk: the frame's first drawing costs less without them.
const SettingsBackupFooter = lazy(() => import("../settingsBackup/SettingsBackupFooter").then((m) => ({ default: m.SettingsBackupFooter })));
// The wizard, with its calibration, is drawn only until onboarding ends.
const OnboardingWizard = lazy(() => import("../accounts/onboarding/OnboardingWizard").then((m) => ({ default: m.OnboardingWizard })));
const HelpScreen = lazy(() => import("../help/HelpScreen").then((m) => ({ default: m.HelpScreen })));

export { pictures } from "../shared/pictures";

declare global {
  interface Window {
    __tandrel_app_launch_logged__?: boolean;
  }
}

const UNLOCK_CLICKS = 6;
const ACCOUNTS_RETRY_FIRST_MS = 1_000;
const ACCOUNTS_RETRY_MAX_MS = 30_000;
const UNLOCK_GAP_MS = 2000;

type Payload = Record<string, unknown>;

const sidebarActivity = createSidebarActivity();
export const beginSidebarActivity = (kind: SidebarActivityKind) => sidebarActivity.begin(kind);

// The status pill follows running work on its own: while mail comes in it
// changes several times per message, which must not redraw the whole frame.
// A model problem replaces "Watching": mail still arrives, but nothing is
// classified, and a local model that does not answer is no reason to look
// fully private and well.
function StatusSidebar(props: Omit<SidebarProps, "pillText" | "busy" | "stalled">) {
  const running = useSyncExternalStore(sidebarActivity.subscribe, sidebarActivity.snapshot);
  const problem = useSyncExternalStore(subscribeProviderError, getProviderError);
  const stalled = running.size === 0 && problem !== null;
  return (
    <Sidebar
      {...props}
      pillText={stalled ? providerStatusText(problem) : statusPillText(running)}
      busy={running.size > 0}
      stalled={stalled}
      fullyPrivate={props.fullyPrivate && problem === null}
    />
  );
}

// A stored value in a bad shape is dropped where it is read; the user finds
// what was dropped on the Diagnostics tab.
setStoredValueReporter((key, problem) => {
  console.warn(`Stored ${key} was not used: ${problem}`);
  recordDiagnostic({ kind: "other", status: "warning", title: "Stored setting dropped", detail: `${key}: ${problem}` });
});

export function App() {
  const [initial] = useState(loadInitialFrameState);

  // Shared data and its storage.
  const [modelSettings, setModelSettings] = useState<ModelSettings>(initial.modelSettings);
  const [settings, setSettings] = useState<InterfaceSettings>(initial.settings);
  const [baseRules, setBaseRules] = useState<CatalogRule[]>(initial.rules);
  const [appliedPackIds, setAppliedPackIds] = useState<string[]>(initial.appliedPackIds);
  const [ruleOverrides, setRuleOverrides] = useState<RuleOverrides>(initial.ruleOverrides);
  const [customRules, setCustomRules] = useState<CustomRule[]>(initial.customRules);
  const [allowlist, setAllowlist] = useState<ListEntry[]>(initial.allowlist);
  const [blockedSenders, setBlockedSenders] = useState<ListEntry[]>(initial.blockedSenders);
  const [unsubscribeProtection, setUnsubscribeProtection] = useState<ProtectionEntry[]>(initial.unsubscribeProtection);
  const [unsubscribedSenders, setUnsubscribedSenders] = useState<Set<string>>(initial.unsubscribedSenders);
  const [unsubscribedHistory, setUnsubscribedHistory] = useState<ActivityItem[]>(initial.unsubscribedHistory);

  const [accounts, setAccounts] = useState<Account[]>([]);
  const [accountsLoaded, setAccountsLoaded] = useState(false);
  const [aliases, setAliases] = useState<AccountAliases>({});
  const [updateOffer, setUpdateOffer] = useState<UpdateOffer | null>(null);
  const [contactsState, setContactsState] = useState<ContactsState>(emptyContactsState);
  const [contactsSync, setContactsSync] = useState<ContactsProgressState>({ progress: null, failed: 0 });
  useEffect(
    () =>
      listenForStoredFileProblems((p) => {
        recordDiagnostic({
          kind: "other",
          status: p.outcome === "readable" ? "info" : p.outcome === "read_failed" ? "error" : "warning",
          title: storedFileDiagnosticTitle(p),
          detail: p.message,
        });
        // The list read at start failed; what the screen holds is not the file's.
        if (p.store === "contacts" && p.outcome === "readable")
          callCore<ContactsState>("contacts_load_cached")
            .then((s) => {
              if (s && typeof s === "object") setContactsState(s);
            })
            .catch((e) => logCommandFailure("contacts_load_cached failed:", e));
      }),
    [],
  );
  const [contactsSyncing, setContactsSyncing] = useState(false);
  const [contactsCanceling, setContactsCanceling] = useState(false);
  const [scanRunning, setScanRunning] = useState(false);
  const [cleanerRunning, setCleanerRunning] = useState(false);

  const [tab, setTab] = useState<TabId>("accounts");
  const [wizardShown, setWizardShown] = useState(!initial.onboardingComplete);
  const [postOnboardingOpen, setPostOnboardingOpen] = useState(false);
  const [goLiveAccounts, setGoLiveAccounts] = useState<Account[] | null>(null);
  const [focusRequest, setFocusRequest] = useState<{ scheduleId: string; nonce: number } | null>(null);
  const [briefingGenerated, setBriefingGenerated] = useState<{ scheduleIds: string[]; nonce: number } | null>(null);
  const [feedbackOpenRequest, setFeedbackOpenRequest] = useState(0);
  const [briefingsBadge, setBriefingsBadge] = useState(isBriefingsBadgeShown);

  const diagnosticsEnabled = useSyncExternalStore(subscribeDiagnosticsEnabled, isDiagnosticsEnabled);

  const accountsRef = useRef(accounts);
  accountsRef.current = accounts;
  const wizardShownRef = useRef(wizardShown);
  wizardShownRef.current = wizardShown;
  const tabRef = useRef(tab);
  tabRef.current = tab;
  // The wizard stays mounted while the feedback form covers it, so its
  // progress is still there when it comes back.
  const [wizardHiddenForFeedback, setWizardHiddenForFeedback] = useState(false);
  // The wizard is opaque and fills the window: the screen beneath waits
  // until it closes.
  const wizardCovers = wizardShown && !wizardHiddenForFeedback;
  // Tabs shown at least once. The set only grows, so a kept screen never
  // unmounts once it has been open.
  const [shownTabs, setShownTabs] = useState<ReadonlySet<TabId>>(() => new Set());
  if (!wizardCovers && !shownTabs.has(tab)) setShownTabs(new Set([...shownTabs, tab]));

  // Effective rules: the pack stack over the base rules, then the overrides.
  const stack = useMemo(() => computeStack(baseRules, appliedPackIds), [baseRules, appliedPackIds]);
  const effectiveRules = useMemo(
    () => applyRuleOverrides(stack.effectiveRules, ruleOverrides),
    [stack.effectiveRules, ruleOverrides],
  );
  const effectiveCustomRules = useMemo(
    () => [...stack.derivedCustomRules, ...customRules],
    [stack.derivedCustomRules, customRules],
  );

  // 4. The model key: out of local storage, into memory only. Its answer,
  // a key or none, is one of the two things new mail waits for.
  const [modelKeyLoaded, setModelKeyLoaded] = useState(false);
  useEffect(() => {
    let disposed = false;
    migrateAndLoadModelKey()
      .then((apiKey) => {
        if (disposed) return;
        if (apiKey) setModelSettings((s) => ({ ...s, apiKey }));
        setModelKeyLoaded(true);
      })
      .catch((e) => {
        logCommandFailure("Could not load the model key:", e);
        if (!disposed) setModelKeyLoaded(true);
      });
    return () => {
      disposed = true;
    };
  }, []);

  // 5. Effects in their order.
  useEffect(() => {
    writeStoredJson(keys.appliedPackIds, appliedPackIds);
    writeStoredJson(keys.rulePackState, stack.stackState);
  }, [appliedPackIds, stack.stackState]);
  useEffect(() => void writeStoredJson(keys.ruleOverrides, ruleOverrides), [ruleOverrides]);

  // While a rerun of the setup is open every account only previews, whatever
  // the core stored or announces of its mode.
  const [wizardRerun, setWizardRerun] = useState(false);
  const pipelineAccounts = useMemo(
    () => (wizardRerun ? accounts.map((a) => ({ ...a, mode: "learning" as const })) : accounts),
    [accounts, wizardRerun],
  );
  const pipeline = useDecisionPipeline(
    {
      modelSettings,
      rules: effectiveRules,
      customRules: effectiveCustomRules,
      allowlist,
      blockedSenders,
      syncedContacts: contactsState.contacts,
      accounts: pipelineAccounts,
      settings,
      unsubscribeProtection,
      beginSidebarActivity,
    },
    undefined,
    accountsLoaded && modelKeyLoaded,
  );

  useBriefingScheduler((scheduleIds) => setBriefingGenerated({ scheduleIds, nonce: Date.now() }), modelSettings);

  // Unsubscribed history, oldest first: the pipeline records every
  // unsubscribe there; a listed one an older build left out joins it too.
  useEffect(() => onUnsubscribeHistoryChange((history) => setUnsubscribedHistory([...history])), []);
  useEffect(() => recordUnsubscribes(pipeline.activity), [pipeline.activity]);

  useWindowSize();

  useEffect(() => {
    if (wizardShown) trackProductEvent("onboarding_started", { entry_point: "wizard_opened" });
  }, [wizardShown]);
  const previousTab = useRef<TabId | null>(null);
  useEffect(() => {
    if (previousTab.current !== null && previousTab.current !== tab) {
      trackProductEvent("tab_changed", { tab, previous_tab: previousTab.current });
    }
    previousTab.current = tab;
    if (tab === "briefings" && briefingsBadge) {
      dismissBriefingsBadge();
      setBriefingsBadge(false);
    }
  }, [tab, briefingsBadge]);

  useTabCycling((step) => setTab((t) => cycleTab(t, step, isDiagnosticsEnabled())));

  useEffect(() => {
    if (tab === "diagnostics" && !diagnosticsEnabled) setTab("accounts");
  }, [tab, diagnosticsEnabled]);

  // Launch tab: briefings once the user has a schedule.
  useEffect(() => {
    let disposed = false;
    listBriefingSchedules()
      .then((schedules) => {
        if (!disposed && Array.isArray(schedules) && schedules.length > 0 && tabRef.current === "accounts") {
          setTab("briefings");
        }
      })
      .catch((e) => logCommandFailure("Failed to choose the launch tab from briefing schedules:", e));
    return () => {
      disposed = true;
    };
  }, []);

  // 6. Start-up reads and event registrations.
  const record = useCallback((entry: DiagnosticInput, accountId?: string) => {
    const email = accountId ? accountsRef.current.find((a) => a.id === accountId)?.email : undefined;
    recordDiagnostic({ ...entry, ...(accountId ? { accountId } : {}), ...(email ? { accountEmail: email } : {}) });
  }, []);
  const lastStatus = useRef(new Map<string, string>());
  const sweepNowRef = useRef<() => void>(() => {});

  // At mount the early start-up answer; after a change, a fresh read.
  const loadAliases = useCallback((atStart = false) => {
    (atStart ? startupRead<AccountAliases>("list_account_aliases") : callCore<AccountAliases>("list_account_aliases"))
      .then((a) => setAliases(a && typeof a === "object" ? a : {}))
      .catch((e) => logCommandFailure("list_account_aliases failed:", e));
  }, []);

  const takeFeedbackRequest = useCallback(() => {
    callCore<boolean>("take_pending_feedback_request")
      .then((pending) => {
        if (pending !== true) return;
        if (wizardShownRef.current) setWizardHiddenForFeedback(true);
        setTab("help");
        setFeedbackOpenRequest((n) => n + 1);
      })
      .catch((e) => logCommandFailure("take_pending_feedback_request failed:", e));
  }, []);

  // The account list, asked again after a failure: new mail waits until
  // the page knows the accounts it belongs to.
  useEffect(() => {
    let disposed = false;
    let retry: ReturnType<typeof setTimeout> | undefined;
    const read = (attempt: number) => {
      (attempt === 0 ? startupRead<Account[]>("get_accounts") : callCore<Account[]>("get_accounts"))
        .then((list) => {
          if (disposed) return;
          if (!Array.isArray(list)) throw new Error("get_accounts answered something other than a list");
          setAccounts(list);
          for (const a of list) if (!lastStatus.current.has(a.id)) lastStatus.current.set(a.id, a.status);
          setAccountsLoaded(true);
        })
        .catch((e) => {
          if (disposed) return;
          logCommandFailure("get_accounts failed:", e);
          retry = setTimeout(() => read(attempt + 1), Math.min(ACCOUNTS_RETRY_MAX_MS, ACCOUNTS_RETRY_FIRST_MS * 2 ** attempt));
        });
    };
    read(0);
    return () => {
      disposed = true;
      clearTimeout(retry);
    };
  }, []);

  useEffect(() => {
    if (!window.__tandrel_app_launch_logged__) {
      window.__tandrel_app_launch_logged__ = true;
      recordDiagnostic({ kind: "wake", status: "info", title: "App launched", detail: "source: process start" });
    }

    loadAliases(true);
    startupRead<{ version: string; can_install: boolean } | null>("get_available_update")
      .then((u) => {
        if (u && typeof u.version === "string") setUpdateOffer({ version: u.version, canInstall: u.can_install === true });
      })
      .catch((e) => logCommandFailure("get_available_update failed:", e));
    startupRead<ContactsState>("contacts_load_cached")
      .then((s) => {
        if (s && typeof s === "object") setContactsState(s);
      })
      .catch((e) => logCommandFailure("contacts_load_cached failed:", e));

    const contactsEvent = (name: string) => (p: Payload) => {
      setContactsSync((s) => contactsProgressReducer(s, name, p));
      if (name === "contacts:sync_started") {
        setContactsSyncing(true);
        setContactsCanceling(false);
        record(contactsStartedDiagnostic(p));
      } else if (name === "contacts:sync_account_completed") {
        // The event names its account by address.
        const email = typeof p.accountEmail === "string" ? p.accountEmail : "";
        const account = email ? accountsRef.current.find((a) => a.email.toLowerCase() === email.toLowerCase()) : undefined;
        record({ ...contactsAccountDiagnostic(p), ...(email ? { accountEmail: email } : {}) }, account?.id);
      } else if (name === "contacts:sync_completed" || name === "contacts:sync_canceled") {
        setContactsSyncing(false);
        setContactsCanceling(false);
        if (p.state && typeof p.state === "object") setContactsState(p.state as ContactsState);
      }
    };

    const catchupKinds = new CatchupKinds();
    const handlers: Record<string, (p: Payload) => void> = {
      "contacts:sync_started": contactsEvent("contacts:sync_started"),
      "contacts:sync_queue_appended": contactsEvent("contacts:sync_queue_appended"),
      "contacts:sync_account_started": contactsEvent("contacts:sync_account_started"),
      "contacts:sync_account_progress": contactsEvent("contacts:sync_account_progress"),
      "contacts:sync_account_completed": contactsEvent("contacts:sync_account_completed"),
      "contacts:sync_completed": contactsEvent("contacts:sync_completed"),
      "contacts:sync_canceled": contactsEvent("contacts:sync_canceled"),
      "account:added": (p) => {
        const account = p as unknown as Account;
        record(accountAddedDiagnostic(p), account.id);
        if (account.id) lastStatus.current.set(account.id, account.status);
        setAccounts((list) => {
          const at = list.findIndex(
            (a) => a.id === account.id || a.email.toLowerCase() === String(account.email ?? "").toLowerCase(),
          );
          if (at < 0) return [...list, account];
          const next = [...list];
          next[at] = account;
          return next;
        });
        loadAliases();
      },
      "account:updated": (p) => {
        const account = p as unknown as Account;
        setAccounts((list) => list.map((a) => (a.id === account.id ? account : a)));
      },
      "account:removed": (p) => {
        const id = String(p.id ?? "");
        record({ kind: "connectivity", status: "info", title: "Account removed" }, id);
        lastStatus.current.delete(id);
        setAccounts((list) => list.filter((a) => a.id !== id));
      },
      "account:status": (p) => {
        const e = p as unknown as AccountStatusEvent;
        const entry = statusDiagnostic(p, lastStatus.current.get(e.id));
        if (entry) record(entry, e.id);
        lastStatus.current.set(e.id, e.status);
        setAccounts((list) => list.map((a) => (a.id === e.id ? { ...a, status: e.status } : a)));
      },
      "mail:action": (p) => {
        const entry = actionDiagnostic(p);
        if (entry) record(entry, String(p.accountId ?? ""));
      },
      "mail:sweep": (p) => record(sweepDiagnostic(p), String(p.accountId ?? "")),
      "mail:catchup": (p) => {
        const entry = catchupDiagnostic(p, catchupKinds.kindOf(String(p.accountId ?? "")));
        if (entry) record(entry, String(p.accountId ?? ""));
      },
      "mail:poll": (p) => record(pollDiagnostic(p), String(p.accountId ?? "")),
      "mail:skipped": (p) => {
        const entry = skippedDiagnostic(p);
        if (entry) record(entry, String(p.accountId ?? ""));
      },
      "feedback:open": () => takeFeedbackRequest(),
      "briefings:navigate": (p) => {
        setTab("briefings");
        if (typeof p.scheduleId === "string" && p.scheduleId !== "") {
          const scheduleId = p.scheduleId;
          setFocusRequest((f) => ({ scheduleId, nonce: (f?.nonce ?? 0) + 1 }));
        }
      },
      "update:available": (p) => {
        if (typeof p.version === "string") setUpdateOffer({ version: p.version, canInstall: p.can_install === true });
      },
      "app:resumed": (p) => {
        catchupKinds.resumed();
        recordDiagnostic(resumedDiagnostic(p));
        sweepNowRef.current();
      },
    };

    let disposed = false;
    const unlisten: Unlisten[] = [];
    for (const [name, handler] of Object.entries(handlers)) {
      listenCore<Payload>(name, (e) => handler(e.payload && typeof e.payload === "object" ? e.payload : {}))
        .then((off) => {
          if (disposed) off();
          else unlisten.push(off);
          if (name === "feedback:open" && !disposed) takeFeedbackRequest();
        })
        .catch((e) => logCommandFailure(`Failed to listen for ${name}:`, e));
    }
    return () => {
      disposed = true;
      unlisten.forEach((off) => off());
    };
  }, [loadAliases, record, takeFeedbackRequest]);

  // Unread sweep, wake and network hooks.
  const sweepActive = settings.markAsReadNoMatterWhat === true && accounts.some((a) => a.enabled !== false);
  const accountIdsKey = accounts.map((a) => a.id).join("\n");
  sweepNowRef.current = useUnreadSweep(sweepActive, accountIdsKey);
  useNetworkHook();

  // Live accounts reported to product analytics (once ever, when opted in).
  const liveCount = accounts.filter((a) => a.enabled !== false && accountMode(a) === "live").length;
  const liveCountRef = useRef(liveCount);
  liveCountRef.current = liveCount;
  useEffect(() => noteFilteringEnabled(liveCount), [accounts, liveCount]);
  useEffect(() => {
    const onChoice = () => noteFilteringEnabled(liveCountRef.current);
    window.addEventListener(PRODUCT_ANALYTICS_CHOICE_EVENT, onChoice);
    return () => window.removeEventListener(PRODUCT_ANALYTICS_CHOICE_EVENT, onChoice);
  }, []);

  // Custom-rule upkeep: titles and constraints filled in the background.
  const titleTried = useRef(new Set<string>());
  const constraintTried = useRef(new Set<string>());
  const modelRef = useRef(modelSettings);
  modelRef.current = modelSettings;
  // The key arrives from the secret store after start; a pass without it
  // would store fallbacks in place of the model's answers.
  const modelUsable = modelSettings.provider === "ollama" || modelSettings.apiKey.trim() !== "";
  useEffect(() => {
    if (!modelUsable) return;
    const due = takeRulesNeedingTitles(customRules, titleTried.current);
    if (due.length === 0) return;
    generateTitles(due, modelRef.current)
      .then((results) =>
        setCustomRules((list) => {
          const next = applyTitles(list, results);
          writeStoredJson(keys.customRules, next);
          return next;
        }),
      )
      .catch((e) => console.error("rule title migration failed:", e));
  }, [customRules, modelUsable]);
  useEffect(() => {
    if (!modelUsable) return;
    const timer = setTimeout(() => {
      const due = takeRulesNeedingConstraints(customRules, constraintTried.current);
      if (due.length === 0) return;
      deriveConstraints(due, modelRef.current)
        .then((results) =>
          setCustomRules((list) => {
            const next = applyConstraints(list, results);
            writeStoredJson(keys.customRules, next);
            return next;
          }),
        )
        .catch((e) => console.error("rule constraint migration failed:", e));
    }, CONSTRAINT_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [customRules, modelUsable]);

  // Save callbacks handed to the screens.
  const saveSettings = useCallback((next: InterfaceSettings) => {
    setSettings(next);
    writeStoredJson(keys.settings, next);
  }, []);
  const saveRules = useCallback((next: CatalogRule[]) => {
    setBaseRules(next);
    writeStoredJson(keys.rules, next);
  }, []);
  const saveCustomRules = useCallback((next: CustomRule[]) => {
    setCustomRules(next);
    writeStoredJson(keys.customRules, next);
  }, []);
  const saveAllowlist = useCallback((next: ListEntry[]) => {
    setAllowlist(next);
    writeStoredJson(keys.allowlist, next);
  }, []);
  const saveBlockedSenders = useCallback((next: ListEntry[]) => {
    setBlockedSenders(next);
    writeStoredJson(keys.blockedDomains, next);
  }, []);
  const saveUnsubscribeProtection = useCallback((next: ProtectionEntry[]) => {
    setUnsubscribeProtection(next);
    writeStoredJson(keys.unsubscribeProtection, next);
  }, []);
  const saveUnsubscribedSenders = useCallback((next: Iterable<string>) => void saveUnsubscribedRecord(next), []);
  // Live decisions and the go-live replay add to the record too.
  useEffect(() => onUnsubscribedRecordChange((set) => setUnsubscribedSenders(new Set(set))), []);

  const listCallbacks = useMemo(() => {
    const sameText = (a: string, b: string) => a.toLowerCase() === b.toLowerCase();
    return {
      addToAllowlist: (domain: string) => saveAllowlist([...allowlist, { id: `allowlist_${Date.now()}`, domain }]),
      removeFromAllowlist: (domain: string) => saveAllowlist(allowlist.filter((e) => !sameText(e.domain, domain))),
      addToBlocklist: (domain: string) =>
        saveBlockedSenders([...blockedSenders, { id: `blocked_${Date.now()}`, domain }]),
      removeFromBlocklist: (domain: string) =>
        saveBlockedSenders(blockedSenders.filter((e) => !sameText(e.domain, domain))),
      addToProtection: (key: string) =>
        saveUnsubscribeProtection([
          ...unsubscribeProtection,
          { id: `protect_${Date.now()}`, key, name: key, deliveryKind: "manual" },
        ]),
      removeFromProtection: (key: string) =>
        saveUnsubscribeProtection(withoutProtectionKey(unsubscribeProtection, key)),
    };
  }, [allowlist, blockedSenders, unsubscribeProtection, saveAllowlist, saveBlockedSenders, saveUnsubscribeProtection]);

  const saveModelSettings = useCallback((next: ModelSettings) => saveModelSettingsTo(next, setModelSettings), []);

  // Go live: only enabled accounts that are still learning.
  const requestGoLive = useCallback((accountIds?: string[]) => {
    const wanted = accountsRef.current.filter(
      (a) => a.enabled !== false && isLearningAccount(a) && (!accountIds || accountIds.includes(a.id)),
    );
    if (wanted.length > 0) setGoLiveAccounts(wanted);
  }, []);
  // Worked out when the confirmation opens, as the replay will decide: the
  // backlog is not render state.
  const [goLiveForecasts, setGoLiveForecasts] = useState<Record<string, GoLiveForecast>>({});
  useEffect(() => {
    setGoLiveForecasts({});
    if (!goLiveAccounts) return;
    let current = true;
    for (const account of goLiveAccounts)
      void pipeline.goLiveForecast(account.id).then(
        (f) => current && setGoLiveForecasts((all) => ({ ...all, [account.id]: f })),
        (e) => {
          console.error("Working out the go-live backlog failed:", e);
          if (current) setGoLiveForecasts((all) => ({ ...all, [account.id]: { acting: [], again: pipeline.learningBacklog().items.filter((i) => i.accountId === account.id).length } }));
        },
      );
    return () => {
      current = false;
    };
  }, [goLiveAccounts, pipeline.goLiveForecast, pipeline.learningBacklog]);
  const goLiveBacklog = useMemo(
    () => ({ forecast: (id: string) => goLiveForecasts[id] ?? null, dropped: (id: string) => pipeline.learningBacklog().dropped(id) }),
    [goLiveForecasts, pipeline.learningBacklog],
  );
  const confirmGoLive = useCallback(() => {
    const chosen = goLiveAccounts ?? [];
    setGoLiveAccounts(null);
    for (const account of chosen) {
      const current = accountsRef.current.find((a) => a.id === account.id);
      if (!current || !isLearningAccount(current)) continue;
      const oldMode = current.mode;
      setAccounts((list) => list.map((a) => (a.id === account.id ? { ...a, mode: "live" } : a)));
      callCore<Account>("update_account_preferences", {
        id: current.id,
        enabled: current.enabled !== false,
        autoUnsubscribeEnabled: current.autoUnsubscribeEnabled ?? null,
        mode: "live",
      })
        .then((updated) => {
          setAccounts((list) => list.map((a) => (a.id === account.id ? updated : a)));
          pipeline.replayLearningBacklog(account.id);
        })
        .catch((e) => {
          console.error("Failed to update account mode:", e);
          setAccounts((list) => list.map((a) => (a.id === account.id ? { ...a, mode: oldMode } : a)));
        });
    }
  }, [goLiveAccounts, pipeline]);

  // A rerun stops acting on new mail as soon as it is confirmed, as its
  // confirmation says: every account goes back to learning mode at once.
  const rerunWizard = useCallback(() => {
    const list = accountsRef.current;
    setAccounts((l) => l.map((a) => ({ ...a, mode: "learning" })));
    for (const a of list)
      callCore<Account>("update_account_preferences", {
        id: a.id,
        enabled: a.enabled !== false,
        autoUnsubscribeEnabled: a.autoUnsubscribeEnabled ?? null,
        mode: "learning",
      })
        .then((updated) => setAccounts((l) => l.map((x) => (x.id === a.id ? updated : x))))
        .catch((e) => console.error("Failed to set learning mode:", e));
    setWizardRerun(true);
    setWizardShown(true);
  }, []);
  const cancelRerun = useCallback(() => {
    setWizardRerun(false);
    setWizardHiddenForFeedback(false);
    setWizardShown(false);
  }, []);

  const completeOnboarding = useCallback(() => {
    setWizardRerun(false);
    writeStoredText(keys.onboardingComplete, "true");
    setWizardHiddenForFeedback(false);
    setWizardShown(false);
    setPostOnboardingOpen(true);
    trackProductEvent("onboarding_completed", {
      account_count: accountsRef.current.length,
      model_provider: modelRef.current.provider,
      rule_count: effectiveRules.filter((r) => r.enabled).length + effectiveCustomRules.filter((r) => r.enabled).length,
    });
  }, [effectiveRules, effectiveCustomRules]);

  const onFeedbackClosed = useCallback(() => setWizardHiddenForFeedback(false), []);

  // Diagnostics unlock: six Shift-clicks on the status pill, each within 2 s.
  const unlockClicks = useRef<{ count: number; last: number }>({ count: 0, last: 0 });
  const onPillShiftClick = useCallback(() => {
    if (isDiagnosticsEnabled()) return;
    const now = Date.now();
    const c = unlockClicks.current;
    c.count = c.count > 0 && now - c.last < UNLOCK_GAP_MS ? c.count + 1 : 1;
    c.last = now;
    if (c.count >= UNLOCK_CLICKS) {
      c.count = 0;
      setDiagnosticsEnabled(true);
      setTab("diagnostics");
    }
  }, []);

  // Sidebar badges.
  const badges = useMemo(() => {
    const enabledAccounts = accounts.filter((a) => a.enabled !== false);
    const b: Partial<Record<TabId, Badge | null>> = {};
    if (briefingsBadge) b.briefings = { kind: "new" };
    b.accounts = enabledAccounts.some((a) => a.status === "needs_reauth")
      ? { kind: "warning", label: "An account needs to be reconnected" }
      : { kind: "text", text: `${enabledAccounts.length} of ${accounts.length}` };
    const allRules = [...effectiveRules, ...effectiveCustomRules];
    b.rules = { kind: "text", text: `${allRules.filter((r) => r.enabled).length} of ${allRules.length}` };
    b.model = { kind: "text", text: modelDisplayName(modelSettings) };
    b.subscriptions = scanRunning
      ? { kind: "spinner", label: "Checking subscriptions" }
      : settings.autoUnsubscribeByDefault && accounts.some((a) => a.autoUnsubscribeEnabled !== false)
        ? { kind: "lightning", label: "Automatic unsubscribe is on" }
        : null;
    b.contacts = contactsSyncing
      ? { kind: "spinner", label: "Syncing contacts" }
      : enabledAccounts.some(
            (a) =>
              a.contactsSyncEnabled !== false &&
              (((a.provider === "gmail" || a.provider === "outlook") && !a.contactsScopeGranted) ||
                (!!a.contactsLastSyncError && a.contactsLastSyncError !== "not_implemented")),
          )
        ? { kind: "warning", label: "Contacts need attention" }
        : null;
    b.inboxCleaner = cleanerRunning ? { kind: "spinner", label: "Cleaning the inbox" } : null;
    return b;
  }, [accounts, briefingsBadge, effectiveRules, effectiveCustomRules, modelSettings, scanRunning, settings, contactsSyncing, cleanerRunning]);

  // The data every screen may read, and the callbacks that change it.
  const shared = {
    accounts,
    setAccounts,
    aliases,
    modelSettings,
    onSaveModelSettings: saveModelSettings,
    modelConfigValidated: initial.modelConfigValidated,
    settings,
    onSaveSettings: saveSettings,
    rules: effectiveRules,
    baseRules,
    onSaveRules: saveRules,
    appliedPackIds,
    onSaveAppliedPackIds: setAppliedPackIds,
    ruleOverrides,
    onSaveRuleOverrides: setRuleOverrides,
    customRules: effectiveCustomRules,
    onSaveCustomRules: saveCustomRules,
    allowlist,
    onSaveAllowlist: saveAllowlist,
    blockedSenders,
    onSaveBlockedSenders: saveBlockedSenders,
    unsubscribeProtection,
    onSaveUnsubscribeProtection: saveUnsubscribeProtection,
    unsubscribedSenders,
    onSaveUnsubscribedSenders: saveUnsubscribedSenders,
    unsubscribedHistory,
    contactsState,
    onSaveContactsState: setContactsState,
    contactsSyncProgress: contactsSync.progress,
    contactsSyncing,
    contactsCanceling,
    onContactsCancel: () => setContactsCanceling(true),
    onContactsCancelFailed: () => setContactsCanceling(false),
    activity: pipeline.activity,
    activityRead: pipeline.storesRead,
    accountMetrics: pipeline.accountMetrics,
    addActivityItems: pipeline.addActivityItems,
    updateActivityItem: pipeline.updateActivityItem,
    clearActivity: pipeline.clearActivity,
    beginSidebarActivity,
    onGoLive: requestGoLive,
    onNavigate: setTab,
    demoMode: settings.demoMode === true,
    ...listCallbacks,
  };

  const screenFor = (id: TabId): ReactNode => {
    switch (id) {
      case "briefings":
        return <BriefingsScreen {...shared} focusRequest={focusRequest} generated={briefingGenerated} />;
      case "accounts":
        return <AccountsScreen {...shared} />;
      case "model":
        return <ModelScreen {...shared} />;
      case "rules":
        return <RulesScreen {...shared} />;
      case "contacts":
        return <ContactsScreen {...shared} />;
      case "subscriptions":
        return <SubscriptionsScreen {...shared} onScanRunningChange={setScanRunning} isActive={tab === "subscriptions"} />;
      case "inboxCleaner":
        return <InboxCleanerScreen {...shared} onRunningChange={setCleanerRunning} isActive={tab === "inboxCleaner"} />;
      case "dropzone":
        return (
          <DropzoneScreen
            {...shared}
            modelConfig={modelSettings}
            syncedContacts={contactsState.contacts}
            onNavigateToModel={() => setTab("model")}
            autoUnsubscribeByDefault={settings.autoUnsubscribeByDefault}
            markAsReadDefault={settings.markAsReadByDefault}
            markAsReadNoMatterWhat={settings.markAsReadNoMatterWhat}
          />
        );
      case "activity":
        return <ActivityScreen {...shared} />;
      case "analytics":
        return <AnalyticsScreen {...shared} isActive={tab === "analytics"} />;
      case "diagnostics":
        return <DiagnosticsScreen {...shared} isActive={tab === "diagnostics"} />;
      case "help":
        return (
          <HelpScreen
            accounts={accounts}
            modelConfig={modelSettings}
            isActive={tab === "help"}
            onRerunWizard={rerunWizard}
            feedbackOpenRequest={feedbackOpenRequest}
            onFeedbackClosed={onFeedbackClosed}
          />
        );
    }
  };

  const tabs = visibleTabs(diagnosticsEnabled);
  const mounted = [...tabs.map((t) => t.id), "help" as const].filter((id) => {
    const def = tabDef(id);
    return (id === tab && !wizardCovers) || (def.kept && (def.mountAtStart === true || shownTabs.has(id)));
  });

  return (
    <div className={`app-frame${settings.demoMode ? " demo-mode" : ""}`}>
      {/* Drawn beneath the opaque wizard, the sidebar cost the window 3 MB
          that nobody could see; it holds no state of its own. */}
      {!wizardCovers && (
        <StatusSidebar
          tabs={tabs}
          active={tab}
          badges={badges}
          onSelect={setTab}
          onPillShiftClick={onPillShiftClick}
          fullyPrivate={modelSettings.provider === "ollama"}
          demoMode={settings.demoMode === true}
          onDemoModeChange={(on) => saveSettings({ ...settings, demoMode: on })}
        />
      )}
      <div className="app-main">
        <div className="app-banners">
          <UpdateBar offer={updateOffer} />
          <ModelProviderBanner />
          <KeyStoreBanner />
          <StoredFileNotices place="frame" />
          <LearningModeBanner accounts={accounts} onGoLive={requestGoLive} overManualActions={tabDef(tab).changesMailOnRequest === true} />
        </div>
        <main className={`app-content${tabDef(tab).ownScroll ? " app-content--own-scroll" : ""}`}>
          {mounted.map((id) => (
            <div key={id} className="app-screen" hidden={id !== tab}>
              <StoredFileNotices place={id}>
                <Suspense fallback={null}>{screenFor(id)}</Suspense>
              </StoredFileNotices>
            </div>
          ))}
        </main>
        <footer className="app-footer">
          <Suspense fallback={null}>
            <SettingsBackupFooter />
          </Suspense>
          <ProductAnalyticsSwitch />
        </footer>
      </div>
      {wizardShown && (
        <div className="wizard-host" hidden={wizardHiddenForFeedback}>
          <Suspense fallback={null}>
            <OnboardingWizard
              {...shared}
              storedCustomRules={customRules}
              onComplete={completeOnboarding}
              onSkip={completeOnboarding}
              onCancel={wizardRerun ? cancelRerun : undefined}
            />
          </Suspense>
        </div>
      )}
      {postOnboardingOpen && (
        <PostOnboardingPrompt
          accounts={accounts}
          onGoLive={(id) => requestGoLive([id])}
          onGoLiveAll={() => requestGoLive()}
          onClose={() => setPostOnboardingOpen(false)}
        />
      )}
      <GoLiveConfirm
        accounts={goLiveAccounts}
        {...goLiveBacklog}
        onConfirm={confirmGoLive}
        onCancel={() => setGoLiveAccounts(null)}
      />
    </div>
  );
}
