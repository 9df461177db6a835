// The frame's handle on the decision pipeline: it subscribes to "mail:new"
// before telling the core the page is ready, so no announced message is
// missed, and tells it only once `ready` (the account list and the model
// key are loaded), so that no message arrives before it can be decided.
// Every event is queued for the handler, three decided at a time; a
// decided message's mail actions are carried out behind the queue, so the
// next decisions need not wait for them and the core can send the moves
// that meet it as one.
//
// The frame draws before the page's journals are read: until then the list
// and the counters are not shown, and an announcement waits in the queue
// until the stores it is decided against (the processed marks first) hold
// what the journals hold.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { type Unlisten } from "../../shared/channel";
import { callCore, listenCore } from "../../shared/core";
import { logCommandFailure } from "../../shared/commandErrors";
import { reportStoredValue } from "../../shared/storage/localJson";
import { JournalsNotLoadedError, journalsLoaded, journalUnread, onJournalRead, onJournalsLoaded, whenJournalsLoaded } from "../../shared/storage/journals";
import type { Account } from "../../shared/types";
import { noteMessageProcessed } from "../../analytics/productAnalytics";
import { holdTakeBacks, keepMetrics, saveActivity, saveMetrics, storedActivity, storedMetrics, uncountReplaced } from "./activityStore";
import {
  ACTIVITY_KEY,
  bumpMetric,
  loadMetrics,
  loggableAction,
  metricEventCounters,
  parseActivity,
  takeBack,
  type AccountMetrics,
  type ActivityItem,
  type MetricsMap,
} from "./activity";
import { placeItems, recount, recountUnsubscribe } from "./activityPlacement";
import { noteKept, noteSettled } from "./settledLedger";
import { clearUndecided } from "./undecided";
import {
  defaultPipelineServices,
  forecastGoLive,
  handleNewMail,
  messageIdTrusted,
  replayLearningBacklog as replayBacklog,
  type NewMailEvent,
  type PipelineConfig,
  type PipelineContext,
  type PipelineServices,
} from "./pipeline";
import {
  addToReplayBacklog,
  beginReplay,
  droppedFromReplayBacklog,
  endReplay,
  flushReplayBacklog,
  removeFromReplayBacklog,
  replayBacklogItems,
  unfinishedReplays,
  updateReplayBacklog,
  withdrawFromReplayBacklog,
} from "./replayBacklog";
import { markProcessed, processedKey } from "./processedStore";
import { foundGone, refersToMessages, sameMessage, settledMessagesOf, shareMessage } from "./settledOutcome";
import { createWorkQueue, type WorkQueue } from "./workQueue";
import { watchForFreshDecisions } from "./freshDecisions";
import { createOwedRetries } from "./owedRetry";
import { recordUnsubscribes } from "../../unsubscribe/subscriptions/unsubscribeHistory";

export type { PipelineConfig } from "./pipeline";

export const QUEUE_CONCURRENCY = 3;
export const QUEUE_MAX_LENGTH = 2_000;
export const HANDLER_WATCHDOG_MS = 135_000;
// Decided messages whose actions may be under way at once; more wait to be decided.
export const ACTIONS_AHEAD = 256;
// While mail waits in the queue the list and the counters change several
// times per message; the frame is then drawn again at most this often.
export const SHOWN_INTERVAL_MS = 100;

// A preview and the action later carried out are two different records.
const logKey = (item: ActivityItem, action: string) => `${action}${item.previewed ? ":previewed" : ""}`;

// What was last noted of an item: its logged action, or a message found
// gone, which settles a saved plan and is no action done.
// An unsubscribe on record before what follows it is noted again once that
// is done too, and logged once.
const LEFT = ":left";
const noteKey = (item: ActivityItem): string | null => {
  const action = loggableAction(item);
  if (action) return `${logKey(item, action)}${item.leftInInbox === true ? LEFT : ""}`;
  return foundGone(item) ? "gone" : null;
};

// The message an item is about, named as the activity list tells messages
// apart: the core's action log counts only the latest event of each.
function messageKeyOf(item: ActivityItem, accounts: readonly Account[]): string {
  // An unsubscribe of many messages is an action of its own, keyed by its
  // record: a retry counts in its place, a later record of one of its
  // messages beside it. The core counts a line under this key as an
  // unsubscribe, not as an email: its messages are logged each on their own.
  if (refersToMessages(item)) return `record ${item.id}`;
  const account = accounts.find((a) => a.id === item.accountId);
  // Without an identity the provider gives, the item's own id: each later
  // line of the item still takes the place of its earlier one.
  return processedKey(item, account ? messageIdTrusted(account) : false) ?? `item ${item.id}`;
}

// One record per action an item takes: its id is the message's own.
function logAction(item: ActivityItem, logged: Map<string, string>, accounts: readonly Account[]): void {
  const key = noteKey(item);
  if (!key) return;
  const before = logged.get(item.id);
  if (before === key) return;
  logged.set(item.id, key);
  noteSettled(item);
  // Its record may have no room in the list: the history keeps every one.
  recordUnsubscribes([item]);
  const action = loggableAction(item);
  if (!action || before?.replace(LEFT, "") === key.replace(LEFT, "")) return;
  const args: Record<string, unknown> = {
    id: `${item.id}:${action}`,
    ts: item.timestamp instanceof Date ? item.timestamp.getTime() : Date.now(),
    accountId: item.accountId,
    action,
    matchedRuleId: item.matchedRuleId ?? null,
    category: item.category ?? null,
    confidence: typeof item.confidence === "number" ? item.confidence : null,
    activityItemId: item.id,
  };
  const messageKey = messageKeyOf(item, accounts);
  if (messageKey) args.messageKey = messageKey;
  if (item.previewed) args.previewed = true;
  callCore("record_analytics_event", args).catch((e) => logCommandFailure("record_analytics_event failed:", e));
  noteMessageProcessed(action === "error" ? "failure" : "success", action);
  logTrashedMessages(item, accounts);
}

// The messages an unsubscribe's clean-up trashed (a direct sender's, which
// its record settles) are each an action of their own, one line each.
function logTrashedMessages(item: ActivityItem, accounts: readonly Account[]): void {
  if (!refersToMessages(item) || item.action !== "unsubscribed") return;
  const ts = item.timestamp instanceof Date ? item.timestamp.getTime() : Date.now();
  settledMessagesOf(item).forEach((m) => {
    const args: Record<string, unknown> = { id: `${m.id}:trashed`, ts, accountId: m.accountId, action: "trashed", category: item.category ?? null, activityItemId: item.id };
    const messageKey = messageKeyOf(m, accounts);
    if (messageKey) args.messageKey = messageKey;
    callCore("record_analytics_event", args).catch((e) => logCommandFailure("record_analytics_event failed:", e));
  });
}

function logActions(items: ActivityItem[], logged: Map<string, string>, accounts: readonly Account[]): void {
  for (const item of items) logAction(item, logged, accounts);
  // Items that fell off the list need no memory.
  if (logged.size > items.length * 2) {
    const ids = new Set(items.map((i) => i.id));
    for (const id of logged.keys()) if (!ids.has(id)) logged.delete(id);
  }
}

// Shown until the journals are read.
const NOTHING_READ = { activity: [] as ActivityItem[], metrics: {} as MetricsMap };

// What a screen hands the list before the journals are read is applied once
// they are, in the order it came.
function onceRead<A extends unknown[]>(fn: (...args: A) => void): (...args: A) => void {
  return (...args) => {
    if (journalsLoaded()) return fn(...args);
    whenJournalsLoaded()
      .then(() => fn(...args))
      .catch((e) => console.error("Applying a change to the activity list failed:", e));
  };
}

export function useDecisionPipeline(config: PipelineConfig, services?: PipelineServices, ready = true) {
  const activityRef = useRef<ActivityItem[] | null>(null);
  const metricsRef = useRef<MetricsMap | null>(null);
  const loggedRef = useRef<Map<string, string> | null>(null);
  // At the start, and again when the core could read their journals late.
  const loadStored = () => {
    const stored = storedActivity();
    activityRef.current = parseActivity(stored.raw, (e) => reportStoredValue(ACTIVITY_KEY, e.message));
    const metrics = storedMetrics();
    // Counters whose journal is not read yet start at nothing and are added
    // to it once it reads, not counted from the list.
    metricsRef.current = loadMetrics(metrics.present || journalUnread("metrics") ? (metrics.raw ?? {}) : null, activityRef.current);
    keepMetrics(metricsRef.current);
    const uncounted = uncountReplaced(metricsRef.current);
    if (uncounted) {
      saveMetrics(metricsRef.current, uncounted);
      metricsRef.current = uncounted;
    }
    loggedRef.current ??= new Map();
    for (const item of activityRef.current) {
      const key = noteKey(item);
      if (key) loggedRef.current.set(item.id, key);
    }
  };
  const storesRead = useSyncExternalStore(onJournalsLoaded, journalsLoaded);
  // Read at the first use once the journals are, whichever comes first: the
  // render that follows their read or a handler that waited for it.
  const readStored = () => {
    if (activityRef.current === null && journalsLoaded()) loadStored();
  };
  readStored();
  const loadStoredRef = useRef(loadStored);
  const readStoredRef = useRef(readStored);
  // What is decided against the stores is refused before they are read.
  const listNow = (): ActivityItem[] => {
    readStoredRef.current();
    if (activityRef.current === null) throw new JournalsNotLoadedError("activity");
    return activityRef.current;
  };
  const metricsNow = (): MetricsMap => {
    readStoredRef.current();
    if (metricsRef.current === null) throw new JournalsNotLoadedError("metrics");
    return metricsRef.current;
  };
  const [shownState, setShown] = useState<typeof NOTHING_READ | null>(null);
  const shown = shownState ?? (activityRef.current && metricsRef.current ? { activity: activityRef.current, metrics: metricsRef.current } : NOTHING_READ);
  const queueRef = useRef<WorkQueue<NewMailEvent> | null>(null);
  // Decided messages whose actions are under way, and deciders waiting for room among them.
  const carrying = useRef({ count: 0, waiters: [] as (() => void)[] });
  const shownTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const shownAt = useRef(-Infinity);
  const showNow = useCallback(() => {
    if (shownTimer.current !== null) clearTimeout(shownTimer.current);
    shownTimer.current = null;
    shownAt.current = performance.now();
    if (activityRef.current && metricsRef.current) setShown({ activity: activityRef.current, metrics: metricsRef.current });
  }, []);
  const show = useCallback(() => {
    if (shownTimer.current !== null) return;
    const since = performance.now() - shownAt.current;
    const waiting = (queueRef.current?.size() ?? 0) + carrying.current.count > QUEUE_CONCURRENCY;
    if (!waiting || since >= SHOWN_INTERVAL_MS) showNow();
    else shownTimer.current = setTimeout(showNow, SHOWN_INTERVAL_MS - since);
  }, [showNow]);
  useEffect(
    () => () => {
      if (shownTimer.current !== null) clearTimeout(shownTimer.current);
      shownTimer.current = null;
    },
    [],
  );
  useEffect(
    () =>
      onJournalRead((name) => {
        if (name !== "activity" && name !== "metrics") return;
        loadStoredRef.current();
        showNow();
      }),
    [showNow],
  );
  const configRef = useRef(config);
  configRef.current = config;
  const servicesRef = useRef<PipelineServices>(services ?? defaultPipelineServices());
  const readyRef = useRef(ready);
  readyRef.current = ready;
  const readyWaitersRef = useRef<Array<() => void>>([]);
  useEffect(() => {
    if (ready) readyWaitersRef.current.splice(0).forEach((resolve) => resolve());
  }, [ready]);

  // Whole-state changes on the one script thread: interleaved handlers
  // never lose an item or an increment.
  const setActivity = useCallback((next: ActivityItem[]) => {
    saveActivity(listNow(), next);
    activityRef.current = next;
    show();
    logActions(next, loggedRef.current as Map<string, string>, configRef.current.accounts);
  }, [show]);
  // `short`: take-backs the counters were too low for.
  const setMetrics = useCallback((next: MetricsMap, short?: MetricsMap) => {
    if (short) holdTakeBacks(short);
    saveMetrics(metricsNow(), next);
    metricsRef.current = next;
    show();
  }, [show]);

  // `kept`: messages the user chose to keep as they are; a preview of them
  // is withdrawn, uncounted and never replayed, and a later announcement of
  // them is not decided again.
  const addActivityItems = useCallback(
    (items: ActivityItem[], kept: readonly ActivityItem[] = []) => {
      if (items.length === 0 && kept.length === 0) return;
      for (const item of [...items].reverse()) addToReplayBacklog(item);
      let list = listNow();
      let metrics = metricsNow();
      let short: MetricsMap = {};
      for (const ref of kept) {
        withdrawFromReplayBacklog(ref);
        const account = configRef.current.accounts.find((a) => a.id === ref.accountId);
        const key = account ? processedKey(ref, messageIdTrusted(account)) : null;
        if (key) {
          markProcessed(key);
          // Nor decided afresh once the model answers again.
          clearUndecided(key);
        }
        for (const i of list) if (i.previewed && sameMessage(i, ref)) ({ metrics, short } = takeBack(metrics, i, short));
        list = list.filter((i) => !(i.previewed && sameMessage(i, ref)));
      }
      noteKept(kept);
      const placed = placeItems(list, metrics, items, false);
      holdTakeBacks(short);
      setMetrics(placed.metrics, placed.short);
      setActivity(placed.list);
      // A batch larger than the list (each scanned message of a newsletter)
      // still settles and logs every message.
      for (const item of placed.cut) logAction(item, loggedRef.current as Map<string, string>, configRef.current.accounts);
    },
    [setActivity, setMetrics],
  );
  const updateActivityItem = useCallback(
    (id: string, fields: Partial<ActivityItem>, put?: ActivityItem) => {
      const list = listNow();
      const current = list.find((i) => i.id === id);
      // Not in a list the core could read: it left the list while its
      // outcome was awaited. The outcome is listed as the newest record,
      // counted as its decision counted it, unless a newer record of the
      // message is listed and stands for it; an unsubscribe is on record
      // either way.
      if (!current && put && put.previewed !== true && journalsLoaded() && !journalUnread("activity")) {
        const next = { ...put, ...fields };
        if (list.some((i) => shareMessage(i, next))) recordUnsubscribes([next]);
        else {
          addToReplayBacklog(next);
          const placed = placeItems(list, metricsNow(), [next], true);
          setMetrics(placed.metrics, placed.short);
          setActivity(placed.list);
          return;
        }
      }
      // The outcome of a live record of the message, not a change of its preview.
      if (current && current.previewed !== true) addToReplayBacklog({ ...current, ...fields });
      else updateReplayBacklog(id, fields);
      if (current && refersToMessages(current)) {
        const next = recountUnsubscribe(metricsNow(), current, { ...current, ...fields });
        setMetrics(next.metrics, next.short);
        setActivity(list.map((item) => (item.id === id ? next.item : item)));
        return;
      }
      setActivity(list.map((item) => (item.id === id ? { ...item, ...fields } : item)));
    },
    [setActivity, setMetrics],
  );
  // The replay's record takes the place of its preview, or of what the list
  // now holds for that message.
  const settleReplayed = useCallback(
    (item: ActivityItem, fields: Partial<ActivityItem>) => {
      const list = listNow();
      const metrics = metricsNow();
      const listed = list.find((i) => i.id === item.id);
      if (listed) {
        const next = recount(metrics, listed, { ...listed, ...fields });
        setMetrics(next.metrics);
        setActivity(list.map((i) => (i.id === item.id ? next.item : i)));
      } else if (list.some((i) => shareMessage(i, item))) {
        const placed = placeItems(list, metrics, [{ ...item, ...fields }], false);
        setMetrics(placed.metrics, placed.short);
        setActivity(placed.list);
      } else {
        // Its preview fell off the list: what was carried out is listed as
        // the newest record, counted as its preview was.
        const next = recount(metrics, item, { ...item, ...fields });
        const placed = placeItems(list, next.metrics, [next.item], true);
        setMetrics(placed.metrics, placed.short);
        setActivity(placed.list);
      }
    },
    [setActivity, setMetrics],
  );
  const clearActivity = useCallback(() => setActivity([]), [setActivity]);
  const bump = useCallback(
    (accountId: string, counter: keyof AccountMetrics) => setMetrics(bumpMetric(metricsNow(), accountId, counter)),
    [setMetrics],
  );

  const disposedRef = useRef(false);
  const ctxRef = useRef<PipelineContext | null>(null);
  ctxRef.current ??= {
    config: () => configRef.current,
    services: servicesRef.current,
    activity: () => listNow(),
    putItem: (item) => {
      addToReplayBacklog(item);
      const placed = placeItems(listNow(), metricsNow(), [item], true);
      setMetrics(placed.metrics, placed.short);
      setActivity(placed.list);
    },
    updateActivityItem,
    settleReplayed,
    replayBacklog: (accountId) => replayBacklogItems(accountId),
    replayDone: (item) => removeFromReplayBacklog(item.id),
    bumpMetric: bump,
    disposed: () => disposedRef.current,
  };

  const replaying = useRef(new Set<string>());
  const owedRetries = useRef<ReturnType<typeof createOwedRetries> | null>(null);
  // `quiet`: a retry of what was left owed, shown only once it acts.
  const replayLearningBacklog = useCallback((accountId: string, quiet = false) => {
    if (replaying.current.has(accountId)) return;
    replaying.current.add(accountId);
    owedRetries.current?.started(accountId);
    beginReplay(accountId);
    void replayBacklog(accountId, ctxRef.current as PipelineContext, quiet)
      .then((finished) => {
        if (finished) {
          endReplay(accountId);
          owedRetries.current?.finished(accountId);
          // An entry left owed is replayed again later in the session, and at the next start.
        } else if (!disposedRef.current) owedRetries.current?.owed(accountId);
      })
      .catch((e) => console.error("replayLearningBacklog failed:", e))
      .finally(() => {
        replaying.current.delete(accountId);
        flushReplayBacklog();
      });
  }, []);

  owedRetries.current ??= createOwedRetries((accountId) => {
    const account = configRef.current.accounts.find((a) => a.id === accountId);
    if (account && account.enabled !== false && account.mode !== "learning" && unfinishedReplays().includes(accountId)) replayLearningBacklog(accountId, true);
  });

  // A replay a restart cut short goes on once its account is known live.
  useEffect(() => {
    if (!storesRead) return;
    for (const id of unfinishedReplays()) {
      const account = config.accounts.find((a) => a.id === id);
      if (account && account.enabled !== false && account.mode !== "learning") replayLearningBacklog(id);
    }
  }, [config.accounts, replayLearningBacklog, storesRead]);

  // Mail left undecided while the model was silent is announced again once it answers.
  useEffect(() => (storesRead ? watchForFreshDecisions(() => configRef.current.modelSettings) : undefined), [storesRead]);

  const learningBacklog = useCallback(
    () => ({ items: replayBacklogItems(), dropped: (accountId: string) => droppedFromReplayBacklog(accountId) }),
    [],
  );
  // What going live will do for the account, decided as its replay will decide.
  const goLiveForecast = useCallback(async (accountId: string) => {
    await whenJournalsLoaded();
    readStoredRef.current();
    return forecastGoLive(accountId, ctxRef.current as PipelineContext);
  }, []);

  useEffect(() => {
    let disposed = false;
    disposedRef.current = false;
    const offs: Unlisten[] = [];
    const ctx = ctxRef.current as PipelineContext;
    const ahead = carrying.current;
    const queue = createWorkQueue<NewMailEvent>(async (event) => {
      await whenJournalsLoaded();
      readStoredRef.current();
      // The slot is free once the message is decided; its handling goes on.
      let resolveDecided = () => {};
      const decided = new Promise<void>((resolve) => (resolveDecided = resolve));
      let carried = false;
      let freed = false;
      const freeSlot = () => {
        freed = true;
        resolveDecided();
      };
      const whole = handleNewMail(event, ctx, () => {
        if (carried) return;
        carried = true;
        ahead.count += 1;
        if (ahead.count <= ACTIONS_AHEAD) freeSlot();
        else ahead.waiters.push(freeSlot);
      });
      void whole
        .catch((e) => {
          // Until its slot is free, the queue tells the failure.
          if (freed) console.error("mail:new handler failed:", e);
        })
        .finally(() => {
          if (!carried) return;
          ahead.count -= 1;
          const mine = ahead.waiters.indexOf(freeSlot);
          if (mine >= 0) ahead.waiters.splice(mine, 1);
          else ahead.waiters.shift()?.();
        });
      await Promise.race([decided, whole]);
    }, {
      concurrency: QUEUE_CONCURRENCY,
      maxLength: QUEUE_MAX_LENGTH,
      watchdogMs: HANDLER_WATCHDOG_MS,
      onOverflow: (n) => console.warn(`[tandrel] mail:new event queue exceeded ${QUEUE_MAX_LENGTH} items (currently ${n})`),
      onError: (e) => console.error("mail:new handler failed:", e),
      onWatchdogTimeout: (event) =>
        console.error(
          `[tandrel] mail:new handler exceeded the ${HANDLER_WATCHDOG_MS}ms watchdog and was abandoned, freeing its queue slot: accountId=${event.accountId} seq=${event.seq}`,
        ),
    });
    queueRef.current = queue;
    const keep = (off: Unlisten) => {
      if (disposed) off();
      else offs.push(off);
    };
    (async () => {
      try {
        keep(await listenCore<NewMailEvent>("mail:new", (e) => queue.push(e.payload)));
      } catch (e) {
        logCommandFailure("Failed to listen for new mail:", e);
      }
      if (disposed) return;
      if (!readyRef.current) await new Promise<void>((resolve) => readyWaitersRef.current.push(resolve));
      // The counters the core announces are added to what their journal holds.
      await whenJournalsLoaded();
      if (disposed) return;
      try {
        await callCore("frontend_ready");
      } catch (e) {
        logCommandFailure("frontend_ready failed:", e);
      }
      try {
        keep(
          await listenCore<{ accountId?: string; kind?: string }>("account:metric", (e) => {
            const counter = e.payload?.kind ? metricEventCounters[e.payload.kind] : undefined;
            if (counter && typeof e.payload.accountId === "string") bump(e.payload.accountId, counter);
          }),
        );
      } catch (e) {
        logCommandFailure("Failed to listen for account metrics:", e);
      }
    })();
    return () => {
      disposed = true;
      disposedRef.current = true;
      owedRetries.current?.stop();
      offs.forEach((off) => off());
    };
  }, [bump]);

  const screens = useMemo(
    () => ({ addActivityItems: onceRead(addActivityItems), updateActivityItem: onceRead(updateActivityItem), clearActivity: onceRead(clearActivity) }),
    [addActivityItems, updateActivityItem, clearActivity],
  );
  return { storesRead, activity: shown.activity, accountMetrics: shown.metrics, ...screens, replayLearningBacklog, learningBacklog, goLiveForecast };
}
