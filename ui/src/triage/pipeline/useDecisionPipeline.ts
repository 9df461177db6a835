// The frame's handle on the decision pipeline: it subscribes to "mail:new"
// before telling the core the page is ready, so no announced message is
// missed, and tells it only once `ready` (the account list and the model
// key are loaded), so that no message arrives before it can be decided.
// Every event is queued for the handler (three at a time).
import { useCallback, useEffect, useRef, useState } from "react";
import { type Unlisten } from "../../shared/channel";
import { callCore, listenCore } from "../../shared/core";
import { logCommandFailure } from "../../shared/commandErrors";
import { reportStoredValue } from "../../shared/storage/localJson";
import { noteMessageProcessed } from "../../analytics/productAnalytics";
import { saveActivity, saveMetrics, storedActivity, storedMetrics } from "./activityStore";
import {
  ACTIVITY_KEY,
  bumpMetric,
  countItems,
  loadMetrics,
  loggableAction,
  metricEventCounters,
  parseActivity,
  uncountItem,
  withItemsAtHead,
  type AccountMetrics,
  type ActivityItem,
  type MetricsMap,
} from "./activity";
import {
  defaultPipelineServices,
  handleNewMail,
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
} from "./replayBacklog";
import { createWorkQueue, type WorkQueue } from "./workQueue";

export type { PipelineConfig } from "./pipeline";

export const QUEUE_CONCURRENCY = 3;
export const QUEUE_MAX_LENGTH = 2_000;
export const HANDLER_WATCHDOG_MS = 135_000;
// While mail waits in the queue the list and the counters change several
// times per message; the frame is then drawn again at most this often.
export const SHOWN_INTERVAL_MS = 100;

// A preview and the action later carried out are two different records.
const logKey = (item: ActivityItem, action: string) => `${action}${item.previewed ? ":previewed" : ""}`;

// One record per action an item takes: its id is the message's own.
function logAction(item: ActivityItem, logged: Map<string, string>): void {
  const action = loggableAction(item);
  if (!action) return;
  const key = logKey(item, action);
  if (logged.get(item.id) === key) return;
  logged.set(item.id, key);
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
  if (item.previewed) args.previewed = true;
  callCore("record_analytics_event", args).catch((e) => logCommandFailure("record_analytics_event failed:", e));
  noteMessageProcessed(action === "error" ? "failure" : "success", action);
}

function logActions(items: ActivityItem[], logged: Map<string, string>): void {
  for (const item of items) logAction(item, logged);
  // Items that fell off the list need no memory.
  if (logged.size > items.length * 2) {
    const ids = new Set(items.map((i) => i.id));
    for (const id of logged.keys()) if (!ids.has(id)) logged.delete(id);
  }
}

export function useDecisionPipeline(config: PipelineConfig, services?: PipelineServices, ready = true) {
  const activityRef = useRef<ActivityItem[] | null>(null);
  const metricsRef = useRef<MetricsMap | null>(null);
  const loggedRef = useRef<Map<string, string> | null>(null);
  if (activityRef.current === null) {
    const stored = storedActivity();
    activityRef.current = parseActivity(stored.raw, (e) => reportStoredValue(ACTIVITY_KEY, e.message));
    const metrics = storedMetrics();
    metricsRef.current = loadMetrics(metrics.present ? (metrics.raw ?? {}) : null, activityRef.current);
    loggedRef.current = new Map();
    for (const item of activityRef.current) {
      const action = loggableAction(item);
      if (action) loggedRef.current.set(item.id, logKey(item, action));
    }
  }
  const [shown, setShown] = useState(() => ({ activity: activityRef.current as ActivityItem[], metrics: metricsRef.current as MetricsMap }));
  const queueRef = useRef<WorkQueue<NewMailEvent> | null>(null);
  const shownTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const shownAt = useRef(-Infinity);
  const showNow = useCallback(() => {
    if (shownTimer.current !== null) clearTimeout(shownTimer.current);
    shownTimer.current = null;
    shownAt.current = performance.now();
    setShown({ activity: activityRef.current as ActivityItem[], metrics: metricsRef.current as MetricsMap });
  }, []);
  const show = useCallback(() => {
    if (shownTimer.current !== null) return;
    const since = performance.now() - shownAt.current;
    const waiting = (queueRef.current?.size() ?? 0) > QUEUE_CONCURRENCY;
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
    saveActivity(activityRef.current as ActivityItem[], next);
    activityRef.current = next;
    show();
    logActions(next, loggedRef.current as Map<string, string>);
  }, [show]);
  const setMetrics = useCallback((next: MetricsMap) => {
    saveMetrics(metricsRef.current as MetricsMap, next);
    metricsRef.current = next;
    show();
  }, [show]);

  const addActivityItems = useCallback(
    (items: ActivityItem[]) => {
      if (items.length === 0) return;
      for (const item of [...items].reverse()) addToReplayBacklog(item);
      setMetrics(countItems(metricsRef.current as MetricsMap, items));
      setActivity(withItemsAtHead(activityRef.current as ActivityItem[], items));
    },
    [setActivity, setMetrics],
  );
  const updateActivityItem = useCallback(
    (id: string, fields: Partial<ActivityItem>) => {
      updateReplayBacklog(id, fields);
      setActivity((activityRef.current as ActivityItem[]).map((item) => (item.id === id ? { ...item, ...fields } : item)));
    },
    [setActivity],
  );
  const settleReplayed = useCallback(
    (item: ActivityItem, fields: Partial<ActivityItem>) => {
      const list = activityRef.current as ActivityItem[];
      if (list.some((i) => i.id === item.id)) setActivity(list.map((i) => (i.id === item.id ? { ...i, ...fields } : i)));
      else logAction({ ...item, ...fields }, loggedRef.current as Map<string, string>);
    },
    [setActivity],
  );
  const clearActivity = useCallback(() => setActivity([]), [setActivity]);
  const bump = useCallback(
    (accountId: string, counter: keyof AccountMetrics) => setMetrics(bumpMetric(metricsRef.current as MetricsMap, accountId, counter)),
    [setMetrics],
  );

  const disposedRef = useRef(false);
  const ctxRef = useRef<PipelineContext | null>(null);
  ctxRef.current ??= {
    config: () => configRef.current,
    services: servicesRef.current,
    activity: () => activityRef.current as ActivityItem[],
    putItem: (item) => {
      addToReplayBacklog(item);
      const list = activityRef.current as ActivityItem[];
      const earlier = list.find((i) => i.id === item.id);
      if (earlier) setMetrics(uncountItem(metricsRef.current as MetricsMap, earlier));
      setActivity(withItemsAtHead(list, [item]));
    },
    updateActivityItem,
    settleReplayed,
    replayBacklog: (accountId) => replayBacklogItems(accountId),
    replayDone: (item) => removeFromReplayBacklog(item.id),
    bumpMetric: bump,
    disposed: () => disposedRef.current,
  };

  const replaying = useRef(new Set<string>());
  const replayLearningBacklog = useCallback((accountId: string) => {
    if (replaying.current.has(accountId)) return;
    replaying.current.add(accountId);
    beginReplay(accountId);
    void replayBacklog(accountId, ctxRef.current as PipelineContext)
      .then(() => {
        if (!disposedRef.current) endReplay(accountId);
      })
      .catch((e) => console.error("replayLearningBacklog failed:", e))
      .finally(() => {
        replaying.current.delete(accountId);
        flushReplayBacklog();
      });
  }, []);

  // A replay a restart cut short goes on once its account is known live.
  useEffect(() => {
    for (const id of unfinishedReplays()) {
      const account = config.accounts.find((a) => a.id === id);
      if (account && account.enabled !== false && account.mode !== "learning") replayLearningBacklog(id);
    }
  }, [config.accounts, replayLearningBacklog]);

  const learningBacklog = useCallback(
    () => ({ items: replayBacklogItems(), dropped: (accountId: string) => droppedFromReplayBacklog(accountId) }),
    [],
  );

  useEffect(() => {
    let disposed = false;
    disposedRef.current = false;
    const offs: Unlisten[] = [];
    const ctx = ctxRef.current as PipelineContext;
    const queue = createWorkQueue<NewMailEvent>((event) => handleNewMail(event, ctx), {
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
      offs.forEach((off) => off());
    };
  }, [bump]);

  return { activity: shown.activity, accountMetrics: shown.metrics, addActivityItems, updateActivityItem, clearActivity, replayLearningBacklog, learningBacklog };
}
