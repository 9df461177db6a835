// @vitest-environment node
import { describe, expect, it } from "vitest";
import { emptyDecisions } from "../calibration/calibration";
import { defaultInterfaceSettings } from "../../triage/settings/settings";
import { applyReview, type ReviewTargets } from "./wizardLogic";

const targets = (keys: string[]): ReviewTargets => ({
  settings: defaultInterfaceSettings,
  rules: [],
  appliedPackIds: [],
  allowlist: [],
  customRules: [],
  blockedSenders: [],
  unsubscribeProtection: keys.map((key, i) => ({ id: `protect_${i}`, key, name: key, deliveryKind: "list" })),
});

describe("the wizard's stay-subscribed lists", () => {
  // A list kept earlier under its bracketed key is the same list.
  it.each<[string, string[], number]>([
    ["a new list is added", ["daily.paper.example"], 2],
    ["one kept already is not added again", ["weekly.paper.example"], 1],
    ["nor one kept in capitals", ["Weekly.Paper.Example"], 1],
    ["nor one kept under its bracketed key", ["<weekly.paper.example>"], 1],
  ])("%s", (_name, stored, count) => {
    const decisions = { ...emptyDecisions(), keepSubscriptions: [{ key: "weekly.paper.example", name: "Weekly Paper", senderEmail: "news@paper.example", deliveryKind: "list" }] };
    const saves = applyReview(decisions, targets(stored), 5);
    expect((saves.unsubscribeProtection ?? targets(stored).unsubscribeProtection).length).toBe(count);
  });
});
