// The scan run: fetch the last days of inbox mail of the enabled accounts
// and decide every message without acting on it. A new run number makes the
// late results of a cancelled run fall on the floor.
import { useCallback, useRef, useState } from "react";
import { callCore, listenCore } from "../../shared/core";
import { errorText } from "../../shared/commandErrors";
import type { Account } from "../../shared/types";
import type { CatalogRule, CustomRule, ListEntry, ProtectionEntry } from "../../triage/rules/rules";
import type { InterfaceSettings, ModelSettings } from "../../triage/settings/settings";
import { decideMessage as defaultDecide, type Decision, type DecisionInput } from "../../triage/decision/decideMessage";
import type { InboxMessage, ScanResult } from "./scannedMessage";
import { sampleMessages, type SampleOptions } from "./sampler";
import { nextTask } from "../../shared/steps";
import { classifierBodiesAhead } from "../../triage/parsing";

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

export interface RunOptions {
  onComplete: (results: (ScanResult | null)[], days: number) => void;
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
    await listen("inbox:fetch:account", (p) => {
      const id = String(p.accountId ?? "");
      const status = String(p.status ?? "");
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
    await listen("inbox:fetch:progress", (p) => {
      const fraction = typeof p.fraction === "number" ? p.fraction : 0;
      setState((s) => ({ ...s, fetchProgress: Math.max(s.fetchProgress ?? 0, fraction) }));
    });

    let messages: InboxMessage[];
    try {
      const answer = await callCore<InboxMessage[]>("fetch_inbox_messages", { days, accountIds: wanted });
      messages = Array.isArray(answer) ? answer : [];
    } catch (e) {
      offs.forEach((off) => off());
      if (live()) {
        setState(idle());
        options.onError(errorText(e));
      }
      return;
    }
    offs.forEach((off) => off());
    if (!live()) return;

    if (options.sample) {
      const { sampled, report } = sampleMessages(messages, options.sample);
      messages = sampled;
      options.sample.onSampled({ coveredSenders: report.coveredSenders, totalSenders: report.totalSenders });
    }

    setState((s) => ({ ...s, phase: "classifying", classifyProgress: { done: 0, total: messages.length } }));
    const decide = cfg.decide ?? defaultDecide;
    const results: (ScanResult | null)[] = new Array(messages.length).fill(null);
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
      if (!live() || (queued === 0 && done === 0)) return;
      const rows = queuedRows;
      const [q, d] = [queued, done];
      queuedRows = [];
      queued = 0;
      done = 0;
      setState((s) => ({
        ...s,
        classifyingQueued: s.classifyingQueued + q,
        classifyingMessages: rows.length === 0 ? s.classifyingMessages : [...rows, ...s.classifyingMessages].slice(0, CLASSIFYING_ROWS_SHOWN),
        classifyProgress: { done: Math.min(s.classifyProgress.done + d, messages.length), total: messages.length },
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
    const ahead = classifierBodiesAhead(messages.map((m) => m.body ?? ""));
    const work = async () => {
      while (live() && next < messages.length) {
        const index = next++;
        ahead.reach(index);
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
    try {
      await Promise.all(Array.from({ length: Math.min(workers, Math.max(messages.length, 1)) }, work));
    } finally {
      ahead.stop();
    }
    flush();
    if (!live()) return;
    options.onComplete(results, days);
    setState(idle());
  }, []);

  return { run, cancel, state };
}
