import { afterEach, describe, expect, it } from "vitest";
import { setTransportForTests } from "../shared/channel";
import {
  autoUnsubscribe,
  cancelAutomaticUnsubscribes,
  cancelUnsubscribeSubscription,
  unsubscribeSlots,
  unsubscribeSubscription,
  type AutoUnsubscribeArgs,
} from "./commands";

afterEach(() => setTransportForTests(null));

interface Call {
  name: string;
  args: Record<string, unknown>;
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}

// A core whose unsubscribe calls stay open until the test answers them.
function heldCore() {
  const calls: Call[] = [];
  setTransportForTests({
    invoke: (name, args) =>
      name.startsWith("cancel_")
        ? Promise.resolve(calls.push({ name, args, resolve: () => {}, reject: () => {} }) && null)
        : new Promise((resolve, reject) => calls.push({ name, args, resolve, reject })),
    listen: async () => () => {},
  });
  return calls;
}

const tick = () => new Promise((r) => setTimeout(r, 0));

const args: AutoUnsubscribeArgs = {
  accountId: "acc",
  seq: 7,
  uid: 70,
  from: "News <n@shop.example>",
  subject: "Deals",
  unsubscribeLinks: ["https://u.example/x"],
  markAsRead: true,
  modelConfig: { provider: "ollama", apiKey: "", model: "", ollamaModel: "llama3" },
  onFailure: "leave",
};
const safe = { postAction: null, category: "newsletter", inboundAuthenticated: true } as const;
const manual = {
  senderEmail: "list.shop.example",
  deliveryKind: "list" as const,
  sampleFrom: "News <n@shop.example>",
  sampleSubject: "Deals",
  unsubscribeLinks: ["https://u.example/x"],
  modelConfig: args.modelConfig,
};
const answer = { success: true, finalAction: "unsubscribed", selectedUrl: "https://u.example/x", reason: "ok" };

describe("unsubscribe commands", () => {
  it("send the core's own argument names, with the post action and what the triage knows", async () => {
    const calls = heldCore();
    const done = autoUnsubscribe(args, { postAction: "move_to_folder", postFolder: "Later", category: "spam", inboundAuthenticated: false });
    await tick();
    expect(calls[0].name).toBe("auto_unsubscribe");
    expect(calls[0].args).toEqual({
      ...args,
      postAction: "move_to_folder",
      postFolder: "Later",
      category: "spam",
      inboundAuthenticated: false,
    });
    calls[0].resolve(answer);
    expect(await done).toEqual({ attempted: true, response: answer });

    const leave = autoUnsubscribe(args, safe);
    await tick();
    expect(calls[1].args.postAction).toBe("none");
    calls[1].resolve(answer);
    await leave;
  });

  it("run at most two at a time, automatic and manual together", async () => {
    const calls = heldCore();
    const a = autoUnsubscribe(args, safe);
    const b = unsubscribeSubscription(manual);
    const c = autoUnsubscribe(args, safe);
    await tick();
    expect(calls.map((x) => x.name)).toEqual(["auto_unsubscribe", "unsubscribe_subscription"]);
    expect(unsubscribeSlots()).toEqual({ running: 2, waiting: 1 });
    calls[1].resolve({ unsubscribedUrl: null, trashedCount: 0, unsubscribeOk: false, error: "No usable unsubscribe links found" });
    await b;
    await tick();
    expect(calls.map((x) => x.name)).toEqual(["auto_unsubscribe", "unsubscribe_subscription", "auto_unsubscribe"]);
    calls[0].reject("Account acc not found");
    await expect(a).rejects.toBe("Account acc not found");
    calls[2].resolve(answer);
    await c;
    expect(unsubscribeSlots()).toEqual({ running: 0, waiting: 0 });
  });

  it("report a backlog time-out or a cancel before the work as not attempted", async () => {
    const calls = heldCore();
    const backlog = autoUnsubscribe(args, safe);
    const cancelled = autoUnsubscribe(args, safe);
    await tick();
    calls[0].reject("Unsubscribe backlog full: timed out after 30s waiting for a browser slot");
    calls[1].reject("Cancelled");
    expect(await backlog).toEqual({
      attempted: false,
      reason: "Unsubscribe backlog full: timed out after 30s waiting for a browser slot",
    });
    expect(await cancelled).toEqual({ attempted: false, reason: "Cancelled" });
  });

  it("cancel the waiting calls of one kind here and the running ones in the core", async () => {
    const calls = heldCore();
    const running = [autoUnsubscribe(args, safe), autoUnsubscribe(args, safe)];
    const waitingAuto = autoUnsubscribe(args, safe);
    const waitingManual = unsubscribeSubscription(manual);
    await tick();
    await cancelAutomaticUnsubscribes();
    expect(await waitingAuto).toEqual({ attempted: false, reason: "Cancelled" });
    expect(calls.map((c) => c.name)).toEqual(["auto_unsubscribe", "auto_unsubscribe", "cancel_automatic_unsubscribes"]);
    expect(unsubscribeSlots().waiting).toBe(1);
    await cancelUnsubscribeSubscription();
    await expect(waitingManual).rejects.toBe("Cancelled");
    calls[0].resolve(answer);
    calls[1].resolve(answer);
    await Promise.all(running);
    expect(calls.filter((c) => c.name === "unsubscribe_subscription")).toEqual([]);
    expect(unsubscribeSlots()).toEqual({ running: 0, waiting: 0 });
  });

  it("cancel a group's own calls only, waiting here and running in the core", async () => {
    const calls = heldCore();
    const cleaner = { ...safe, group: "inbox-cleaner" };
    const running = [autoUnsubscribe(args, cleaner), autoUnsubscribe(args, safe)];
    const waitingTriage = autoUnsubscribe(args, safe);
    const waitingCleaner = autoUnsubscribe(args, cleaner);
    await tick();
    expect(calls.map((c) => c.args.cancelGroup)).toEqual(["inbox-cleaner", undefined]);
    await cancelAutomaticUnsubscribes("inbox-cleaner");
    expect(await waitingCleaner).toEqual({ attempted: false, reason: "Cancelled" });
    expect(calls[2]).toMatchObject({ name: "cancel_automatic_unsubscribes", args: { group: "inbox-cleaner" } });
    expect(unsubscribeSlots().waiting).toBe(1);
    calls[0].reject("Cancelled");
    calls[1].resolve(answer);
    await Promise.all(running);
    await tick();
    calls[3].resolve(answer);
    expect(await waitingTriage).toEqual({ attempted: true, response: answer });
  });
});
