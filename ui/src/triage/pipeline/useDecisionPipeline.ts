// The frame's handle on the decision pipeline: it subscribes to "mail:new"
// before telling the core the page is ready, so no announced message is
// missed. Deciding and acting on each message lives in `handleNewMail`.
import { useCallback, useEffect, useRef, useState } from "react";
import { type Unlisten } from "../../shared/channel";
import { callCore, listenCore } from "../../shared/core";
import { logCommandFailure } from "../../shared/commandErrors";
import { readStoredJson, writeStoredJson } from "../../shared/storage/localJson";
import type { Account } from "../../shared/types";
import type { ModelSettings, InterfaceSettings } from "../settings/settings";
import type { CatalogRule, CustomRule, ListEntry, ProtectionEntry } from "../rules/rules";
import {
  ACCOUNT_METRICS_KEY,
  ACTIVITY_KEY,
  ACTIVITY_LIMIT,
  parseActivity,
  type AccountMetrics,
  type ActivityItem,
} from "./activity";
import type { SidebarActivityKind } from "../../shared/sidebarActivity";

export interface PipelineConfig {
  modelSettings: ModelSettings;
  rules: CatalogRule[];
  customRules: CustomRule[];
  allowlist: ListEntry[];
  blockedSenders: ListEntry[];
  syncedContacts: unknown[];
  accounts: Account[];
  settings: InterfaceSettings;
  unsubscribeProtection: ProtectionEntry[];
  beginSidebarActivity: (kind: SidebarActivityKind) => () => void;
}

export interface PipelineContext {
  config: () => PipelineConfig;
  addActivityItems: (items: ActivityItem[]) => void;
  updateActivityItem: (id: string, fields: Partial<ActivityItem>) => void;
}

// Filled by the triage engine; until then new mail is only received.
export async function handleNewMail(_event: unknown, _ctx: PipelineContext): Promise<void> {}

export function useDecisionPipeline(config: PipelineConfig) {
  const [activity, setActivity] = useState<ActivityItem[]>(() => parseActivity(readStoredJson(ACTIVITY_KEY, [])));
  const [accountMetrics] = useState<Record<string, AccountMetrics>>(() => readStoredJson(ACCOUNT_METRICS_KEY, {}));
  const configRef = useRef(config);
  configRef.current = config;

  const store = (next: ActivityItem[]) => {
    writeStoredJson(ACTIVITY_KEY, next);
    return next;
  };
  const addActivityItems = useCallback((items: ActivityItem[]) => {
    if (items.length === 0) return;
    setActivity((prev) => store([...items, ...prev].slice(0, ACTIVITY_LIMIT)));
  }, []);
  const updateActivityItem = useCallback((id: string, fields: Partial<ActivityItem>) => {
    setActivity((prev) => store(prev.map((item) => (item.id === id ? { ...item, ...fields } : item))));
  }, []);
  const clearActivity = useCallback(() => setActivity(() => store([])), []);
  // Carrying out a previewed backlog belongs to the triage engine.
  const replayLearningBacklog = useCallback((_accountId: string) => {}, []);

  useEffect(() => {
    let disposed = false;
    let unlisten: Unlisten | null = null;
    const ctx: PipelineContext = { config: () => configRef.current, addActivityItems, updateActivityItem };
    (async () => {
      try {
        const off = await listenCore("mail:new", (e) => void handleNewMail(e.payload, ctx));
        if (disposed) off();
        else unlisten = off;
      } catch (e) {
        logCommandFailure("Failed to listen for new mail:", e);
      }
      if (disposed) return;
      try {
        await callCore("frontend_ready");
      } catch (e) {
        logCommandFailure("frontend_ready failed:", e);
      }
    })();
    return () => {
      disposed = true;
      unlisten?.();
    };
  }, [addActivityItems, updateActivityItem]);

  return { activity, accountMetrics, addActivityItems, updateActivityItem, clearActivity, replayLearningBacklog };
}
