// Carrying out plans against a fake core: the order of the commands, the
// archive that also marks read, the unsubscribe cooldown and the automatic
// replies with the interface's limits and the core's refusals.
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeChannel, type FakeChannel } from "../../testing/fakeChannel";
import { setTransportForTests } from "../../shared/channel";
import type { PlannedAction } from "../rules/rules";
import { MESSAGE_GONE } from "../pipeline/settledOutcome";
import { defaultModelSettings } from "../settings/settings";
import { groupSubscriptionCandidates } from "../../unsubscribe/subscriptionIdentity/grouping";
import { bulkUnsubscribe } from "../../unsubscribe/subscriptions/bulkUnsubscribe";
import { resetUnsubscribedRecordForTests, subscriptionEntryOf } from "../../unsubscribe/unsubscribedRecord";
import { resetUnsubscribeSlotsForTests } from "../../unsubscribe/commands";
import {
  AUTO_REPLIED_SENDERS_KEY,
  AUTO_REPLY_DAILY_COUNT_KEY,
  COOLDOWN_KEY,
  checkUnsubscribeCooldown,
  cooldownKey,
  dispatchMailAction,
  executePlannedActions,
  loadPublicSuffixList,
  forgetVisitsForTests,
  resetCooldownForTests,
  sendAutoReplyForMessage,
  VISIT_CUT_TWICE,
  type ExecutionContext,
} from "./execution";

let fake: FakeChannel;
beforeAll(() => loadPublicSuffixList());
beforeEach(() => {
  localStorage.clear();
  resetCooldownForTests();
  resetUnsubscribedRecordForTests();
});
afterEach(() => setTransportForTests(null));

const ctx = (fields: Partial<ExecutionContext> = {}): ExecutionContext => ({
  accountId: "acc",
  seq: 7,
  uid: 42,
  uidValidity: 9,
  messageId: "<m1@vendor.example>",
  from: "News <news@vendor.example>",
  subject: "Weekly",
  to: "me@home.example",
  unsubscribeLinks: ["https://vendor.example/u"],
  markAsReadDefault: false,
  markAsReadNoMatterWhat: false,
  modelConfig: defaultModelSettings,
  dispatchMailAction,
  applyToThread: false,
  ...fields,
});

const mailCalls = () => fake.callsOf("apply_mail_action").map((a) => `${a.action}${a.markAsRead ? "+read" : ""}${a.folder ? `:${a.folder}` : ""}${a.labelName ? `:${a.labelName}` : ""}`);
const fails = (actions: string[]) => (args: Record<string, unknown>) =>
  actions.includes(String(args.action)) ? Promise.reject(`${args.action} refused`) : null;

describe("executePlannedActions", () => {
  it.each<[string, PlannedAction[], string[], string[], string[]]>([
    ["archive then read: one command", [{ type: "archive" }, { type: "mark_as_read" }], [], ["archive+read"], ["success", "success"]],
    ["failed archive: read alone", [{ type: "archive" }, { type: "mark_as_read" }], ["archive"], ["archive+read", "label+read"], ["error", "success"]],
    ["read first, then trash", [{ type: "mark_as_read" }, { type: "trash" }], [], ["label+read", "trash+read"], ["success", "success"]],
    ["move without read", [{ type: "move_to_folder", folder: "Receipts" }], [], ["move_to_folder:Receipts"], ["success"]],
    ["label and quarantine", [{ type: "label", label: "Promo" }, { type: "quarantine" }], ["label"], ["label:Promo", "quarantine"], ["error", "success"]],
  ])("%s", async (_name, plan, refused, commands, statuses) => {
    fake = installFakeChannel({ apply_mail_action: fails(refused) });
    const results = await executePlannedActions(plan, ctx());
    expect(mailCalls()).toEqual(commands);
    expect(results.map((r) => r.status)).toEqual(statuses);
    const failed = results.find((r) => r.status === "error");
    if (failed) expect(failed.error).toMatch(/refused$/);
  });

  it("sends the message's identifiers and the thread flag", async () => {
    fake = installFakeChannel({ apply_mail_action: null });
    await executePlannedActions([{ type: "archive" }], ctx({ threadId: "t1", applyToThread: true, internetMessageId: "<m1.header@vendor.example>" }));
    expect(fake.callsOf("apply_mail_action")[0]).toEqual({
      accountId: "acc",
      seq: 7,
      uid: 42,
      uidValidity: 9,
      messageId: "<m1@vendor.example>",
      internetMessageId: "<m1.header@vendor.example>",
      threadId: "t1",
      action: "archive",
      folder: null,
      labelName: null,
      markAsRead: false,
      applyToThread: true,
    });
  });

  it.each<[string, unknown, Record<string, unknown>, string[]]>([
    ["succeeded, the core ran the post action", { success: true, selectedUrl: "https://vendor.example/u", finalAction: "unsubscribed" }, { status: "success", unsubscribeUrl: "https://vendor.example/u", postActionStatus: "success" }, ["label+read"]],
    ["left in place: no post action", { success: true, finalAction: "left", reason: "no link worked" }, { status: "success", finalAction: "left", reason: "no link worked" }, ["label+read"]],
    ["fell back to trash", { success: true, finalAction: "trashed", selectedUrl: "https://vendor.example/u" }, { status: "success", finalAction: "trashed", unsubscribeUrl: "https://vendor.example/u" }, ["label+read"]],
    ["refused with a reason", { success: false, reason: "no usable link" }, { status: "error", error: "no usable link" }, ["label+read"]],
    ["refused without a reason", { success: false }, { status: "error", error: "Unsubscribe returned failure." }, ["label+read"]],
  ])("unsubscribe %s", async (_name, answer, expected, commands) => {
    fake = installFakeChannel({ auto_unsubscribe: answer, apply_mail_action: null });
    // Decided with marking read by default, the plan marks the message read first.
    const results = await executePlannedActions([{ type: "mark_as_read" }, { type: "unsubscribe", postAction: { type: "archive" } }], ctx({ markAsReadDefault: true }));
    const r = results.find((x) => x.action.type === "unsubscribe")!;
    expect(r).toMatchObject(expected);
    expect(mailCalls()).toEqual(commands);
    const args = fake.callsOf("auto_unsubscribe")[0];
    expect(args).toMatchObject({ accountId: "acc", uid: 42, markAsRead: true, onFailure: "leave", unsubscribeLinks: ["https://vendor.example/u"], postAction: "archive" });
  });

  it("hands the post action, the category and the sender's authentication to the core, and none leaves the mail", async () => {
    fake = installFakeChannel({ auto_unsubscribe: { success: true, finalAction: "unsubscribed" }, apply_mail_action: null });
    await executePlannedActions([{ type: "unsubscribe", postAction: { type: "move_to_folder", folder: "News" } }], ctx({ category: "newsletter", inboundAuthenticated: true }));
    expect(fake.callsOf("auto_unsubscribe")[0]).toMatchObject({ postAction: "move_to_folder", postFolder: "News", category: "newsletter", inboundAuthenticated: true });
    await executePlannedActions([{ type: "unsubscribe" }], ctx({ from: "a@elsewhere.example", category: "spam", inboundAuthenticated: false }));
    expect(fake.callsOf("auto_unsubscribe")[1]).toMatchObject({ postAction: "none", category: "spam", inboundAuthenticated: false });
    expect(mailCalls()).toEqual([]);
  });

  it("passes a message found gone by the trash after a failed visit through as gone", async () => {
    fake = installFakeChannel({ auto_unsubscribe: { success: true, finalAction: "left", selectedUrl: "https://vendor.example/u", reason: "The page refused." }, apply_mail_action: () => Promise.reject(MESSAGE_GONE) });
    const [r] = await executePlannedActions([{ type: "unsubscribe" }], ctx({ unsubscribeFailureAction: "trash" }));
    expect(r).toMatchObject({ status: "error", error: MESSAGE_GONE });
    expect(mailCalls()).toEqual(["trash"]);
  });

  it("reports a post action that failed and an unregistered unsubscribe command", async () => {
    fake = installFakeChannel({ auto_unsubscribe: { success: true, finalAction: "unsubscribed", postActionError: "archive refused" } });
    const [r] = await executePlannedActions([{ type: "unsubscribe", postAction: { type: "archive" } }], ctx());
    expect(r).toMatchObject({ status: "success", postActionStatus: "error", postActionError: "archive refused" });
    fake = installFakeChannel({});
    const [missing] = await executePlannedActions([{ type: "unsubscribe" }], ctx({ from: "x@other.example" }));
    expect(missing).toMatchObject({ status: "error", error: "command auto_unsubscribe not found" });
  });

  it("skips an unsubscribe refused by the cooldown and still marks read", async () => {
    fake = installFakeChannel({ auto_unsubscribe: { success: true }, apply_mail_action: null });
    await executePlannedActions([{ type: "unsubscribe" }], ctx());
    const results = await executePlannedActions([{ type: "mark_as_read" }, { type: "unsubscribe" }], ctx({ from: "other@news.vendor.example" }));
    expect(results.map((r) => r.status)).toEqual(["success", "skipped"]);
    expect(results[1].reason).toMatch(/^Domain "vendor\.example" already had an automatic unsubscribe attempt 0 minute\(s\) ago/);
    expect(fake.callsOf("auto_unsubscribe")).toHaveLength(1);
  });
});

describe("live mail waiting for a Subscriptions visit of one sender of a group", () => {
  // Two senders write to the same group address; each sender's visit
  // speaks for its own mail only, which goes by its sender's entry. Live mail of a
  // sender whose visit is under way gets that visit's outcome (its action
  // after a success) without a visit; the other sender's mail is not told
  // it left.
  const group = "team@corp.example, me@home.example";
  const entryOf = (from: string) => subscriptionEntryOf({ from, to: group }, new Set(["me@home.example"]));
  const live = (from: string, uid: number) =>
    ctx({ from, uid, to: group, subscriptionEntry: entryOf(from), unsubscribeLinks: [`https://${from.split("@")[1].slice(0, -1)}/u`] });
  it.each<[string, boolean, string[], string[]]>([
    // Marking read is off: the trash after it leaves the message unread.
    ["the visit worked", true, ["trash"], []],
    ["the visit failed", false, [], []],
  ])("%s", async (_name, ok, commands, visited) => {
    fake = installFakeChannel({ auto_unsubscribe: { success: true, finalAction: "unsubscribed" }, apply_mail_action: null });
    // The run found only the paper's mail to the group.
    const candidates = groupSubscriptionCandidates(
      [{ from: "Paper <news@paper.example>", to: group, unsubscribeLinks: ["https://paper.example/u"], accountId: "acc", uid: 40, uidValidity: 9 }],
      ["me@home.example"],
    );
    let answer!: (ok: boolean) => void;
    const paperVisit = new Promise<boolean>((r) => (answer = r));
    const unsubscribeSubscription = async (a: { sampleFrom: string }) => {
      const worked = a.sampleFrom.includes("paper") ? await paperVisit : true;
      return { unsubscribedUrl: null, trashedCount: 0, unsubscribeOk: worked, error: worked ? null : "refused" };
    };
    const run = bulkUnsubscribe(candidates, {
      commands: { unsubscribeSubscription, cancelUnsubscribeSubscription: () => {}, updateAccountPreferences: () => {} } as never,
      modelSettings: defaultModelSettings,
      isLive: () => true,
      now: () => 1,
    });
    await new Promise((r) => setTimeout(r, 0));
    const paper = executePlannedActions([{ type: "unsubscribe", postAction: { type: "trash" } }], live("Paper <news@paper.example>", 50));
    await new Promise((r) => setTimeout(r, 0));
    answer(ok);
    await run;
    const [r] = await paper;
    expect(fake.callsOf("auto_unsubscribe").map((a) => a.unsubscribeLinks)).toEqual(visited);
    expect(mailCalls()).toEqual(commands);
    expect(r.status).toBe("success");
    expect(r.alreadyUnsubscribed === true).toBe(ok);
    if (!ok) expect(r.finalAction).toBe("left");
    if (!ok) return;
    // The other sender's mail to the same group still asks for its own
    // visit: only the paper's page was visited.
    const [shop] = await executePlannedActions([{ type: "unsubscribe" }], live("Shop <deals@shop.example>", 51));
    expect(shop.alreadyUnsubscribed).toBeUndefined();
    expect(fake.callsOf("auto_unsubscribe").map((a) => a.unsubscribeLinks)).toEqual([["https://shop.example/u"]]);
  });
});

describe("what an unsubscribe marks read", () => {
  // Whether a page is visited or the subscription was left before, the
  // message is marked read only where its plan marks it, as the rule that
  // decided it chose: a rule that keeps its mail unread under a read-by-default
  // setting is obeyed, and the setting alone marks nothing the plan did not.
  const unsubscribe: PlannedAction = { type: "unsubscribe", postAction: { type: "archive" } };
  it.each<[string, PlannedAction[], Partial<ExecutionContext>, boolean]>([
    ["marking read off", [unsubscribe], {}, false],
    ["a rule keeping its mail unread under marking read by default", [unsubscribe], { markAsReadDefault: true }, false],
    ["a rule marking read with marking read off", [{ type: "mark_as_read" }, unsubscribe], {}, true],
    ["marking read no matter what", [{ type: "mark_as_read" }, unsubscribe], { markAsReadNoMatterWhat: true }, true],
  ])("with %s", async (_name, plan, settings, read) => {
    fake = installFakeChannel({ auto_unsubscribe: { success: true, finalAction: "unsubscribed" }, apply_mail_action: null });
    const entry = { subscriptionEntry: "list:weekly.vendor.example", ...settings };
    await executePlannedActions(plan, ctx(entry));
    const [again] = (await executePlannedActions(plan, ctx({ ...entry, uid: 43 }))).filter((r) => r.action.type === "unsubscribe");
    expect(again.alreadyUnsubscribed).toBe(true);
    expect(fake.callsOf("auto_unsubscribe").map((a) => a.markAsRead)).toEqual([read]);
    expect(mailCalls()).toEqual(read ? ["label+read", "label+read", "archive+read"] : ["archive"]);
  });

  it("with the failure choice trashing mail after a failed visit", async () => {
    fake = installFakeChannel({ auto_unsubscribe: { success: true, finalAction: "trashed", reason: "The page did not confirm." }, apply_mail_action: null });
    const entry = { subscriptionEntry: "list:weekly.vendor.example", markAsReadDefault: true, unsubscribeFailureAction: "trash" as const };
    await executePlannedActions([{ type: "unsubscribe" }], ctx(entry));
    const [again] = await executePlannedActions([{ type: "unsubscribe" }], ctx({ ...entry, uid: 43 }));
    expect(again.finalAction).toBe("trashed");
    expect(fake.callsOf("auto_unsubscribe").map((a) => a.markAsRead)).toEqual([false]);
    expect(mailCalls()).toEqual(["trash"]);
  });
});

describe("live mail of two senders writing to one co-recipient", () => {
  // What the record holds before the mail arrives, and whose mail is then
  // told it left with no visit. An older build's entry for the co-recipient
  // does not say whose page it visited: it settles no one's mail.
  const group = "colleague@corp.example, me@home.example";
  const own = new Set(["me@home.example"]);
  it.each<[string, string[], boolean, boolean]>([
    ["the paper left", ["news@paper.example"], true, false],
    ["the colleague's own subscription left", ["colleague@corp.example"], false, false],
    ["an older build's entry for the colleague", ["group:colleague@corp.example"], false, false],
  ])("%s", async (_name, stored, paperLeft, shopLeft) => {
    localStorage.setItem("tandrel:unsubscribedSenders", JSON.stringify(stored));
    fake = installFakeChannel({ auto_unsubscribe: { success: true, finalAction: "unsubscribed" }, apply_mail_action: null });
    for (const [from, left, uid] of [["Paper <news@paper.example>", paperLeft, 60], ["Shop <deals@shop.example>", shopLeft, 61]] as const) {
      const link = `https://${from.split("@")[1].slice(0, -1)}/u`;
      const visits = fake.callsOf("auto_unsubscribe").length;
      const [r] = await executePlannedActions(
        [{ type: "unsubscribe", postAction: { type: "trash" } }],
        ctx({ from, uid, to: group, subscriptionEntry: subscriptionEntryOf({ from, to: group }, own), unsubscribeLinks: [link] }),
      );
      expect(r.alreadyUnsubscribed === true, from).toBe(left);
      expect(fake.callsOf("auto_unsubscribe").slice(visits).map((a) => a.unsubscribeLinks), from).toEqual(left ? [] : [[link]]);
    }
  });
});

describe("live mail reaching its unsubscribe just after a Subscriptions visit failed", () => {
  // The mail came in while the run's visit was under way, but was decided
  // only after it failed: it is held off as mail that waited for the visit
  // would be, and gets the user's failure choice without a visit. A failed
  // visit of one sender of a group holds off only that sender's mail.
  const group = "team@corp.example, me@home.example";
  const entryOf = (from: string) => subscriptionEntryOf({ from, to: group }, new Set(["me@home.example"]));
  const list = { from: "Paper <news@paper.example>", listId: "<weekly.paper.example>", to: "me@home.example", unsubscribeLinks: ["https://paper.example/u"], accountId: "acc", uid: 40, uidValidity: 9 };
  const grouped = [
    { from: "Paper <news@paper.example>", to: group, unsubscribeLinks: ["https://paper.example/u"], accountId: "acc", uid: 40, uidValidity: 9 },
    { from: "Shop <deals@shop.example>", to: group, unsubscribeLinks: ["https://shop.example/u"], accountId: "acc", uid: 41, uidValidity: 9 },
  ];
  it.each<[string, Record<string, unknown>[], Partial<ExecutionContext>, string[][], string[]]>([
    ["a list's mail, left", [list], { subscriptionEntry: "list:weekly.paper.example" }, [], []],
    ["a list's mail, trashed as the user chose", [list], { subscriptionEntry: "list:weekly.paper.example", unsubscribeFailureAction: "trash" }, [], ["trash"]],
    // What the user confirmed at go-live is carried out.
    ["the go-live replay of a list's mail", [list], { subscriptionEntry: "list:weekly.paper.example", goLiveReplay: true }, [["https://paper.example/u"]], []],
    // Its own page worked in the run: nothing to visit, nothing held off.
    ["another sender of the group", grouped, { from: "Shop <deals@shop.example>", to: group, subscriptionEntry: entryOf("Shop <deals@shop.example>"), unsubscribeLinks: ["https://shop.example/u"] }, [], []],
    // Found with the paper as its only sender, the group's visit was the whole
    // group's; it opened the paper's page alone.
    ["the failed sender of a group found with one sender", [grouped[0]], { to: group, subscriptionEntry: entryOf("Paper <news@paper.example>") }, [], []],
    ["another sender of a group found with one sender", [grouped[0]], { from: "Shop <deals@shop.example>", to: group, subscriptionEntry: entryOf("Shop <deals@shop.example>"), unsubscribeLinks: ["https://shop.example/u"], unsubscribeFailureAction: "trash" }, [["https://shop.example/u"]], []],
  ])("%s", async (name, mail, live, visited, commands) => {
    fake = installFakeChannel({ auto_unsubscribe: { success: true, finalAction: "unsubscribed" }, apply_mail_action: null });
    // Only the paper's page refuses.
    const unsubscribeSubscription = async (a: { sampleFrom: string }) => {
      const worked = !a.sampleFrom.includes("paper");
      return { unsubscribedUrl: null, trashedCount: 0, unsubscribeOk: worked, error: worked ? null : "refused" };
    };
    await bulkUnsubscribe(groupSubscriptionCandidates(mail as never, ["me@home.example"]).filter((c) => c.email !== "deals@shop.example"), {
      commands: { unsubscribeSubscription, cancelUnsubscribeSubscription: () => {}, updateAccountPreferences: () => {} } as never,
      modelSettings: defaultModelSettings,
      isLive: () => true,
      now: () => 1,
    });
    const [r] = await executePlannedActions([{ type: "unsubscribe" }], ctx({ from: "Paper <news@paper.example>", uid: 50, unsubscribeLinks: ["https://paper.example/u"], ...live }));
    expect(fake.callsOf("auto_unsubscribe").map((a) => a.unsubscribeLinks)).toEqual(visited);
    expect(mailCalls()).toEqual(commands);
    expect(r.status).toBe("success");
    const left = r.alreadyUnsubscribed === true;
    expect(left).toBe(name === "another sender of the group");
    expect(r.finalAction).toBe(visited.length > 0 || left ? undefined : commands.length > 0 ? "trashed" : "left");
    // Held off, it says no page was visited for it.
    if (visited.length === 0 && !left) expect(r.reason).toBe("Another unsubscribe of this subscription failed just now; its page was not visited again.");
  });
});

// A failed visit holds off the subscription's later mail for the hour the
// cooldown would refuse a new attempt anyway, and no longer: then its page
// is visited again.
describe("the hour a failed unsubscribe holds off its subscription", () => {
  const paper = { from: "Paper <news@paper.example>", listId: "<weekly.paper.example>", to: "me@home.example", unsubscribeLinks: ["https://paper.example/u"], accountId: "acc", uid: 40, uidValidity: 9 };
  const entry = { subscriptionEntry: "list:weekly.paper.example", from: paper.from, unsubscribeLinks: paper.unsubscribeLinks };
  afterEach(() => vi.restoreAllMocks());
  it.each(["live mail", "a Subscriptions run"])("after %s failed to unsubscribe", async (first) => {
    const base = 1_800_000_000_000;
    let offset = 0;
    vi.spyOn(Date, "now").mockImplementation(() => base + offset);
    let refuses = true;
    fake = installFakeChannel({ auto_unsubscribe: () => (refuses ? { success: false, reason: "refused" } : { success: true, finalAction: "unsubscribed" }), apply_mail_action: null });
    if (first === "live mail") {
      const [r] = await executePlannedActions([{ type: "unsubscribe" }], ctx({ ...entry, uid: 40 }));
      expect(r.status).toBe("error");
    } else {
      await bulkUnsubscribe(groupSubscriptionCandidates([paper] as never, ["me@home.example"]), {
        commands: { unsubscribeSubscription: async () => ({ unsubscribedUrl: null, trashedCount: 0, unsubscribeOk: false, error: "refused" }), cancelUnsubscribeSubscription: () => {}, updateAccountPreferences: () => {} } as never,
        modelSettings: defaultModelSettings,
        isLive: () => true,
      });
    }
    const visits = () => fake.callsOf("auto_unsubscribe").length;
    const before = visits();
    refuses = false;
    offset = 59 * 60_000;
    const [held] = await executePlannedActions([{ type: "unsubscribe" }], ctx({ ...entry, uid: 51 }));
    expect([visits() - before, held.finalAction]).toEqual([0, "left"]);
    offset = 61 * 60_000;
    const [again] = await executePlannedActions([{ type: "unsubscribe" }], ctx({ ...entry, uid: 52 }));
    expect([visits() - before, again.status, again.finalAction]).toEqual([1, "success", undefined]);
  });
});

// A visit that throws (an answer the page cannot read) still ends its
// claim: the subscription's other mail does not wait on it for good.
describe("an unsubscribe that throws", () => {
  it("ends its claim, so the subscription's next message is not held for good", async () => {
    const answers: unknown[] = [null, { success: true, finalAction: "unsubscribed" }];
    fake = installFakeChannel({ auto_unsubscribe: () => answers.shift(), apply_mail_action: null });
    const entry = { subscriptionEntry: "list:weekly.paper.example", from: "Paper <news@paper.example>", unsubscribeLinks: ["https://paper.example/u"] };
    const [first] = await executePlannedActions([{ type: "unsubscribe" }], ctx({ ...entry, uid: 60 }));
    expect(first.status).toBe("error");
    const next = executePlannedActions([{ type: "unsubscribe" }], ctx({ ...entry, uid: 61 }));
    const ended = await Promise.race([next.then(([r]) => r.finalAction), new Promise((r) => setTimeout(() => r("still waiting"), 1_000))]);
    // Held off for the hour as after any failed visit, told at once.
    expect(ended).toBe("left");
  });
});

describe("unsubscribe cooldown", () => {
  it.each([
    ["a@mail.vendor.example", "vendor.example"],
    ["a@shop.co.uk", "shop.co.uk"],
    ["Name <a@deep.sub.shop.co.uk.>", "shop.co.uk"],
    ["a@localhost", "localhost"],
    ["  Nobody Here ", "raw:nobody here"],
  ])("key of %s is %s", (from, key) => expect(cooldownKey(from)).toBe(key));

  it("keeps senders under one country suffix apart", () => {
    const t = 1_700_000_000_000;
    expect(checkUnsubscribeCooldown("a@one.co.uk", t).allowed).toBe(true);
    expect(checkUnsubscribeCooldown("b@two.co.uk", t + 1).allowed).toBe(true);
    expect(checkUnsubscribeCooldown("c@x.one.co.uk", t + 90_000)).toEqual({
      allowed: false,
      reason: "domain_cooldown",
      detail: 'Domain "one.co.uk" already had an automatic unsubscribe attempt 2 minute(s) ago, skipping until the 1-hour cooldown elapses.',
    });
    expect(checkUnsubscribeCooldown("a@one.co.uk", t + 3_600_000).allowed).toBe(true);
  });

  it("caps attempts at 20 an hour across domains", () => {
    const t = 1_700_000_000_000;
    for (let i = 0; i < 20; i++) expect(checkUnsubscribeCooldown(`x@d${i}.example`, t + i).allowed).toBe(true);
    expect(checkUnsubscribeCooldown("Someone Raw", t + 30)).toEqual({
      allowed: false,
      reason: "global_cap",
      detail: "Reached the global automatic-unsubscribe cap of 20 attempts/hour, skipping this sender until older attempts age out.",
    });
    expect(checkUnsubscribeCooldown("x@d20.example", t + 3_600_000).allowed).toBe(true);
  });

  it("prunes old and future times and falls back to memory on a damaged store", () => {
    const t = 1_700_000_000_000;
    localStorage.setItem(COOLDOWN_KEY, JSON.stringify({ domains: { "old.example": t - 3_600_000, "new.example": t + 5 }, attempts: [t - 4_000_000, "x", t + 5] }));
    expect(checkUnsubscribeCooldown("a@old.example", t).allowed).toBe(true);
    expect(JSON.parse(localStorage.getItem(COOLDOWN_KEY) as string)).toEqual({ domains: { "old.example": t }, attempts: [t] });
    localStorage.setItem(COOLDOWN_KEY, "{damaged");
    expect(checkUnsubscribeCooldown("a@mem.example", t).allowed).toBe(true);
    expect(checkUnsubscribeCooldown("a@mem.example", t + 1)).toMatchObject({ reason: "domain_cooldown" });
    // The damaged value is reported, never overwritten.
    expect(localStorage.getItem(COOLDOWN_KEY)).toBe("{damaged");
  });
});

describe("sendAutoReplyForMessage", () => {
  const day = Date.UTC(2026, 11, 15, 12);
  const reply = (fields: Partial<Parameters<typeof sendAutoReplyForMessage>[0]> = {}) =>
    sendAutoReplyForMessage({ accountId: "acc", from: "Rep <Rep@Vendor.example>", messageId: "<m1@vendor.example>", threadId: "t1", now: () => day, ...fields });

  it("sends once per sender and account, with the default text", async () => {
    fake = installFakeChannel({ send_auto_reply: { success: true, providerMessageId: "p1" } });
    expect(await reply()).toEqual({ status: "sent", providerMessageId: "p1" });
    expect(fake.callsOf("send_auto_reply")[0]).toEqual({
      accountId: "acc",
      originalMessageId: "<m1@vendor.example>",
      originalApiId: null,
      threadId: "t1",
      to: "rep@vendor.example",
      bodyText: expect.stringMatching(/^Thanks for reaching out\. I use Tandrel/),
    });
    expect(await reply()).toEqual({ status: "skipped", reason: "dedupe" });
    expect(await reply({ accountId: "other", template: "  Not now.  " })).toMatchObject({ status: "sent" });
    expect(fake.callsOf("send_auto_reply").map((a) => a.bodyText)).toHaveLength(2);
    expect(fake.callsOf("send_auto_reply")[1].bodyText).toBe("  Not now.  ");
  });

  it("stops at 50 a UTC day and starts over after midnight", async () => {
    fake = installFakeChannel({ send_auto_reply: { success: true } });
    localStorage.setItem(AUTO_REPLY_DAILY_COUNT_KEY, JSON.stringify({ acc: { date: "2026-12-15", count: 49 } }));
    expect(await reply({ from: "a@x.example" })).toEqual({ status: "sent" });
    expect(await reply({ from: "b@x.example" })).toEqual({ status: "skipped", reason: "cap" });
    const tomorrow = Date.UTC(2026, 11, 16, 0, 0, 1);
    expect(await reply({ from: "b@x.example", now: () => tomorrow })).toEqual({ status: "sent" });
    expect(JSON.parse(localStorage.getItem(AUTO_REPLY_DAILY_COUNT_KEY) as string)).toEqual({ acc: { date: "2026-12-16", count: 1 } });
    expect(fake.callsOf("send_auto_reply")).toHaveLength(2);
  });

  it.each<[string, unknown, unknown]>([
    ["a core cap refusal", () => Promise.reject("auto_reply_cap: daily limit reached"), { status: "skipped", reason: "cap" }],
    ["a core dedupe refusal", () => Promise.reject("auto_reply_dedupe: already replied"), { status: "skipped", reason: "dedupe" }],
    ["another failure", () => Promise.reject("SMTP 554"), { status: "error", error: "SMTP 554" }],
    ["an answer without success", { success: false }, { status: "error", error: "send_auto_reply returned failure" }],
  ])("%s changes no store", async (_name, answer, expected) => {
    fake = installFakeChannel({ send_auto_reply: answer });
    expect(await reply()).toEqual(expected);
    expect(localStorage.getItem(AUTO_REPLIED_SENDERS_KEY)).toBeNull();
    expect(localStorage.getItem(AUTO_REPLY_DAILY_COUNT_KEY)).toBeNull();
  });

  it.each([
    ["no-reply@vendor.example", { status: "skipped", reason: "non_replyable" }],
    ["Boss <boss@corp.example> <rep@vendor.example>", { status: "skipped", reason: "ambiguous_from" }],
    ["Just A Name", { status: "error", error: "Could not parse sender address" }],
  ])("does not call the core for %s", async (from, expected) => {
    fake = installFakeChannel({ send_auto_reply: { success: true } });
    expect(await reply({ from })).toEqual(expected);
    expect(fake.callsOf("send_auto_reply")).toHaveLength(0);
  });
});

// A visit a stop cut short holds none of its own subscription off: after a
// start it is made once more; cut a second time it is told as failed, with
// its link for a retry, and the subscription's other mail gets the failure
// choice rather than a cooldown refusal.
describe("an unsubscribe cut short by a stop", () => {
  const entry = { subscriptionEntry: "list:weekly.paper.example", from: "Paper <news@paper.example>", unsubscribeLinks: ["https://paper.example/u"] };
  // What a stop leaves: the stored cooldown, none of the page's memory nor its calls under way.
  const stop = () => {
    forgetVisitsForTests();
    resetUnsubscribeSlotsForTests();
  };
  afterEach(stop);

  it("is made once more after a start, and told as failed after a second cut", async () => {
    // The page never answers: each visit is cut by the stop that follows it.
    fake = installFakeChannel({ auto_unsubscribe: () => new Promise(() => {}), apply_mail_action: null });
    void executePlannedActions([{ type: "unsubscribe" }], ctx({ ...entry, uid: 60 }));
    await vi.waitFor(() => expect(fake.callsOf("auto_unsubscribe")).toHaveLength(1));
    stop();
    resetUnsubscribedRecordForTests();
    void executePlannedActions([{ type: "unsubscribe" }], ctx({ ...entry, uid: 60 }));
    await vi.waitFor(() => expect(fake.callsOf("auto_unsubscribe")).toHaveLength(2));
    stop();
    resetUnsubscribedRecordForTests();
    const [third] = await executePlannedActions([{ type: "unsubscribe" }], ctx({ ...entry, uid: 60 }));
    expect(third).toMatchObject({ status: "error", error: VISIT_CUT_TWICE, unsubscribeUrl: "https://paper.example/u" });
    expect(fake.callsOf("auto_unsubscribe")).toHaveLength(2);
    // Another message of the list: the failure, as after any failed visit.
    const [other] = await executePlannedActions([{ type: "unsubscribe" }], ctx({ ...entry, uid: 61 }));
    expect(other).toMatchObject({ status: "success", finalAction: "left" });
  });

  it("is not made again within the hour once it ended, after a start as before", async () => {
    fake = installFakeChannel({ auto_unsubscribe: { success: true, finalAction: "left", selectedUrl: "https://paper.example/u", reason: "The page refused." }, apply_mail_action: null });
    const [first] = await executePlannedActions([{ type: "unsubscribe" }], ctx({ ...entry, uid: 60 }));
    expect(first.finalAction).toBe("left");
    stop();
    resetUnsubscribedRecordForTests();
    // The same message announced again, and another of the list: no second visit, and told of the failure.
    const [again] = await executePlannedActions([{ type: "unsubscribe" }], ctx({ ...entry, uid: 60 }));
    const [next] = await executePlannedActions([{ type: "unsubscribe" }], ctx({ ...entry, uid: 61 }));
    expect([again, next].map((r) => [r.status, r.finalAction])).toEqual([["success", "left"], ["success", "left"]]);
    expect(fake.callsOf("auto_unsubscribe")).toHaveLength(1);
  });

  it("tells of the failure after a stop that came before its message's record was written", async () => {
    fake = installFakeChannel({ auto_unsubscribe: { success: true, finalAction: "left", selectedUrl: "https://paper.example/u", reason: "The page refused." }, apply_mail_action: null });
    // The claim waits for the caller's record, and the stop comes first.
    const [first] = await executePlannedActions([{ type: "unsubscribe" }], ctx({ ...entry, uid: 60, claimsToEnd: [] }));
    expect(first.finalAction).toBe("left");
    stop();
    resetUnsubscribedRecordForTests();
    const [next] = await executePlannedActions([{ type: "unsubscribe" }], ctx({ ...entry, uid: 61 }));
    expect([next.status, next.finalAction]).toEqual(["success", "left"]);
    expect(fake.callsOf("auto_unsubscribe")).toHaveLength(1);
  });
});
