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

  it("reports a backlog time-out as not attempted, the message left alone", async () => {
    installFakeChannel({ auto_unsubscribe: () => Promise.reject("Unsubscribe backlog full: try again later") });
    const answer = await coreCleanerCommands.autoUnsubscribe(args);
    expect(answer).toMatchObject({ success: false, finalAction: "left" });
  });
});
