import { describe, expect, it } from "vitest";
import { ageText, filterActivity, headerLine, rowAccountText, rowBadge, rowColour, statusLine } from "./activityText";
import { NOW, accounts, item } from "./testFixtures";

const list = [
  item({ accountId: "g1", action: "archived", from: "News <news@shop.test>", subject: "Weekly deals" }),
  item({ accountId: "o1", action: "trashed", from: "spam@bad.test", subject: "You won" }),
  item({ accountId: "g1", action: "trashed", from: "promo@shop.test", subject: "Sale" }),
  item({ accountId: "gone", action: "allowed", from: "friend@home.test", subject: "Dinner" }),
];
const labelOf = (i: (typeof list)[number]) => (i.accountId === "gone" ? undefined : accounts.find((a) => a.id === i.accountId)?.email);
const run = (search = "", acc: string[] = [], act: string[] = []) =>
  filterActivity(list, { search, accounts: new Set(acc), actions: new Set(act) }, labelOf);

describe("activity filters", () => {
  it.each([
    ["no filter shows all", "", [], [], ["a1", "a2", "a3", "a4"]],
    ["search matches sender, trimmed and case-blind", "  SHOP.test ", [], [], ["a1", "a3"]],
    ["search matches subject", "dinner", [], [], ["a4"]],
    ["account chip hides other and unlabelled items", "", ["me@gmail.test"], [], ["a1", "a3"]],
    ["action chip", "", [], ["trashed"], ["a2", "a3"]],
    ["all three combine", "promo", ["me@gmail.test"], ["trashed"], ["a3"]],
    ["nothing matches", "zzz", [], [], []],
  ])("%s", (_name, search, acc, act, ids) => {
    expect(run(search, acc, act).shown.map((i) => i.id)).toEqual(ids);
  });

  it("counts chips over the other chip set, in first-occurrence order", () => {
    const plain = run();
    expect(plain.accountChips.map((c) => c.text)).toEqual(["me@gmail.test (2)", "me@outlook.test (1)"]);
    expect(plain.actionChips.map((c) => c.text)).toEqual(["Archived (1)", "Trashed (2)", "Allowed (1)"]);
    const filtered = run("shop", [], ["trashed"]);
    expect(filtered.anyFilter).toBe(true);
    expect(filtered.accountChips.map((c) => c.text)).toEqual(["me@gmail.test (1 of 1)", "me@outlook.test (0 of 1)"]);
    expect(filtered.actionChips.map((c) => c.text)).toEqual(["Archived (1 of 1)", "Trashed (1 of 2)", "Allowed (0 of 1)"]);
  });

  it("drops a chip row with a single distinct value", () => {
    const one = filterActivity([list[0], list[2]], { search: "", accounts: new Set(), actions: new Set() }, labelOf);
    expect(one.accountChips).toEqual([]);
    expect(one.actionChips).toHaveLength(2);
  });

  it.each([
    [100, 100, "Showing the last 100 emails processed."],
    [1, 1, "1 email processed."],
    [3, 3, "3 emails processed."],
    [100, 4, "4 of 100 emails"],
  ])("header for %i items, %i shown", (total, shown, text) => {
    expect(headerLine(total, shown)).toBe(text);
  });
});

describe("activity row texts", () => {
  it.each([
    [{ action: "moved", folder: "Receipts", previewed: true, autoReplied: true }, "Would move to Receipts", "Learning mode · not applied"],
    [{ action: "labeled", folder: "Bills", previewed: true }, 'Would label "Bills"', "Learning mode · not applied"],
    [{ action: "allowed", previewed: true }, "Allowed", null],
    [{ action: "moved", folder: "Receipts", autoReplied: true }, "Moved to Receipts + Autoresponded", null],
    [{ action: "labeled", folder: "Bills" }, 'Labeled "Bills"', null],
    [{ action: "trashed", unsubscribeFailureReason: "No link worked" }, "Unsubscribe failed → Trashed", "No link worked"],
    [{ action: "allowed", unsubscribeSkippedReason: "Protected" }, "Unsubscribe skipped", "Protected"],
    [{ action: "allowed", unsubscribeFailureReason: "No link worked. The message was left in place." }, "Unsubscribe failed · Left in place", "No link worked. The message was left in place."],
    // Moved by its rule before the unsubscribe: the move is what happened.
    [{ action: "archived", unsubscribeFailureReason: "No link worked" }, "Archived · Unsubscribe failed", "No link worked"],
    [{ action: "moved", folder: "News", unsubscribeSkippedReason: "Sender failed authentication" }, "Moved to News · Unsubscribe skipped", "Sender failed authentication"],
    // Archived after an earlier unsubscribe of its list: nothing was skipped.
    [{ action: "archived", unsubscribeSkippedReason: "Already unsubscribed from this subscription.", alreadyUnsubscribed: true }, "Archived · Already unsubscribed", "Already unsubscribed from this subscription."],
    [{ action: "allowed", unsubscribeSkippedReason: "Already unsubscribed from this subscription.", alreadyUnsubscribed: true }, "Already unsubscribed", "Already unsubscribed from this subscription."],
    [{ action: "summary" }, "Inbox Cleaner", "Inbox Cleaner run completed"],
    [{ action: "unsubscribing" }, "Unsubscribing", "Automation in progress"],
    [{ action: "label" }, "Read", null],
    [{ action: "unclassified", previewed: true }, "Not classified", "The model did not answer; nothing was decided"],
  ])("%o", (fields, badge, status) => {
    const i = item(fields);
    expect(rowBadge(i)).toBe(badge);
    expect(statusLine(i)).toBe(status);
    // Only a message that stayed after its unsubscribe failed is amber, never a green "Allowed".
    expect(rowColour(i) === "amber").toBe(badge.startsWith("Unsubscribe failed ·") || i.action === "unsubscribing");
  });

  it.each([
    [0, "just now"],
    [59, "59m ago"],
    [60 * 5 + 30, "5h ago"],
    [1440 * 3, "3d ago"],
  ])("age of %i minutes", (minutes, text) => {
    expect(ageText(new Date(NOW - minutes * 60_000), NOW)).toBe(text);
  });

  it("names the mailbox by account, then alias, else unknown", () => {
    const aliases = { old: "was@gmail.test" };
    expect(rowAccountText(item({ accountId: "o1" }), accounts, aliases)).toBe("me@outlook.test");
    expect(rowAccountText(item({ accountId: "old" }), accounts, aliases)).toBe("was@gmail.test");
    expect(rowAccountText(item({ accountId: "nope" }), accounts, aliases)).toBe("Unknown account");
    expect(rowAccountText(item({ accountId: "__system__" }), accounts, aliases)).toBe("Inbox Cleaner");
  });
});
