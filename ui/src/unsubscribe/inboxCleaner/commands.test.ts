import { describe, expect, it } from "vitest";
import { installFakeChannel } from "../../testing/fakeChannel";
import { coreCleanerCommands, type AutoUnsubscribeArgs } from "./commands";

const args: AutoUnsubscribeArgs = {
  accountId: "acc",
  seq: 3,
  uid: 7,
  from: "News <n@news.example>",
  subject: "Weekly",
  unsubscribeLinks: ["https://news.example/u"],
  markAsRead: false,
  modelConfig: { provider: "ollama", apiKey: "", model: "", ollamaModel: "m" } as AutoUnsubscribeArgs["modelConfig"],
  applyToThread: false,
  onFailure: "leave",
  category: "spam",
};

describe("the cleaner's unsubscribe command", () => {
  it("leaves the follow-up to the cleaner and hands the category to the core", async () => {
    const fake = installFakeChannel({ auto_unsubscribe: { success: true, finalAction: "unsubscribed", selectedUrl: null, reason: null } });
    const answer = await coreCleanerCommands.autoUnsubscribe(args);
    expect(answer.finalAction).toBe("unsubscribed");
    expect(fake.callsOf("auto_unsubscribe")[0]).toMatchObject({ postAction: "none", category: "spam", accountId: "acc" });
  });

  // Nothing was tried: the apply must see a failure (its failure policy, and
  // a cancelled run keeps the message planned), not a message handled.
  it.each([
    ["a backlog time-out", "Unsubscribe backlog full: try again later"],
    ["a cancel before the work began", "Cancelled"],
  ])("reports %s as a failure with the core's text", async (_name, text) => {
    installFakeChannel({ auto_unsubscribe: () => Promise.reject(text) });
    await expect(coreCleanerCommands.autoUnsubscribe(args)).rejects.toBe(text);
  });

  it("a cancel reaches the core's automatic attempts", async () => {
    const fake = installFakeChannel({ cancel_automatic_unsubscribes: null });
    await coreCleanerCommands.cancelAutomaticUnsubscribes();
    expect(fake.callsOf("cancel_automatic_unsubscribes")).toHaveLength(1);
  });
});
