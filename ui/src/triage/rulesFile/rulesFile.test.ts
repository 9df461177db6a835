import { describe, expect, it } from "vitest";
import { computeStack, ruleCatalog, type CatalogRule, type CustomRule } from "../rules/rules";
import { defaultInterfaceSettings } from "../settings/settings";
import { buildRulesFileText, importRulesFile, RULES_FILE_MAX_BYTES, RULES_FILE_TOO_LARGE, RulesFileError } from "./rulesFile";

const baseRules = (): CatalogRule[] => ruleCatalog.map((r) => ({ ...r }));
const own: CustomRule = { id: "custom_1", title: "Vendor digests", description: "Archive vendor digests", action: "archive", enabled: true, threshold: 65 };
const derived: CustomRule = { id: "pack_x", description: "From a pack", action: "trash", enabled: true, sourcePackId: "minimalist" };

const fileWith = (extra: Record<string, unknown>) => JSON.stringify({ version: 5, rules: [], customRules: [], ...extra });
const errorOf = (text: string) => {
  try {
    importRulesFile(text);
  } catch (e) {
    expect(e).toBeInstanceOf(RulesFileError);
    return (e as Error).message;
  }
  return null;
};

describe("rules file", () => {
  it("gives back what was exported, without pack-derived custom rules", () => {
    const rules = baseRules();
    rules[0] = { ...rules[0], threshold: 60, markAsRead: true };
    const input = {
      rules,
      customRules: [derived, own],
      appliedPackIds: ["minimalist"],
      ruleOverrides: { spam: { threshold: 90 }, cold: {} },
      settings: { ...defaultInterfaceSettings, markAsReadByDefault: true },
      allowlist: [{ id: "allowlist_1", domain: "friends.example" }],
      blockedDomains: [{ id: "blocked_1", domain: "spam.example" }],
    };
    const text = buildRulesFileText(input, new Date("2026-01-02T03:04:05Z"));
    const file = JSON.parse(text);
    expect(text).toContain('\n  "version": 5');
    expect(file.exportedAt).toBe("2026-01-02T03:04:05.000Z");
    expect(file.customRules).toEqual([own]);
    expect(file.rulePackState).toEqual(computeStack(rules, ["minimalist"]).stackState);

    const back = importRulesFile(text);
    expect(back.rules).toEqual(rules);
    expect(back.customRules).toEqual([own]);
    expect(back.appliedPackIds).toEqual(["minimalist"]);
    expect(back.ruleOverrides).toEqual({ spam: { threshold: 90 } });
    expect(back.settings).toEqual(input.settings);
    expect(back.allowlist).toEqual(input.allowlist);
    expect(back.blockedDomains).toEqual(input.blockedDomains);
  });

  it("restores pack-set values to the rule's own when exporting a stacked rule", () => {
    const stacked = computeStack(baseRules(), ["minimalist"]).effectiveRules;
    const file = JSON.parse(buildRulesFileText({ rules: stacked, customRules: [], appliedPackIds: [], ruleOverrides: {}, settings: defaultInterfaceSettings, allowlist: [], blockedDomains: [] }));
    expect(file.appliedPackIds).toEqual(["minimalist"]);
    const newsletter = file.rules.find((r: CatalogRule) => r.id === "newsletter");
    expect(newsletter.enabled).toBe(false);
  });

  const long = (n: number) => "x".repeat(n);
  const without = (rule: CatalogRule, field: keyof CatalogRule) => Object.fromEntries(Object.entries(rule).filter(([k]) => k !== field));
  it.each([
    ["not JSON", "{", "Invalid JSON format."],
    ["version 6", fileWith({ version: 6 }), "Unrecognized rule export format."],
    ["version as text", fileWith({ version: "5" }), "Unrecognized rule export format."],
    ["customRules not a list", fileWith({ customRules: {} }), "Unrecognized rule export format."],
    ["a rule that is not an object", fileWith({ rules: [{}, 3] }), "Invalid rule file: rule 1 is not an object."],
    ["a custom rule that is not an object", fileWith({ customRules: [null] }), "Invalid rule file: custom rule 0 is not an object."],
    ["a folder with a control character", fileWith({ rules: [{}, {}, {}, { folder: "a\u0007b" }] }), "Invalid rule file: rule 3 folder contains control characters and was rejected."],
    ["a C1 control character", fileWith({ rules: [{ label: "a\u0085" }] }), "Invalid rule file: rule 0 label contains control characters and was rejected."],
    ["a label that is a number", fileWith({ rules: [{ label: 5 }] }), "Invalid rule file: rule 0 label must be text."],
    ["a 256-character folder", fileWith({ rules: [{ folder: long(256) }] }), "Invalid rule file: rule 0 folder is longer than 255 characters."],
    ["a 2,001-character description", fileWith({ customRules: [{ description: long(2001) }] }), "Invalid rule file: custom rule 0 description is longer than 2000 characters."],
    ["an unknown action", fileWith({ customRules: [{ action: "delete_forever" }] }), "Invalid rule file: custom rule 0 action is not a supported action."],
    ["a custom rule without enabled", fileWith({ customRules: [{ id: "c", description: "d", action: "trash" }] }), "Invalid rule file: customRules[0].enabled must be true or false."],
    ["a rule without its category", fileWith({ rules: [without(baseRules()[0], "category")] }), "Invalid rule file: rules[0].category must be text."],
    ["a rule without its threshold", fileWith({ rules: [baseRules()[0], without(baseRules()[1], "threshold")] }), "Invalid rule file: rules[1].threshold must be a number."],
    ["a rule without its action", fileWith({ rules: [without(baseRules()[0], "action")] }), "Invalid rule file: rules[0].action must be text."],
    ["an empty rule", fileWith({ rules: [{}] }), "Invalid rule file: rules[0].id must be text."],
    ["a sender constraint that is text", fileWith({ customRules: [{ ...own, senderConstraint: "a@b.example" }] }), "Invalid rule file: customRules[0].senderConstraint must be an object."],
    ["a constraint domain that is a number", fileWith({ customRules: [own, { ...own, recipientConstraint: { domain: 5 } }] }), "Invalid rule file: customRules[1].recipientConstraint.domain must be text."],
    ["a recipient count that is text", fileWith({ customRules: [{ ...own, numRecipientsConstraint: { greaterThan: "3" } }] }), "Invalid rule file: customRules[0].numRecipientsConstraint.greaterThan must be a number."],
    ["a presence flag that is text", fileWith({ customRules: [{ ...own, hasAttachmentConstraint: { present: "yes" } }] }), "Invalid rule file: customRules[0].hasAttachmentConstraint.present must be true or false."],
    ["a threshold above 100", fileWith({ rules: [{ threshold: 101 }] }), "Invalid rule file: rule 0 threshold must be a number between 0 and 100."],
    ["a threshold as text", fileWith({ rules: [{ threshold: "50" }] }), "Invalid rule file: rule 0 threshold must be a number between 0 and 100."],
    ["an enabled flag as text", fileWith({ rules: [{ enabled: "false" }] }), "Invalid rule file: rule 0 enabled must be true or false."],
    ["overrides as a list", fileWith({ ruleOverrides: [] }), "Invalid rule file: ruleOverrides is not an object."],
    ["an override that is text", fileWith({ ruleOverrides: { spam: "x" } }), "Invalid rule file: ruleOverrides.spam is not an object."],
    ["an override threshold", fileWith({ ruleOverrides: { spam: { threshold: -1 } } }), "Invalid rule file: ruleOverrides.spam threshold must be a number between 0 and 100."],
    ["settings as a list", fileWith({ settings: [] }), "Invalid rule file: settings is not an object."],
    ["a post-unsubscribe action", fileWith({ settings: { postUnsubscribeAction: "nuke" } }), "Invalid rule file: settings postUnsubscribeAction is not a supported action."],
    ["a truthy automatic setting", fileWith({ settings: { autoUnsubscribeByDefault: "yes" } }), "Invalid rule file: settings autoUnsubscribeByDefault must be true or false."],
    ["a number for mark as read", fileWith({ settings: { markAsReadNoMatterWhat: 1 } }), "Invalid rule file: settings markAsReadNoMatterWhat must be true or false."],
    ["an unknown failure action", fileWith({ settings: { unsubscribeFailureAction: "delete" } }), "Invalid rule file: settings unsubscribeFailureAction must be one of leave, trash."],
    ["an allow list that is an object", fileWith({ allowlist: {} }), "Invalid rule file: allowlist is not a list."],
    ["a block-list entry that is text", fileWith({ blockedDomains: ["x"] }), "Invalid rule file: blockedDomains entry 0 is not an object."],
    ["an allow-list entry without domain", fileWith({ allowlist: [{ id: "a" }] }), "Invalid rule file: allowlist entry 0 is missing id or domain."],
    ["an allow-list id that is a number", fileWith({ allowlist: [{ id: 2, domain: "x.example" }] }), "Invalid rule file: allowlist entry 0 id must be text."],
  ])("refuses %s", (_name, text, message) => {
    expect(errorOf(text)).toBe(message);
  });

  it("takes a file up to the size limit and refuses one byte more, valid or not", () => {
    const rules = Array.from({ length: 12_000 }, (_, i) => ({ ...own, id: `custom_${i}` }));
    const valid = fileWith({ customRules: rules.slice(0, 6_000) });
    expect(valid.length).toBeLessThan(RULES_FILE_MAX_BYTES);
    const atLimit = valid + " ".repeat(RULES_FILE_MAX_BYTES - valid.length);
    expect(errorOf(atLimit)).toBeNull();
    expect(errorOf(atLimit + " ")).toBe(RULES_FILE_TOO_LARGE);
    const large = fileWith({ customRules: rules });
    expect(large.length).toBeGreaterThan(RULES_FILE_MAX_BYTES);
    expect(errorOf(large)).toBe(RULES_FILE_TOO_LARGE);
    expect(errorOf("{" + " ".repeat(RULES_FILE_MAX_BYTES))).toBe(RULES_FILE_TOO_LARGE);
  });

  it("takes a 255-character folder", () => {
    expect(errorOf(fileWith({ rules: [{ ...baseRules()[0], folder: long(255) }] }))).toBeNull();
  });

  it("reads settings over the defaults with thread actions off, and keeps only id and domain of list entries", () => {
    const r = importRulesFile(
      fileWith({
        settings: { gmailApplyActionsToThread: true, markAsReadByDefault: true, blocklistResolverUrl: "https://elsewhere.example/resolve", other: 1 },
        allowlist: [{ id: "allowlist_1", domain: "a.example", label: "Friends" }],
      }),
    );
    expect(r.settings).toEqual({ ...defaultInterfaceSettings, markAsReadByDefault: true, gmailApplyActionsToThread: false });
    expect(r.allowlist).toEqual([{ id: "allowlist_1", domain: "a.example" }]);
    expect(r.blockedDomains).toBeUndefined();
  });

  it("leaves settings out when the file has none, and takes packs from the rules' pack state", () => {
    const stacked = computeStack(baseRules(), ["minimalist"]).effectiveRules;
    const r = importRulesFile(JSON.stringify({ version: 3, rules: stacked, customRules: [] }));
    expect(r.settings).toBeUndefined();
    expect(r.appliedPackIds).toEqual(["minimalist"]);
    expect(r.rules.find((x) => x.id === "newsletter")?.enabled).toBe(false);
  });
});
