// The scan run: fetch the last days of inbox mail of the enabled accounts
// and decide every message without acting on it. A new run number makes the
// late results of a cancelled run fall on the floor.
import { useCallback, useRef, useState } from "react";
import { callCoreText, listenCore } from "../../shared/core";
import { errorText } from "../../shared/commandErrors";
import type { Account } from "../../shared/types";
import type { CatalogRule, CustomRule, ListEntry, ProtectionEntry } from "../../triage/rules/rules";
import type { InterfaceSettings, ModelSettings } from "../../triage/settings/settings";
import { decideMessage as defaultDecide, type Decision, type DecisionInput } from "../../triage/decision/decideMessage";
import type { InboxMessage, ScanResult } from "./scannedMessage";
import { sampleMessages, type SampleOptions } from "./sampler";
import { nextTask } from "../../shared/steps";
import { classifierBodiesAhead, type BodiesAhead } from "../../triage/parsing";

export interface ScanAccountRow {
  accountId: string;
  email: string;
  provider: string;
  status: string;
  statusLabel: string;
  message: string;
}

export interface ScanState {
  phase: "idle" | "fetching" | "classifying";
  fetchProgress: number | null;
  classifyProgress: { done: number; total: number };
  // The newest rows, at most CLASSIFYING_ROWS_SHOWN; the count is of all.
  classifyingMessages: { key: string; account: string; provider: string; from: string; to: string; cc?: string; subject: string }[];
  classifyingQueued: number;
  accountStatuses: ScanAccountRow[];
}

export const CLASSIFYING_ROWS_SHOWN = 50;
// Each redraw of the scan screen costs the page's thread far more than its
// JavaScript (the web view's own restyle, layout and paint of the screen,
// drawn without the GPU); at four a second they took about half of the
// thread that also carries every decision and model request.
export const PROGRESS_INTERVAL_MS = 1000;
// Decisions that need no model call finish without waiting: the workers
// give the window a turn once this long has passed without one.
const SLICE_MS = 12;
const FETCHES_AT_ONCE = 3;

export interface InboxScanConfig {
  accounts: Account[];
  modelSettings: ModelSettings;
  rules: CatalogRule[];
  customRules: CustomRule[];
  allowlist: ListEntry[];
  blockedSenders: ListEntry[];
  syncedContacts: unknown[];
  unsubscribeProtection: ProtectionEntry[];
  settings: InterfaceSettings;
  decide?: (input: DecisionInput) => Promise<Decision>;
}

// What a finished scan left out: messages its accounts could not read, and
// accounts (their addresses) that could not be read at all.
export interface ScanShortfall {
  unreadable: number;
  unreadAccounts: string[];
  // Accounts of which only the newest messages were read (the core's bound),
  // back to the oldest of them where known.
  capped?: { email: string; newest: number; oldestMs?: number }[];
}

export const NO_SHORTFALL: ScanShortfall = { unreadable: 0, unreadAccounts: [] };

export interface RunOptions {
  // The progress stays on screen until what it answers (a promise, say) settles.
  onComplete: (results: (ScanResult | null)[], days: number, shortfall: ScanShortfall) => unknown;
  onError: (error: string) => void;
  accountIds?: string[];
  sample?: SampleOptions & { onSampled: (figures: { coveredSenders: number; totalSenders: number }) => void };
}

const idle = (): ScanState => ({
  phase: "idle",
  fetchProgress: null,
  classifyProgress: { done: 0, total: 0 },
  classifyingMessages: [],
  classifyingQueued: 0,
  accountStatuses: [],
});

const messageKey = (m: InboxMessage) => [m.accountId, m.seq, m.uid ?? "", m.messageId ?? ""].join(":");

// The decision's input for one fetched message under the run's settings.
export function decisionInputFor(msg: InboxMessage, cfg: Omit<InboxScanConfig, "decide">): DecisionInput {
  const account = cfg.accounts.find((a) => a.id === msg.accountId);
  return {
    from: msg.from,
    sender: msg.sender,
    subject: msg.subject,
    to: msg.to,
    cc: msg.cc,
    accountEmail: account?.email ?? "",
    accountId: msg.accountId,
    body: msg.body,
    contentHeaders: msg.contentHeaders,
    listId: msg.listId,
    unsubscribeLinks: msg.unsubscribeLinks ?? [],
    accountAutoUnsubscribeEnabled: account?.autoUnsubscribeEnabled ?? cfg.settings.autoUnsubscribeByDefault,
    allowlist: cfg.allowlist,
    blockedSenders: cfg.blockedSenders,
    syncedContacts: cfg.syncedContacts,
    unsubscribeProtection: cfg.unsubscribeProtection,
    rules: cfg.rules,
    customRules: cfg.customRules,
    modelConfig: cfg.modelSettings,
    markAsReadDefault: cfg.settings.markAsReadByDefault,
    markAsReadNoMatterWhat: cfg.settings.markAsReadNoMatterWhat,
    postUnsubscribeAction: cfg.settings.postUnsubscribeAction,
    postUnsubscribeFolder: cfg.settings.postUnsubscribeFolder,
    spamhausEnabled: cfg.settings.spamhausEnabled,
  };
}

export function useInboxScan(config: InboxScanConfig) {
  const [state, setState] = useState<ScanState>(idle);
  const runNumber = useRef(0);
  const configRef = useRef(config);
  configRef.current = config;

  const cancel = useCallback(() => {
    runNumber.current += 1;
    setState(idle());
  }, []);

  const run = useCallback(async (days: number, options: RunOptions) => {
    const mine = ++runNumber.current;
    const live = () => runNumber.current === mine;
    const cfg = configRef.current;
    const wanted = options.accountIds && options.accountIds.length > 0 ? options.accountIds : null;
    const accounts = cfg.accounts.filter((a) => a.enabled !== false && (!wanted || wanted.includes(a.id)));
    setState({
      ...idle(),
      phase: "fetching",
      accountStatuses: accounts.map((a) => ({
        accountId: a.id,
        email: a.email,
        provider: a.provider,
        status: "queued",
        statusLabel: "Queued",
        message: "Waiting to fetch",
      })),
    });

    const offs: (() => void)[] = [];
    const listen = async (event: string, handler: (p: Record<string, unknown>) => void) => {
      try {
        offs.push(await listenCore<Record<string, unknown>>(event, (e) => live() && handler(e.payload ?? {})));
      } catch {
        // progress is decoration; the fetch itself reports failures
      }
    };
    // One figure per account of this scan, its latest: an abandoned scan's
    // fetch still running in the core ends with the same event, and must
    // neither add to this one's count nor bring in an account it left out.
    const unreadableOf = new Map<string, number>();
    // The core answers a scan with what the other accounts gave: an account
    // that failed is known only by its closing event.
    const failedOf = new Map<string, string>();
    const cappedOf = new Map<string, NonNullable<ScanShortfall["capped"]>[number]>();
    await listen("inbox:fetch:account", (p) => {
      const id = String(p.accountId ?? "");
      const status = String(p.status ?? "");
      const account = accounts.find((a) => a.id === id);
      unreadableOf.delete(id);
      failedOf.delete(id);
      cappedOf.delete(id);
      if (account && status === "ok") unreadableOf.set(id, typeof p.unreadable === "number" && p.unreadable > 0 ? p.unreadable : 0);
      else if (account && status === "error") failedOf.set(id, account.email || id);
      if (account && status === "ok" && typeof p.capped === "number" && p.capped > 0)
        cappedOf.set(id, { email: account.email || id, newest: p.capped, ...(typeof p.oldestMs === "number" ? { oldestMs: p.oldestMs } : {}) });
      setState((s) => {
        const rows = [...s.accountStatuses];
        const at = rows.findIndex((r) => r.accountId === id);
        if (status === "fetching") {
          const via = p.provider === "outlook" || p.provider === "icloud" ? "using IMAP" : "using API";
          const row = {
            accountId: id,
            email: String(p.email ?? ""),
            provider: String(p.provider ?? ""),
            status,
            statusLabel: "Fetching",
            message: `Fetching mailbox data · ${via}`,
          };
          if (at < 0) rows.push(row);
          else rows[at] = { ...rows[at], ...row };
        } else if (at >= 0) {
          rows[at] = { ...rows[at], status, statusLabel: "Done", message: "Fetch complete" };
        }
        return { ...s, accountStatuses: rows };
      });
    });
    // One fetch per account, in the account list's order, so that the
    // decisions start on the first account's messages while the core is
    // still fetching the rest; the concatenation is the list one fetch of
    // them all would answer. The sampler needs every message first.
    const parts: (string[] | null)[] = !options.sample && accounts.length > 1 ? accounts.map((a) => [a.id]) : [wanted];
    let answered = 0;
    await listen("inbox:fetch:progress", (p) => {
      const fraction = typeof p.fraction === "number" ? p.fraction : 0;
      // An event does not say which account's fetch it is of: at most the
      // answered accounts and one more, never more than is done.
      const overall = Math.min((answered + Math.min(Math.max(fraction, 0), 1)) / parts.length, 1);
      setState((s) => ({ ...s, fetchProgress: Math.max(s.fetchProgress ?? 0, overall) }));
    });

    const decide = cfg.decide ?? defaultDecide;
    const messages: InboxMessage[] = [];
    const bodies: string[] = [];
    const bodyHeaders: string[] = [];
    const results: (ScanResult | null)[] = [];
    let fetching = true;
    let failed = false;
    const going = () => live() && !failed;
    // Workers that have caught up with the fetch wait here for the next
    // account's messages or for the end of the fetch.
    let arrived: () => void = () => {};
    let more = new Promise<void>((r) => (arrived = r));
    const announce = () => {
      const wake = arrived;
      more = new Promise<void>((r) => (arrived = r));
      wake();
    };
    const workers = cfg.modelSettings.provider === "ollama" ? 1 : 4;
    let next = 0;
    const seen = new Set<string>();
    // The panel is redrawn at most every PROGRESS_INTERVAL_MS, not once per
    // message: a redraw of the whole screen per decision cost more than most
    // decisions.
    let queuedRows: ScanState["classifyingMessages"] = [];
    let queued = 0;
    let done = 0;
    let flushTimer: ReturnType<typeof setTimeout> | null = null;
    const flush = () => {
      if (flushTimer !== null) clearTimeout(flushTimer);
      flushTimer = null;
      if (!going() || (queued === 0 && done === 0)) return;
      const rows = queuedRows;
      const [q, d] = [queued, done];
      queuedRows = [];
      queued = 0;
      done = 0;
      // The total is known once every account is fetched; until then the
      // fetch is on screen and the count waits for it.
      const total = fetching ? 0 : messages.length;
      setState((s) => ({
        ...s,
        classifyingQueued: s.classifyingQueued + q,
        classifyingMessages: rows.length === 0 ? s.classifyingMessages : [...rows, ...s.classifyingMessages].slice(0, CLASSIFYING_ROWS_SHOWN),
        classifyProgress: { done: fetching ? s.classifyProgress.done + d : Math.min(s.classifyProgress.done + d, total), total },
      }));
    };
    const later = () => {
      if (flushTimer === null) flushTimer = setTimeout(flush, PROGRESS_INTERVAL_MS);
    };
    // When the window last had a turn: a zero-delay timer runs only between
    // tasks, so a worker back from a model request starts a fresh slice.
    let sliceStart = performance.now();
    let marking = false;
    const markTurn = () => {
      if (marking) return;
      marking = true;
      setTimeout(() => {
        marking = false;
        sliceStart = performance.now();
      }, 0);
    };
    // The walker reads the list as it grows.
    let ahead = null as BodiesAhead | null;
    const work = async () => {
      for (;;) {
        if (!going()) return;
        if (next >= messages.length) {
          if (!fetching) return;
          await more;
          continue;
        }
        const index = next++;
        ahead?.reach(index);
        const msg = messages[index];
        const account = cfg.accounts.find((a) => a.id === msg.accountId);
        const key = messageKey(msg);
        if (!seen.has(key)) {
          seen.add(key);
          queued += 1;
          // Only the newest rows are kept: copying every row into a new
          // list per message grew with the square of the scan.
          queuedRows.unshift({
            key,
            account: account?.email || msg.accountId,
            provider: account?.provider ?? "",
            from: msg.from,
            to: msg.to,
            cc: msg.cc,
            subject: msg.subject,
          });
          if (queuedRows.length > CLASSIFYING_ROWS_SHOWN) queuedRows.length = CLASSIFYING_ROWS_SHOWN;
          later();
        }
        try {
          const decision = await decide(decisionInputFor(msg, cfg));
          results[index] = { msg, decision };
        } catch {
          results[index] = null;
        }
        done += 1;
        later();
        markTurn();
        if (performance.now() - sliceStart >= SLICE_MS) {
          await nextTask();
          sliceStart = performance.now();
        }
      }
    };
    const deciding = Promise.all(Array.from({ length: workers }, work));
    const fetchAll = async (): Promise<string | null> => {
      // Each account's answer is text until its turn: answers land together,
      // and reading each (megabytes of bodies) holds the page's thread for
      // tens of milliseconds; each is read in a task of its own.
      const calls: Promise<string>[] = [];
      const start = (k: number) => {
        // The core keeps every account's bodies of the scan for its save.
        const args = k === 0 ? { days, accountIds: parts[k] } : { days, accountIds: parts[k], continuesScan: true };
        calls[k] = callCoreText("fetch_inbox_messages", args);
        calls[k].then(() => (answered += 1), () => {});
      };
      for (let part = 0; part < parts.length; part++) {
        if (!calls[part]) start(part);
        let answer: unknown;
        try {
          const text = await calls[part];
          await nextTask();
          answer = JSON.parse(text);
        } catch (e) {
          return errorText(e);
        }
        // The first account's bodies replace the last scan's; after them
        // the next accounts are fetched as many at once as one fetch of
        // them all would.
        if (!live()) return null;
        for (let k = part + 1; k < Math.min(parts.length, part + 1 + FETCHES_AT_ONCE); k++) if (!calls[k]) start(k);
        let batch = Array.isArray(answer) ? (answer as InboxMessage[]) : [];
        if (options.sample) {
          const { sampled, report } = sampleMessages(batch, options.sample);
          batch = sampled;
          options.sample.onSampled({ coveredSenders: report.coveredSenders, totalSenders: report.totalSenders });
        }
        for (const m of batch) {
          messages.push(m);
          bodies.push(m.body ?? "");
          bodyHeaders.push(m.contentHeaders ?? "");
          results.push(null);
        }
        if (!ahead && bodies.length > 0) ahead = classifierBodiesAhead(bodies, bodyHeaders);
        announce();
      }
      return null;
    };
    let failure: string | null;
    try {
      failure = await fetchAll();
    } finally {
      offs.forEach((off) => off());
    }
    if (failure !== null) failed = true;
    fetching = false;
    announce();
    if (failure !== null || !live()) {
      ahead?.stop();
      if (failure !== null && live()) {
        setState(idle());
        options.onError(failure);
      }
      return;
    }

    const total = messages.length;
    setState((s) => ({ ...s, phase: "classifying", classifyProgress: { done: Math.min(s.classifyProgress.done, total), total } }));
    try {
      await deciding;
    } finally {
      ahead?.stop();
    }
    flush();
    if (!live()) return;
    let unreadable = 0;
    for (const n of unreadableOf.values()) unreadable += n;
    await options.onComplete(results, days, { unreadable, unreadAccounts: [...failedOf.values()], ...(cappedOf.size > 0 ? { capped: [...cappedOf.values()] } : {}) });
    if (live()) setState(idle());
  }, []);

  return { run, cancel, state };
}
