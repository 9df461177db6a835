// Product analytics seen from the rest of the interface: nothing leaves the
// page unless the user opted in, the client is fetched only then, and only
// listed events with bounded, non-identifying values are handed to it.
import { loadAnalyticsModule } from "./loadModule";
import type { AnalyticsClient, EventProperties } from "./module";
import { APP_VERSION } from "../shared/appVersion";
import { productAnalyticsSettings } from "./settings";
import { readStoredText, removeStored, writeStoredText } from "../shared/storage/localJson";

export const PRODUCT_ANALYTICS_KEY = "tandrel:privacy:productAnalytics";
export const PRODUCT_ANALYTICS_CHOICE_EVENT = "tandrel:product-analytics-choice";
export const DISTINCT_ID_KEY = "tandrel:analytics:anonymousDistinctId";
export const FIRST_OPENED_KEY = "tandrel:installation:firstOpenedAt";
const FIRST_MESSAGE_MARK = "tandrel:analytics:firstMessageProcessed";
const FIRST_VALUE_MARK = "tandrel:analytics:firstValueReached";
const FILTERING_MARK = "tandrel:analytics:filteringEnabled";
const RETENTION_DAYS = [1, 7, 30] as const;
const retentionMark = (day: number) => `tandrel:analytics:retention:${day}`;

// Marks of this installation's milestones; all go when the user opts out.
export const OPT_OUT_REMOVED_KEYS = [DISTINCT_ID_KEY, FIRST_MESSAGE_MARK, FIRST_VALUE_MARK, FILTERING_MARK, ...RETENTION_DAYS.map(retentionMark)];

export type ProductEventProps = Record<string, unknown>;

export const ALLOWED_EVENTS: Readonly<Record<string, readonly string[]>> = {
  app_opened: ["installation_age_days", "retention_day"],
  tab_changed: ["tab", "previous_tab"],
  onboarding_started: ["entry_point"],
  onboarding_completed: ["account_count", "model_provider", "rule_count"],
  account_connected: ["provider"],
  account_removed: ["provider"],
  model_saved: ["provider", "has_api_key"],
  rule_created: ["section", "rule_action"],
  rule_updated: ["section", "action", "change", "rule_field"],
  rule_deleted: ["section"],
  subscription_actioned: ["kept_count", "unsubscribe_count"],
  inbox_cleaner_run_started: ["days", "account_count", "enabled_rule_count"],
  inbox_cleaner_run_completed: ["days", "scanned_count", "actionable_count", "mail_actions_applied", "unsubscribe_actions_applied", "failure_count"],
  settings_backup_exported: ["include_api_key", "custom_rule_count", "account_pref_count"],
  settings_backup_restored: ["include_api_key", "custom_rule_count", "account_prefs_applied", "account_prefs_in_file"],
  filtering_enabled: ["account_count"],
  message_processed: ["outcome"],
  first_message_processed: ["outcome", "first_open_age_hours"],
  first_value_reached: ["action", "first_open_age_hours"],
  retention_milestone: ["day"],
};

// Even a listed name is dropped when it could name what a value identifies.
const SENSITIVE_NAME = /email|sender|subject|body|token|secret|api.?key|domain|account.?id|rule.?id|message|prompt|url/i;
const DOMAIN_SHAPE = /(?<![a-z0-9-])(?:[a-z0-9-]+\.)+[a-z]{2,}(?![a-z0-9-])/i;
// Every value a caller means to send is a single token; text with spaces is a
// subject, a name or a sentence.
const WHITE_SPACE = /\s/;

function allowedValue(value: unknown): boolean {
  if (typeof value === "boolean") return true;
  if (typeof value === "number") return Number.isInteger(value) && value >= 0 && value <= 1_000_000_000;
  if (typeof value === "string") return value.length <= 64 && !value.includes("@") && !value.includes("://") && !DOMAIN_SHAPE.test(value) && !WHITE_SPACE.test(value);
  return false;
}

// The listed, non-sensitive properties whose values are bounded; null for an
// event that is not listed.
export function filterProductEventProps(event: string, props: ProductEventProps): EventProperties | null {
  if (!Object.prototype.hasOwnProperty.call(ALLOWED_EVENTS, event)) return null;
  const kept: EventProperties = {};
  for (const name of ALLOWED_EVENTS[event]) {
    if (SENSITIVE_NAME.test(name) || !Object.prototype.hasOwnProperty.call(props, name)) continue;
    const value = props[name];
    if (allowedValue(value)) kept[name] = value as string | number | boolean;
  }
  return kept;
}

function storageUsable(): boolean {
  try {
    const probe = "tandrel:analytics:probe";
    localStorage.setItem(probe, "1");
    localStorage.removeItem(probe);
    return true;
  } catch {
    return false;
  }
}

export function hasProductAnalyticsChoice(): boolean {
  const v = readStoredText(PRODUCT_ANALYTICS_KEY);
  return v === "enabled" || v === "disabled";
}

export function storedProductAnalyticsChoice(): boolean {
  return readStoredText(PRODUCT_ANALYTICS_KEY) === "enabled";
}

// A blank project key switches the feature off whatever the user chose.
export function productAnalyticsEnabled(): boolean {
  return storedProductAnalyticsChoice() && productAnalyticsSettings().projectKey.trim() !== "";
}

function newDistinctId(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  let s = "";
  while (s.length < 24) s += Math.random().toString(36).slice(2);
  return `tandrel_${s.slice(0, 24)}`;
}

function ensureDistinctId(): string {
  const stored = readStoredText(DISTINCT_ID_KEY);
  if (stored) return stored;
  const id = newDistinctId();
  writeStoredText(DISTINCT_ID_KEY, id);
  return readStoredText(DISTINCT_ID_KEY) === id ? id : "anonymous";
}

export function anonymousAnalyticsId(): string | null {
  return productAnalyticsEnabled() ? ensureDistinctId() : null;
}

function firstOpenedAt(): number | null {
  const v = Number(readStoredText(FIRST_OPENED_KEY));
  return Number.isFinite(v) && v > 0 ? v : null;
}

const wholeSince = (unitMs: number) => {
  const first = firstOpenedAt();
  return first === null ? 0 : Math.max(0, Math.floor((Date.now() - first) / unitMs));
};

// --- The client ------------------------------------------------------------------

let client: AnalyticsClient | null = null;
let loading: Promise<AnalyticsClient | null> | null = null;
let appOpenedSent = false;

async function loadClient(): Promise<AnalyticsClient | null> {
  try {
    const mod = await loadAnalyticsModule();
    if (!productAnalyticsEnabled()) return null;
    const settings = productAnalyticsSettings();
    const distinctId = ensureDistinctId();
    const c = mod.createAnalyticsClient();
    c.init(settings.projectKey.trim(), {
      api_host: settings.host,
      autocapture: false,
      capture_pageleave: false,
      capture_pageview: false,
      persistence: "memory",
      person_profiles: "never",
    });
    c.opt_in_capturing();
    c.register({ app_version: APP_VERSION });
    c.identify(distinctId, { app_version: APP_VERSION });
    client = c;
    if (!appOpenedSent) {
      appOpenedSent = true;
      sendOpened(c);
    }
    return c;
  } catch (e) {
    console.warn("PostHog init failed:", e);
    client = null;
    return null;
  }
}

// At most one load at a time; every caller waits for the same one.
function ensureClient(): Promise<AnalyticsClient | null> {
  if (!productAnalyticsEnabled()) return Promise.resolve(null);
  if (client) return Promise.resolve(client);
  loading ??= loadClient().finally(() => {
    loading = null;
  });
  return loading;
}

function capture(c: AnalyticsClient, event: string, props: ProductEventProps): void {
  const kept = filterProductEventProps(event, props);
  if (kept) c.capture(event, { app_version: APP_VERSION, ...kept });
}

function sendOpened(c: AnalyticsClient): void {
  const age = wholeSince(86_400_000);
  const retentionDay = [30, 7, 1].find((d) => age >= d) ?? 0;
  capture(c, "app_opened", { installation_age_days: age, retention_day: retentionDay });
  for (const day of RETENTION_DAYS) {
    if (age < day || readStoredText(retentionMark(day)) !== null) continue;
    capture(c, "retention_milestone", { day });
    writeStoredText(retentionMark(day), new Date().toISOString());
  }
}

export function initProductAnalytics(): void {
  if (storageUsable() && firstOpenedAt() === null) writeStoredText(FIRST_OPENED_KEY, String(Date.now()));
  void ensureClient();
}

export function trackProductEvent(event: string, props: ProductEventProps = {}): void {
  if (!productAnalyticsEnabled() || filterProductEventProps(event, props) === null) return;
  void ensureClient().then((c) => {
    // The user may have opted out while the client loaded.
    if (c && c === client && productAnalyticsEnabled()) capture(c, event, props);
  });
}

export function setProductAnalyticsChoice(enabled: boolean): void {
  writeStoredText(PRODUCT_ANALYTICS_KEY, enabled ? "enabled" : "disabled");
  if (enabled) {
    ensureDistinctId();
    void ensureClient();
  } else {
    if (client) {
      client.opt_out_capturing();
      client.reset();
    }
    client = null;
    appOpenedSent = false;
    for (const key of OPT_OUT_REMOVED_KEYS) removeStored(key);
  }
  try {
    window.dispatchEvent(new CustomEvent(PRODUCT_ANALYTICS_CHOICE_EVENT, { detail: { enabled } }));
  } catch {
    // no window to tell
  }
}

// --- Milestones ------------------------------------------------------------------

// Sent once per installation (until an opt-out), when accounts first go live.
export function noteFilteringEnabled(liveAccountCount: number): void {
  if (liveAccountCount < 1 || !productAnalyticsEnabled() || readStoredText(FILTERING_MARK) !== null) return;
  writeStoredText(FILTERING_MARK, new Date().toISOString());
  trackProductEvent("filtering_enabled", { account_count: liveAccountCount });
}

// One decided message; the first ever and the first that did something for
// the user are also remembered, once each.
export function noteMessageProcessed(outcome: "success" | "failure", action: string | null): void {
  trackProductEvent("message_processed", { outcome });
  if (!productAnalyticsEnabled()) return;
  const now = new Date().toISOString();
  if (readStoredText(FIRST_MESSAGE_MARK) === null) {
    writeStoredText(FIRST_MESSAGE_MARK, now);
    trackProductEvent("first_message_processed", { outcome, first_open_age_hours: wholeSince(3_600_000) });
  }
  if (outcome === "success" && action && readStoredText(FIRST_VALUE_MARK) === null) {
    writeStoredText(FIRST_VALUE_MARK, now);
    trackProductEvent("first_value_reached", { action, first_open_age_hours: wholeSince(3_600_000) });
  }
}
