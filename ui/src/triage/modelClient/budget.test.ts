import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  BUDGET_WINDOW_MS,
  HourlyCallBudget,
  PAUSE_MS,
  PAUSED_ACCOUNTS_KEY,
  classificationBudget,
  classificationBudgetCallback,
  isClassificationPaused,
  pauseClassification,
  pausedAccountsSnapshot,
  resumeClassification,
  subscribePausedAccounts,
} from "./budget";
import { clearProviderError, getProviderError } from "./providerErrors";
import { defaultModelSettings } from "../settings/settings";

const fresh = () => {
  delete (globalThis as { __tandrel_classification_paused_accounts__?: unknown }).__tandrel_classification_paused_accounts__;
};

beforeEach(() => {
  localStorage.clear();
  fresh();
  classificationBudget.reset();
  clearProviderError();
});
afterEach(() => vi.useRealTimers());

describe("HourlyCallBudget", () => {
  it("counts per key in fixed windows that open at the first check after the last one closed", () => {
    let now = 1_000_000;
    const b = new HourlyCallBudget(() => now);
    expect(b.check("a", 2)).toMatchObject({ allowed: true, used: 1 });
    expect(b.check("b", 2)).toMatchObject({ allowed: true, used: 1 });
    now += 10 * 60_000;
    expect(b.check("a", 2)).toMatchObject({ allowed: true, used: 2 });
    expect(b.check("a", 2)).toMatchObject({ allowed: false, justExhausted: true, killSwitchTripped: false, consecutiveExhaustedWindows: 1 });
    expect(b.check("a", 2)).toMatchObject({ allowed: false, justExhausted: false });
    // 59 minutes after the window opened it is still the same window: not a sliding hour.
    now = 1_000_000 + BUDGET_WINDOW_MS - 1;
    expect(b.check("a", 2).allowed).toBe(false);
    now = 1_000_000 + BUDGET_WINDOW_MS;
    expect(b.check("a", 2)).toMatchObject({ allowed: true, used: 1, consecutiveExhaustedWindows: 1 });
    expect(b.check("a", 2.9)).toMatchObject({ allowed: true, used: 2, limit: 2 });
  });

  it("trips the pause on the third exhausted window in a row, and a quiet window starts the count over", () => {
    let now = 0;
    const b = new HourlyCallBudget(() => now);
    const exhaust = () => {
      b.check("a", 1);
      return b.check("a", 1);
    };
    expect(exhaust().killSwitchTripped).toBe(false);
    now += BUDGET_WINDOW_MS;
    expect(exhaust().killSwitchTripped).toBe(false);
    now += BUDGET_WINDOW_MS;
    b.check("a", 1); // a window with traffic that stays within the limit
    now += BUDGET_WINDOW_MS;
    expect(exhaust()).toMatchObject({ consecutiveExhaustedWindows: 1, killSwitchTripped: false });
    now += BUDGET_WINDOW_MS;
    exhaust();
    now += BUDGET_WINDOW_MS;
    expect(exhaust()).toMatchObject({ consecutiveExhaustedWindows: 3, justExhausted: true, killSwitchTripped: true });
    expect(b.check("a", 1).killSwitchTripped).toBe(false);
  });

  it("a limit of zero refuses at once", () => {
    expect(new HourlyCallBudget().check("a", 0)).toMatchObject({ allowed: false, justExhausted: true });
  });
});

describe("paused accounts", () => {
  it("persists pauses, drops unreadable entries, and expires them after 12 hours", () => {
    localStorage.setItem(PAUSED_ACCOUNTS_KEY, JSON.stringify({ a: 1000, b: "yesterday", c: 2000 }));
    expect(pausedAccountsSnapshot()).toEqual([
      { accountId: "a", pausedAt: 1000 },
      { accountId: "c", pausedAt: 2000 },
    ]);
    expect(isClassificationPaused("a", 1000 + PAUSE_MS - 1)).toBe(true);
    expect(isClassificationPaused("a", 1000 + PAUSE_MS)).toBe(false);
    expect(JSON.parse(localStorage.getItem(PAUSED_ACCOUNTS_KEY)!)).toEqual({ c: 2000 });
  });

  it.each([["[1,2]"], ['"text"'], ["{broken"]])("a stored value %s counts as no pauses", (raw) => {
    localStorage.setItem(PAUSED_ACCOUNTS_KEY, raw);
    expect(pausedAccountsSnapshot()).toEqual([]);
  });

  it("tells listeners, and Re-enable lifts the pause and resets the window", () => {
    const heard = vi.fn();
    const off = subscribePausedAccounts(heard);
    pauseClassification("acc", 5);
    pauseClassification("acc", 6);
    expect(heard).toHaveBeenCalledTimes(1);
    expect(JSON.parse(localStorage.getItem(PAUSED_ACCOUNTS_KEY)!)).toEqual({ acc: 5 });
    classificationBudget.check("acc", 1);
    resumeClassification("acc");
    expect(heard).toHaveBeenCalledTimes(2);
    expect(pausedAccountsSnapshot()).toEqual([]);
    expect(classificationBudget.check("acc", 1).allowed).toBe(true);
    off();
  });

  it("the sweep prunes every minute while someone listens", () => {
    vi.useFakeTimers();
    vi.setSystemTime(0);
    pauseClassification("acc", 0);
    const heard = vi.fn();
    const off = subscribePausedAccounts(heard);
    vi.advanceTimersByTime(PAUSE_MS + 60_000);
    expect(heard).toHaveBeenCalled();
    expect(pausedAccountsSnapshot()).toEqual([]);
    off();
  });
});

describe("the classification budget callback", () => {
  const settings = { ...defaultModelSettings, provider: "openai", classificationBudgetPerHour: 2 };

  it("meters each attempt, shows the budget notice once per window, and pauses after three exhausted hours", () => {
    vi.useFakeTimers();
    vi.setSystemTime(10_000_000);
    const consume = classificationBudgetCallback("acc-1", "me@example.com", settings);
    const hour = () => {
      const answers = [consume(), consume(), consume(), consume()];
      vi.advanceTimersByTime(BUDGET_WINDOW_MS);
      return answers;
    };
    expect(hour()).toEqual([true, true, false, false]);
    expect(getProviderError()).toMatchObject({ provider: "openai", kind: "budget_exhausted" });
    expect(getProviderError()!.detail).toBe(
      "The hourly classification budget (2 model calls) for me@example.com is exhausted. Mail received right now stays unclassified in the inbox for good; mail arriving once the window resets will be classified normally again. Raise the limit in the AI Model tab if this happens often.",
    );
    // An allowed attempt clears the budget notice.
    expect(consume()).toBe(true);
    expect(getProviderError()).toBeNull();
    consume();
    consume();
    vi.advanceTimersByTime(BUDGET_WINDOW_MS);
    expect(hour()).toEqual([true, true, false, false]);
    expect(getProviderError()!.kind).toBe("classification_paused");
    expect(getProviderError()!.detail).toBe(
      "Classification for me@example.com is now paused after three straight hours of an exhausted budget. It auto-resumes after 12h, or re-enable it now in the AI Model tab.",
    );
    expect(pausedAccountsSnapshot().map((p) => p.accountId)).toEqual(["acc-1"]);
    clearProviderError();
    expect(consume()).toBe(false);
    expect(getProviderError()!.detail).toMatch(/^Classification for me@example.com is paused after repeated hourly budget exhaustion\./);
    vi.advanceTimersByTime(PAUSE_MS);
    expect(consume()).toBe(true);
  });

  it("a budget that is not a positive number gives 500 calls", () => {
    const consume = classificationBudgetCallback("acc-2", "", { ...settings, classificationBudgetPerHour: -3 });
    for (let i = 0; i < 500; i++) expect(consume()).toBe(true);
    expect(consume()).toBe(false);
    expect(getProviderError()!.detail).toContain("(500 model calls) for acc-2");
  });
});
