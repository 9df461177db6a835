// When the model answers again after mail was left undecided, the watchers
// announce the inbox again: a restarted watcher lists the inbox of the last
// 12 hours afresh, so the provider's own listing says which of those
// messages are still there, and the pipeline decides the undecided ones
// among them. While the model stays silent it is asked now and then,
// further apart each time; nothing is announced again without a failure
// since the last time.
import { logCommandFailure } from "../../shared/commandErrors";
import { callCore } from "../../shared/core";
import { subscribeModelAnswered } from "../modelClient/providerErrors";
import type { ModelSettings } from "../settings/settings";
import { subscribeUndecided, undecidedCount } from "./undecided";

export const PROBE_FIRST_MS = 60_000;
export const PROBE_MAX_MS = 600_000;
// The shortest time between two announcements, however the model flickers.
export const ANNOUNCE_GAP_MS = 120_000;

export interface FreshDecisionDeps {
  undecided: () => number;
  // Whether the model answers a check request now.
  modelAnswers: () => Promise<boolean>;
  announceAgain: () => Promise<void>;
  now: () => number;
  setTimer: (run: () => void, ms: number) => unknown;
  clearTimer: (timer: unknown) => void;
}

export interface FreshDecisions {
  // A message was left undecided.
  noteUndecided: () => void;
  // The model answered a request.
  noteAnswered: () => void;
  dispose: () => void;
}

export function freshDecisions(deps: FreshDecisionDeps): FreshDecisions {
  let timer: unknown = null;
  let failedSince = false;
  let wait = PROBE_FIRST_MS;
  let announcedAt = -Infinity;
  let disposed = false;

  const untilGap = () => Math.max(0, announcedAt + ANNOUNCE_GAP_MS - deps.now());
  const at = (run: () => void, ms: number) => {
    if (timer !== null) deps.clearTimer(timer);
    timer = deps.setTimer(() => {
      timer = null;
      if (!disposed) run();
    }, ms);
  };
  const announce = () => {
    if (!failedSince || deps.undecided() === 0) {
      failedSince = false;
      return;
    }
    failedSince = false;
    wait = PROBE_FIRST_MS;
    announcedAt = deps.now();
    deps.announceAgain().catch(() => {});
  };
  const probe = async () => {
    if (!failedSince || deps.undecided() === 0) return;
    const answers = await deps.modelAnswers().catch(() => false);
    if (disposed) return;
    if (answers) {
      if (untilGap() === 0) announce();
      else at(announce, untilGap());
      return;
    }
    wait = Math.min(wait * 2, PROBE_MAX_MS);
    at(() => void probe(), wait);
  };

  return {
    noteUndecided: () => {
      if (disposed) return;
      failedSince = true;
      if (timer === null) at(() => void probe(), Math.max(wait, untilGap()));
    },
    noteAnswered: () => {
      if (disposed || !failedSince) return;
      at(announce, untilGap());
    },
    dispose: () => {
      disposed = true;
      if (timer !== null) deps.clearTimer(timer);
      timer = null;
    },
  };
}

let running: (() => void) | null = null;

// The page's trigger: the model checked through the core, the watchers
// restarted for the announcement. One runs at a time: a newer one stops the
// one before. Answers its stop.
export function watchForFreshDecisions(modelSettings: () => ModelSettings): () => void {
  running?.();
  const fresh = freshDecisions({
    undecided: () => undecidedCount(Date.now()),
    modelAnswers: () => callCore("validate_model_config", { config: modelSettings() }).then(
      () => true,
      () => false,
    ),
    announceAgain: () =>
      callCore("restart_active_watchers", { reason: "model_answers" }).then(
        () => undefined,
        (e) => logCommandFailure("restart_active_watchers failed:", e),
      ),
    now: () => Date.now(),
    setTimer: (run, ms) => setTimeout(run, ms),
    clearTimer: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
  });
  const offUndecided = subscribeUndecided(fresh.noteUndecided);
  const offAnswered = subscribeModelAnswered(fresh.noteAnswered);
  const stop = () => {
    offUndecided();
    offAnswered();
    fresh.dispose();
    if (running === stop) running = null;
  };
  running = stop;
  return stop;
}
