import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { setTransportForTests } from "../shared/channel";
import { installFakeChannel, rejectWith } from "../testing/fakeChannel";
import { parseActivity, type ActivityItem } from "../triage/pipeline/activity";
import { resetActivityStoreForTests, saveActivity, storedActivity } from "../triage/pipeline/activityStore";
import { loadPipelineJournals } from "../triage/pipeline/storedJournals";
import { journalsWritten, resetJournalsForTests } from "../shared/storage/journals";
import { fakeJournals } from "../testing/fakeJournals";
import type { CatalogRule, CustomRule } from "../triage/rules/rules";
import { defaultInterfaceSettings, defaultModelSettings, type InterfaceSettings } from "../triage/settings/settings";
import { ActivityDetail, CLOSE_AFTER_SUCCESS_MS } from "./ActivityDetail";
import { accounts, item } from "./testFixtures";
import { addUnsubscribed, claimUnsubscribe, resetUnsubscribedRecordForTests, subscriptionEntryOf, unsubscribedRecord } from "../unsubscribe/unsubscribedRecord";

afterEach(() => {
  cleanup();
  setTransportForTests(null);
  vi.useRealTimers();
});

const catalogue = [{ id: "r_news", category: "newsletter", label: "Newsletters", enabled: true }] as unknown as CatalogRule[];
const custom: CustomRule[] = [{ id: "c1", description: "Archive receipts from shops", action: "archive", enabled: true, title: "Shop receipts" }];

function Harness(p: { initial: ActivityItem; settings?: Partial<InterfaceSettings>; demoMode?: boolean; onClose?: () => void; seen?: ActivityItem[] }) {
  const [current, setCurrent] = useState(p.initial);
  return (
    <ActivityDetail
      item={current}
      accounts={accounts}
      aliases={{}}
      modelSettings={defaultModelSettings}
      rules={catalogue}
      customRules={custom}
      allowlist={[{ id: "l1", domain: "friends.test" }]}
      blockedSenders={[]}
      settings={{ ...defaultInterfaceSettings, ...p.settings }}
      updateActivityItem={(_id, f) =>
        setCurrent((c) => {
          const next = { ...c, ...f };
          p.seen?.push(next);
          return next;
        })
      }
      beginSidebarActivity={() => () => undefined}
      demoMode={p.demoMode}
      onClose={p.onClose ?? (() => undefined)}
    />
  );
}

const reasoning = () => document.querySelector(".activity-detail__reasoning")!.textContent;

describe("Activity detail explanation", () => {
  it.each([
    ["summary text", { action: "summary", accountId: "__system__", reasoning: "Cleaned 12 messages." }, "Why", "Cleaned 12 messages."],
    ["summary fallback", { action: "summary", accountId: "__system__" }, "Why", "Inbox Cleaner summary."],
    ["error", { action: "error", error: "IMAP timeout", matchedRuleId: "r_news" }, "Why it matched", "IMAP timeout"],
    ["catalogue rule", { action: "archived", matchedRuleId: "r_news", reasoning: "ignored" }, "Why it matched", "Matched rule: Newsletters"],
    ["custom rule with its reasoning", { action: "archived", matchedRuleId: "c1", customRuleReasoning: "Looks like a receipt" }, "Why it matched", "Matched rule: Shop receiptsLooks like a receipt"],
    ["no rule: the reasoning and the URL", { action: "trashed", reasoning: "Spam", unsubscribeUrl: "HTTPS://Shop.test/u?x=1" }, "Why", "SpamSelected unsubscribe URL: https://shop.test/u?x=1"],
    ["allowlisted sender", { action: "allowed", from: "Pal <pal@friends.test>", confidence: 90 }, "Why", "Sender is on your allowlist, so the email was delivered to your inbox without any rules being evaluated."],
    ["classified, no rule", { action: "allowed", from: "x@shop.test", confidence: 80, category: "newsletter", reasoning: "Bulk" }, "Why", "Classified as Newsletters with 80% confidence, but no active rule is configured to filter this category.Bulk"],
    ["fixed category name", { action: "allowed", from: "x@shop.test", confidence: 70, category: "personal" }, "Why", "Classified as Personal with 70% confidence, but no active rule is configured to filter this category."],
    ["no model", { action: "allowed", from: "x@shop.test", confidence: 0 }, "Why", "No API key configured. Email was allowed without classification."],
    ["refused unsubscribe after the rule archived it", { action: "archived", matchedRuleId: "r_news", confidence: 90, category: "newsletter", unsubscribeFailureReason: "The link points to a private address.", unsubscribeUrl: "https://shop.test/u" }, "Why it matched", "Matched rule: NewslettersThe link points to a private address.Selected unsubscribe URL: https://shop.test/u"],
    ["refused unsubscribe left in place", { action: "allowed", matchedRuleId: "r_news", confidence: 90, category: "newsletter", unsubscribeFailureReason: "The link points to a private address. The message was left in place.", unsubscribeUrl: "https://shop.test/u" }, "Why it matched", "Matched rule: NewslettersThe link points to a private address. The message was left in place.Selected unsubscribe URL: https://shop.test/u"],
    ["skipped unsubscribe", { action: "allowed", matchedRuleId: "r_news", confidence: 90, category: "newsletter", unsubscribeSkippedReason: "Sender is on the protection list." }, "Why it matched", "Matched rule: NewslettersSender is on the protection list."],
  ])("%s", (_name, fields, title, text) => {
    render(<Harness initial={item(fields)} />);
    expect(screen.getByRole("heading", { name: title })).toBeTruthy();
    expect(reasoning()).toBe(text);
  });

  it("titles by the matched rule and shows the action line", () => {
    render(<Harness initial={item({ action: "moved", folder: "Receipts", matchedRuleId: "c1", autoReplied: true })} />);
    expect(screen.getByText("Explain match")).toBeTruthy();
    expect(document.querySelector(".explanation__action")!.textContent).toBe("Moved + Autoresponded");
    expect(document.querySelector(".explanation__action-detail")!.textContent).toBe("to Receipts");
    cleanup();
    render(<Harness initial={item({ action: "archived", previewed: true })} />);
    expect(screen.getByText("Explain message")).toBeTruthy();
    expect(screen.getByText("Archived")).toBeTruthy();
  });

  it("shows the trace tab only with a trace", () => {
    const trace = { from: "", subject: "", finalAction: "archive", steps: [{ label: "Allowlist check", result: "skip", detail: "No entry" }] };
    render(<Harness initial={item({ debugTrace: trace })} />);
    fireEvent.click(screen.getByRole("tab", { name: "Trace" }));
    expect(screen.getByText("Allowlist check")).toBeTruthy();
    cleanup();
    render(<Harness initial={item({})} />);
    expect(screen.queryByRole("tab", { name: "Trace" })).toBeNull();
  });
});

describe("Activity detail mail link", () => {
  it.each([
    ["g1", "Open in Gmail", "https://mail.google.com/mail/u/?authuser=me%40gmail.test#all/18c%2F2%20x"],
    ["o1", "Open in Outlook", "https://outlook.live.com/mail/deeplink/read/18c%2F2%20x"],
    ["i1", "Open in iCloud Mail", "https://www.icloud.com/mail/"],
  ])("account %s opens its own provider's client with the id encoded", async (accountId, label, href) => {
    const fake = installFakeChannel({ "plugin:opener|open_url": null });
    render(<Harness initial={item({ accountId, messageId: "18c/2 x" })} />);
    expect(screen.queryByRole("button", { name: /Open in/ })?.textContent).toBe(label);
    fireEvent.click(screen.getByRole("button", { name: label }));
    await act(async () => undefined);
    expect(fake.callsOf("plugin:opener|open_url")).toEqual([{ url: href }]);
  });

  it.each([
    ["no message id", { accountId: "g1" }, false],
    ["removed account", { accountId: "gone", messageId: "m1" }, false],
    ["demonstration mode", { accountId: "g1", messageId: "m1" }, true],
  ])("offers no link with %s", (_name, fields, demoMode) => {
    render(<Harness initial={item(fields)} demoMode={demoMode} />);
    expect(screen.queryByRole("button", { name: /Open in/ })).toBeNull();
  });
});

// The item as a restart reads it back from the activity journal.
async function readBack(it: ActivityItem): Promise<ActivityItem> {
  const journals = fakeJournals();
  const start = async () => {
    resetJournalsForTests();
    resetActivityStoreForTests();
    installFakeChannel({ page_store: (a: Record<string, unknown>) => journals.command(a) });
    await loadPipelineJournals();
  };
  await start();
  saveActivity([], [it]);
  await journalsWritten();
  expect(journals.entries("activity").map(([id]) => id)).toEqual([it.id]);
  await start();
  const [back] = parseActivity(storedActivity().raw);
  resetJournalsForTests();
  return back;
}

describe("Activity detail unsubscribe retry", () => {
  const failed = () =>
    item({ action: "error", error: "Timed out", unsubscribeUrl: "https://shop.test/u", messageId: "m1", seq: 4, from: "x@shop.test", debugTrace: { steps: [], finalAction: "error" } });

  async function retry(settings: Partial<InterfaceSettings>, answers: Record<string, unknown>, fields: Partial<ActivityItem> = {}) {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const fake = installFakeChannel(answers);
    const seen: ActivityItem[] = [];
    const onClose = vi.fn();
    render(<Harness initial={{ ...failed(), ...fields }} settings={settings} seen={seen} onClose={onClose} />);
    const button = screen.getByRole("button", { name: "Retry unsubscribe" });
    fireEvent.click(button);
    expect(seen[0]).toMatchObject({ action: "unsubscribing", error: undefined, reasoning: "Retrying automated unsubscribe..." });
    await vi.waitFor(() => expect(screen.queryByText("Retrying…")).toBeNull());
    await act(async () => {
      await vi.advanceTimersByTimeAsync(CLOSE_AFTER_SUCCESS_MS + 50);
    });
    return { fake, last: seen[seen.length - 1], onClose };
  }

  it("offers the retry first for a failed unsubscribe only", () => {
    render(<Harness initial={failed()} />);
    expect(screen.getByRole("button", { name: "Retry unsubscribe" })).toBeTruthy();
    cleanup();
    render(<Harness initial={item({ action: "error", error: "x" })} />);
    expect(screen.queryByRole("button", { name: "Retry unsubscribe" })).toBeNull();
  });

  // The core refuses to visit the links of a sender that failed
  // authentication, but only when it is told.
  // An item older than verdicts is unknown, which the core never reads as a failure.
  it.each<[string, Partial<ActivityItem>, boolean | null]>([
    ["a live decision", { inboundAuthenticated: false }, false],
    ["a replayed preview", { replay: { inboundAuthenticated: false } }, false],
    ["an authenticated sender", { inboundAuthenticated: true }, true],
    ["no verdict", {}, null],
  ])("a retry passes the sender's authentication of %s", async (_name, fields, expected) => {
    const { fake } = await retry({}, { auto_unsubscribe: { success: false, finalAction: "left", selectedUrl: null, reason: "refused" } }, fields);
    expect(fake.callsOf("auto_unsubscribe")[0].inboundAuthenticated).toBe(expected);
  });

  it("marks a successful retry unsubscribed and closes", async () => {
    const { fake, last, onClose } = await retry({}, {
      auto_unsubscribe: { success: true, finalAction: "unsubscribed", selectedUrl: "https://shop.test/one", reason: "Done" },
    });
    expect(fake.callsOf("auto_unsubscribe")[0]).toMatchObject({ accountId: "g1", seq: 4, unsubscribeLinks: ["https://shop.test/u"], onFailure: "leave" });
    expect(last).toMatchObject({ action: "unsubscribed", reasoning: "Done", unsubscribeUrl: "https://shop.test/one", debugTrace: { finalAction: "unsubscribed" } });
    expect(onClose).toHaveBeenCalled();
  });

  // A retry that worked leaves the subscription as any unsubscribe does, by
  // the name live mail, go-live and the Inbox Cleaner look it up by; one
  // that did not leaves nothing.
  it.each<[string, Partial<ActivityItem>, unknown, string | null]>([
    ["a list's message", { listId: "<Deals.Shop.Test>" }, { success: true, finalAction: "unsubscribed", selectedUrl: null, reason: null }, "list:deals.shop.test"],
    ["a replayed preview of a list's message", { replay: { listId: "<deals.shop.test>" } }, { success: true, finalAction: "unsubscribed", selectedUrl: null, reason: null }, "list:deals.shop.test"],
    ["a sender's message to a co-recipient", { to: "colleague@corp.test, me@gmail.test" }, { success: true, finalAction: "unsubscribed", selectedUrl: null, reason: null }, "x@shop.test"],
    ["a retry left in place", { listId: "<deals.shop.test>" }, { success: true, finalAction: "left", selectedUrl: null, reason: null }, null],
    ["a retry that failed", {}, { success: false, finalAction: "left", selectedUrl: null, reason: "no" }, null],
  ])("records %s as left when the retry worked", async (_name, fields, answer, entry) => {
    localStorage.clear();
    resetUnsubscribedRecordForTests();
    await retry({}, { auto_unsubscribe: answer }, fields);
    expect([...unsubscribedRecord()]).toEqual(entry ? [entry] : []);
    const mail = { from: "x@shop.test", to: String(fields.to ?? "me@gmail.test"), listId: String(fields.listId ?? (fields.replay as { listId?: string } | undefined)?.listId ?? "") };
    if (entry) expect(unsubscribedRecord().has(subscriptionEntryOf(mail, new Set(accounts.map((a) => a.email)))!)).toBe(true);
  });

  // Left by another unsubscribe, before the retry or by a visit the retry
  // waited for: that visit has its own record, and the page is not visited again.
  it.each<[string, boolean]>([
    ["before the retry", false],
    ["by a visit under way that the retry waits for", true],
  ])("visits no page of a subscription left %s", async (_name, underWay) => {
    localStorage.clear();
    resetUnsubscribedRecordForTests();
    const entry = "list:deals.shop.test";
    let release: ((end: "unsubscribed") => void) | null = null;
    if (underWay) release = claimUnsubscribe(entry);
    else addUnsubscribed([entry]);
    const fake = installFakeChannel({ auto_unsubscribe: { success: true, finalAction: "unsubscribed", selectedUrl: null, reason: null } });
    const seen: ActivityItem[] = [];
    render(<Harness initial={{ ...failed(), listId: "<deals.shop.test>" }} seen={seen} />);
    fireEvent.click(screen.getByRole("button", { name: "Retry unsubscribe" }));
    await act(async () => undefined);
    if (release) {
      addUnsubscribed([entry]);
      release("unsubscribed");
    }
    await vi.waitFor(() => expect(screen.queryByText("Retrying…")).toBeNull());
    expect(fake.callsOf("auto_unsubscribe")).toHaveLength(0);
    expect(seen[seen.length - 1]).toMatchObject({ action: "allowed", reasoning: "Already unsubscribed from this subscription; no page was visited again.", unsubscribeFailureReason: undefined });
  });

  it("turns a left-in-place answer into allowed with the reason", async () => {
    const { last } = await retry({}, { auto_unsubscribe: { success: true, finalAction: "left", selectedUrl: null, reason: null } });
    expect(last).toMatchObject({ action: "allowed", reasoning: "Automated unsubscribe failed.", unsubscribeFailureReason: "Automated unsubscribe failed.", unsubscribeUrl: "https://shop.test/u" });
  });

  it("leaves the message when the retry fails and the failure action is leave", async () => {
    const { last, onClose } = await retry({}, { auto_unsubscribe: { success: false, finalAction: "left", selectedUrl: null, reason: "no" } });
    expect(last).toMatchObject({ action: "allowed", reasoning: "Automated unsubscribe failed. The message was left in place.", debugTrace: { finalAction: "left" } });
    expect(onClose).toHaveBeenCalled();
  });

  it("trashes when the failure action is trash", async () => {
    const { fake, last } = await retry({ unsubscribeFailureAction: "trash" }, { auto_unsubscribe: rejectWith("browser gone"), apply_mail_action: null });
    expect(fake.callsOf("apply_mail_action")[0]).toMatchObject({ action: "trash", markAsRead: false, messageId: "m1" });
    expect(last).toMatchObject({ action: "trashed", reasoning: "Automated unsubscribe failed and the message was trashed instead." });
  });

  // A Graph move renames its message: the retry (whose failure the core
  // may trash) and the trash after it carry the Message-ID beside the Graph
  // id, for the core to find a move it made already. From the item as the
  // pipeline keeps it, from a preview's replay record, from an item read
  // back from its journal after a restart; an item without one sends none.
  const HEADER = "<deals.42@shop.test>";
  it.each<[string, Partial<ActivityItem>, boolean, string | null]>([
    ["kept on the item", { internetMessageId: HEADER }, false, HEADER],
    ["kept with a preview's replay record", { replay: { internetMessageId: HEADER } }, false, HEADER],
    ["read back from its journal", { internetMessageId: HEADER }, true, HEADER],
    ["absent", {}, false, null],
  ])("the retry and its trash carry the Message-ID %s", async (_name, fields, stored, header) => {
    let initial: ActivityItem = { ...failed(), accountId: "o1", messageId: "AAMkAGI2TG94AAA=", ...fields };
    if (stored) initial = await readBack(initial);
    const { fake, last } = await retry({ unsubscribeFailureAction: "trash" }, { auto_unsubscribe: rejectWith("browser gone"), apply_mail_action: null }, initial);
    expect(fake.callsOf("auto_unsubscribe")[0]).toMatchObject({ messageId: "AAMkAGI2TG94AAA=", internetMessageId: header });
    const trash = fake.callsOf("apply_mail_action")[0];
    expect(trash).toMatchObject({ action: "trash", messageId: "AAMkAGI2TG94AAA=" });
    expect(trash.internetMessageId).toBe(header ?? undefined);
    expect(last.action).toBe("trashed");
  });

  it("keeps the dialog open as an error when trashing fails too", async () => {
    const { last, onClose } = await retry(
      { unsubscribeFailureAction: "trash" },
      { auto_unsubscribe: { success: false, finalAction: "left", selectedUrl: null, reason: null }, apply_mail_action: rejectWith(new Error("Folder missing")) },
    );
    expect(last).toMatchObject({ action: "error", error: "Folder missing", reasoning: "Automated unsubscribe failed and trashing the message also failed." });
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.getByRole("button", { name: "Retry unsubscribe" })).toBeTruthy();
  });
});

describe("the record of a Subscriptions unsubscribe", () => {
  const retry = {
    senderEmail: "<weekly.paper.test>",
    deliveryKind: "list",
    sampleFrom: "Paper <news@paper.test>",
    sampleSubject: "Issue 1",
    unsubscribeLinks: ["https://paper.test/u"],
    entries: ["list:<weekly.paper.test>"],
    whole: true,
  };
  const messages = Array.from({ length: 30 }, (_, i) => ({ accountId: "i1", uid: i + 1, uidValidity: 7, subject: `Issue ${i + 1}` }));

  // One record for the unsubscribe, however many messages: the detail names
  // how many and lists the first; Retry unsubscribes again once, not once
  // per message, and the record says what the retry did.
  it.each([
    ["works", { unsubscribedUrl: "https://paper.test/u", trashedCount: 0, unsubscribeOk: true, error: null }, "unsubscribed"],
    ["fails again", { unsubscribedUrl: null, trashedCount: 0, unsubscribeOk: false, error: "The page did not confirm." }, "error"],
  ])("lists its messages and retries the unsubscribe once when it %s", async (_name, answer, action) => {
    localStorage.clear();
    const fake = installFakeChannel({ unsubscribe_subscription: answer });
    const seen: ActivityItem[] = [];
    render(<Harness initial={item({ accountId: "i1", action: "error", error: "refused", messages, subscriptionRetry: retry })} seen={seen} />);
    expect(screen.getByText("30 messages of this subscription")).toBeTruthy();
    expect(screen.getByText("Issue 10")).toBeTruthy();
    expect(screen.queryByText("Issue 11")).toBeNull();
    expect(screen.getByText("+ 20 more")).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Retry unsubscribe" })));
    expect(fake.callsOf("unsubscribe_subscription").map((a) => [a.senderEmail, a.deliveryKind, a.unsubscribeLinks])).toEqual([["<weekly.paper.test>", "list", ["https://paper.test/u"]]]);
    expect(seen.at(-1)?.action).toBe(action);
    expect(seen.at(-1)?.messages).toEqual(messages);
  });
});
