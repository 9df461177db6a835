// @vitest-environment node
// A mailing list the user kept, in every form its stored key and its List-Id
// take, is offered for unsubscribe neither by the Inbox Cleaner's plan nor
// in the Subscriptions screen's list of candidates (the live pipeline and
// the go-live replay are held to the same table in the pipeline's tests).
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { closedOrigin } from "../testing/closedOrigin";
import { installFakeChannel } from "../testing/fakeChannel";
import { KEPT_LIST_FROM, keptListCases, protectionFor } from "../testing/keptListForms";
import { decideMessage } from "../triage/decision/decideMessage";
import { applyRuleOverrides, ruleCatalog } from "../triage/rules/rules";
import { setModelEndpoints } from "../triage/modelClient/endpoints";
import { defaultModelSettings } from "../triage/settings/settings";
import { planScan } from "./inboxCleaner/engine";
import { subscriptionsViewOf } from "./inboxCleaner/savedScan";
import type { InboxMessage } from "./inboxScan/scannedMessage";

// The List-Id decides without a model; were one asked, it would be refused on loopback.
beforeAll(async () => {
  const origin = await closedOrigin();
  setModelEndpoints({ anthropic: origin, openai: origin, ollama: origin });
});
beforeEach(() => {
  installFakeChannel({ check_domain_blocklist: "not_listed" });
});

const own = ["me@home.example"];
const rules = applyRuleOverrides(
  ruleCatalog.map((r) => ({ ...r })),
  { newsletter: { enabled: true } },
);

const message = (listId: string): InboxMessage => ({
  accountId: "acc",
  seq: 1,
  uid: 1,
  uidValidity: 7,
  messageId: "n1@mailer.example",
  isRead: true,
  from: KEPT_LIST_FROM,
  to: "me@home.example",
  subject: "This week",
  body: "The week's letters.",
  unsubscribeLinks: ["https://letters.example/u"],
  listUnsubscribe: true,
  listId,
});

describe("a kept mailing list", () => {
  it.each(keptListCases)("$name", async ({ key, listId, kept }) => {
    const protection = protectionFor(key);
    const msg = message(listId);
    const decision = await decideMessage({
      from: msg.from,
      subject: msg.subject,
      to: msg.to,
      accountEmail: own[0],
      accountId: msg.accountId,
      body: msg.body,
      listId,
      unsubscribeLinks: msg.unsubscribeLinks!,
      accountAutoUnsubscribeEnabled: true,
      allowlist: [],
      blockedSenders: [],
      syncedContacts: [],
      unsubscribeProtection: protection,
      rules,
      customRules: [],
      modelConfig: { ...defaultModelSettings, provider: "anthropic", apiKey: "sk-ant-test" },
      markAsReadDefault: false,
      markAsReadNoMatterWhat: false,
    });
    expect(decision.shouldUnsubscribe).toBe(!kept);
    expect(decision.trace.steps.some((s) => s.label === "Unsubscribe protection check")).toBe(kept);

    const plan = planScan([{ msg, decision }], {
      accountEmails: own,
      protection,
      unsubscribedSenders: new Set(),
      markAsReadNoMatterWhat: false,
      accountAutoUnsubscribe: () => true,
    });
    expect(plan.actions.map((a) => [a.ruleAction, a.shouldUnsubscribe])).toEqual([["archive", !kept]]);

    const candidates = subscriptionsViewOf(plan.scannedMessages, own, protection, new Set());
    expect(candidates.map((c) => c.email)).toEqual(kept ? [] : ["weekly.letters.example"]);
  });
});
