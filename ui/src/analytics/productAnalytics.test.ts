// Product analytics against the local ingestion stand-in: what may leave,
// when, and what an opt-out leaves behind. Each case loads the module afresh,
// as a new page would.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startStandin, type Standin } from "../../../tests/peers/standin/harness.mjs";
import { standins } from "../../../tests/peers/standin/standins.mjs";

type Analytics = typeof import("./productAnalytics");
type SentEvent = { event: string; properties: Record<string, unknown> };

const TEST_KEY = "phx_" + "a1B2c3D4e5".repeat(4) + "f6G7";
const DAY = 86_400_000;

let ingest: Standin;
let pa: Analytics;

beforeAll(async () => {
  ingest = await startStandin(standins["product-analytics"]());
});
afterAll(() => ingest.close());

async function freshPage({ key = TEST_KEY }: { key?: string } = {}): Promise<Analytics> {
  vi.resetModules();
  const settings = await import("./settings");
  settings.setProductAnalyticsSettings({ projectKey: key, host: ingest.origin });
  return import("./productAnalytics");
}

beforeEach(async () => {
  localStorage.clear();
  ingest.reset();
  pa = await freshPage();
});

const sent = (): SentEvent[] => ingest.state.events;
const names = () => sent().map((e) => e.event);
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
// Long enough for a load and a batch to go out and land.
const settle = () => sleep(700);
async function waitForEvents(count: number) {
  for (let i = 0; i < 100 && sent().length < count; i++) await sleep(50);
  return sent();
}

describe("property filter", () => {
  const long = "x".repeat(65);
  const cases: [string, string, Record<string, unknown>, Record<string, unknown> | null][] = [
    ["unlisted event", "message_opened", { outcome: "success" }, null],
    ["listed names kept", "tab_changed", { tab: "rules", previous_tab: "accounts" }, { tab: "rules", previous_tab: "accounts" }],
    ["unlisted name dropped", "message_processed", { outcome: "success", action: "archive", subject: "Hi" }, { outcome: "success" }],
    ["key-ish listed name dropped", "model_saved", { provider: "anthropic", has_api_key: true }, { provider: "anthropic" }],
    ["include_api_key dropped", "settings_backup_exported", { include_api_key: true, custom_rule_count: 2 }, { custom_rule_count: 2 }],
    ["address value", "account_connected", { provider: "ann@example.com" }, {}],
    ["bare at sign", "account_connected", { provider: "ann@" }, {}],
    ["domain value", "rule_updated", { section: "domains", change: "news.Example.CO.uk" }, { section: "domains" }],
    ["domain inside text", "rule_updated", { section: "x", action: "in-shop.example/folder" }, { section: "x" }],
    ["url value", "rule_updated", { section: "x", action: "app://inbox" }, { section: "x" }],
    ["subject-like text", "first_value_reached", { action: "Your invoice is ready" }, {}],
    ["a name", "onboarding_completed", { model_provider: "Ann Smith", account_count: 1 }, { account_count: 1 }],
    ["key-like text", "model_saved", { provider: "sk-ant-api03-" + "Q".repeat(60) }, {}],
    ["65 characters", "tab_changed", { tab: long }, {}],
    ["64 characters", "tab_changed", { tab: long.slice(1) }, { tab: long.slice(1) }],
    ["version-like text", "first_value_reached", { action: "gpt-4.1" }, { action: "gpt-4.1" }],
    ["no letters after the dot", "tab_changed", { tab: "1.0.7" }, { tab: "1.0.7" }],
    ["hyphen right after", "tab_changed", { tab: "a.com-b" }, { tab: "a.com-b" }],
    ["numbers in range", "inbox_cleaner_run_completed", { days: 0, scanned_count: 1_000_000_000 }, { days: 0, scanned_count: 1_000_000_000 }],
    ["numbers out of range", "inbox_cleaner_run_completed", { days: -1, scanned_count: 1_000_000_001, failure_count: 1.5 }, {}],
    ["other types", "subscription_actioned", { kept_count: null, unsubscribe_count: "3" }, { unsubscribe_count: "3" }],
    ["objects", "subscription_actioned", { kept_count: { n: 1 }, unsubscribe_count: [1] }, {}],
    ["booleans", "settings_backup_restored", { include_api_key: true, account_prefs_applied: false }, { account_prefs_applied: false }],
  ];
  it.each(cases)("%s", (_label, event, props, expected) => {
    expect(pa.filterProductEventProps(event, props)).toEqual(expected);
  });
});

describe("choice", () => {
  it.each([
    [null, false, false],
    ["enabled", true, true],
    ["disabled", true, false],
    ["yes", false, false],
  ])("stored %s: a choice %s, enabled %s", (stored, hasChoice, enabled) => {
    if (stored !== null) localStorage.setItem(pa.PRODUCT_ANALYTICS_KEY, stored);
    expect(pa.hasProductAnalyticsChoice()).toBe(hasChoice);
    expect(pa.productAnalyticsEnabled()).toBe(enabled);
    expect(pa.anonymousAnalyticsId() !== null).toBe(enabled);
  });

  it("a blank project key keeps it off whatever the user chose", async () => {
    pa = await freshPage({ key: "  " });
    pa.setProductAnalyticsChoice(true);
    pa.trackProductEvent("tab_changed", { tab: "rules", previous_tab: "accounts" });
    await settle();
    expect(pa.productAnalyticsEnabled()).toBe(false);
    expect(pa.anonymousAnalyticsId()).toBeNull();
    expect(ingest.requests).toEqual([]);
  });

  it("sends nothing before the opt-in, and keeps nothing for after it", async () => {
    pa.initProductAnalytics();
    pa.trackProductEvent("tab_changed", { tab: "rules", previous_tab: "accounts" });
    pa.noteFilteringEnabled(2);
    pa.noteMessageProcessed("success", "archive");
    await settle();
    expect(ingest.requests).toEqual([]);
    expect(localStorage.getItem(pa.DISTINCT_ID_KEY)).toBeNull();

    pa.setProductAnalyticsChoice(true);
    await waitForEvents(1);
    await settle();
    expect(names()).toEqual(["app_opened"]);
    // The milestones asked for while off can still come later.
    pa.noteFilteringEnabled(2);
    await waitForEvents(2);
    expect(names()).toEqual(["app_opened", "filtering_enabled"]);
  });

  it("an opt-in sends app_opened with the id, the version and the installation's age", async () => {
    localStorage.setItem(pa.FIRST_OPENED_KEY, String(Date.now() - 8 * DAY - 1000));
    localStorage.setItem("tandrel:analytics:retention:1", "2026-01-01T00:00:00.000Z");
    pa.initProductAnalytics();
    pa.setProductAnalyticsChoice(true);
    const events = await waitForEvents(2);
    await settle();
    const id = localStorage.getItem(pa.DISTINCT_ID_KEY);
    expect(id).toMatch(/^[0-9a-f-]{36}$/);
    expect(pa.anonymousAnalyticsId()).toBe(id);
    expect(events.map((e) => [e.event, e.properties.installation_age_days ?? e.properties.day, e.properties.retention_day])).toEqual([
      ["app_opened", 8, 7],
      ["retention_milestone", 7, undefined],
    ]);
    for (const e of events) expect(e.properties).toMatchObject({ distinct_id: id, app_version: "1.0.7" });
    expect(localStorage.getItem("tandrel:analytics:retention:7")).not.toBeNull();
    expect(localStorage.getItem("tandrel:analytics:retention:30")).toBeNull();
    expect(ingest.requests.filter((r) => r.method === "POST").every((r) => r.json.api_key === TEST_KEY)).toBe(true);
  });

  it("opting out deletes the identifiers and marks, keeps the first start, and tells listeners", async () => {
    const seen: unknown[] = [];
    window.addEventListener(pa.PRODUCT_ANALYTICS_CHOICE_EVENT, (e) => seen.push((e as CustomEvent).detail));
    localStorage.setItem(pa.FIRST_OPENED_KEY, String(Date.now() - 31 * DAY));
    localStorage.setItem("tandrel:settings", "{}");
    pa.initProductAnalytics();
    pa.setProductAnalyticsChoice(true);
    pa.noteFilteringEnabled(1);
    pa.noteMessageProcessed("success", "archive");
    await waitForEvents(8);
    for (const key of pa.OPT_OUT_REMOVED_KEYS) expect([key, localStorage.getItem(key)]).not.toEqual([key, null]);

    pa.setProductAnalyticsChoice(false);
    for (const key of pa.OPT_OUT_REMOVED_KEYS) expect([key, localStorage.getItem(key)]).toEqual([key, null]);
    expect(localStorage.getItem(pa.FIRST_OPENED_KEY)).not.toBeNull();
    expect(localStorage.getItem("tandrel:settings")).toBe("{}");
    expect(localStorage.getItem(pa.PRODUCT_ANALYTICS_KEY)).toBe("disabled");
    expect(pa.anonymousAnalyticsId()).toBeNull();
    expect(seen).toEqual([{ enabled: true }, { enabled: false }]);

    const before = sent().length;
    pa.trackProductEvent("tab_changed", { tab: "rules", previous_tab: "accounts" });
    await settle();
    expect(sent().length).toBe(before);
  });

  it("an opt-out while the client loads sends nothing", async () => {
    pa.setProductAnalyticsChoice(true);
    pa.trackProductEvent("tab_changed", { tab: "rules", previous_tab: "accounts" });
    pa.setProductAnalyticsChoice(false);
    await settle();
    expect(ingest.requests).toEqual([]);
  });

  it("an opt-out drops events still waiting to be sent", async () => {
    pa.setProductAnalyticsChoice(true);
    await waitForEvents(1);
    pa.trackProductEvent("tab_changed", { tab: "rules", previous_tab: "accounts" });
    await sleep(50); // captured, not yet sent
    pa.setProductAnalyticsChoice(false);
    await settle();
    expect(names()).toEqual(["app_opened"]);
  });

  it("opting in again in the same page sends app_opened again, under a new id", async () => {
    localStorage.setItem(pa.FIRST_OPENED_KEY, String(Date.now() - 2 * DAY));
    pa.setProductAnalyticsChoice(true);
    await waitForEvents(2);
    const firstId = sent()[0].properties.distinct_id;
    pa.setProductAnalyticsChoice(false);
    pa.setProductAnalyticsChoice(true);
    await waitForEvents(4);
    await settle();
    expect(names()).toEqual(["app_opened", "retention_milestone", "app_opened", "retention_milestone"]);
    expect(sent()[2].properties.distinct_id).not.toBe(firstId);
  });

  it("a page reload with analytics on sends app_opened once more and no milestone twice", async () => {
    localStorage.setItem(pa.FIRST_OPENED_KEY, String(Date.now() - 2 * DAY));
    pa.setProductAnalyticsChoice(true);
    await waitForEvents(2);
    pa = await freshPage();
    pa.initProductAnalytics();
    pa.initProductAnalytics();
    await waitForEvents(3);
    await settle();
    expect(names()).toEqual(["app_opened", "retention_milestone", "app_opened"]);
  });
});

describe("milestones", () => {
  beforeEach(async () => {
    localStorage.setItem(pa.FIRST_OPENED_KEY, String(Date.now() - 5 * 3_600_000));
    pa.setProductAnalyticsChoice(true);
    await waitForEvents(1);
    ingest.reset();
  });

  it("filtering_enabled fires once, and not for zero live accounts", async () => {
    pa.noteFilteringEnabled(0);
    pa.noteFilteringEnabled(2);
    pa.noteFilteringEnabled(3);
    await settle();
    expect(sent().map((e) => [e.event, e.properties.account_count])).toEqual([["filtering_enabled", 2]]);
  });

  it("the first processed message and the first value are sent once each", async () => {
    const calls: ["success" | "failure", string | null][] = [
      ["failure", "error"],
      ["success", null],
      ["success", "archive"],
      ["success", "label"],
    ];
    for (const [outcome, action] of calls) pa.noteMessageProcessed(outcome, action);
    await waitForEvents(6);
    await settle();
    expect(sent().map((e) => [e.event, e.properties.outcome ?? e.properties.action, e.properties.first_open_age_hours])).toEqual([
      ["message_processed", "failure", undefined],
      ["first_message_processed", "failure", 5],
      ["message_processed", "success", undefined],
      ["message_processed", "success", undefined],
      ["first_value_reached", "archive", 5],
      ["message_processed", "success", undefined],
    ]);
  });

  it("milestones asked for while off leave no mark behind", async () => {
    pa.setProductAnalyticsChoice(false);
    pa.noteFilteringEnabled(1);
    pa.noteMessageProcessed("success", "archive");
    expect(localStorage.getItem("tandrel:analytics:filteringEnabled")).toBeNull();
    expect(localStorage.getItem("tandrel:analytics:firstMessageProcessed")).toBeNull();
    expect(localStorage.getItem("tandrel:analytics:firstValueReached")).toBeNull();
  });
});
