// The rules file a user exports and imports: every field is checked before
// anything is taken over, and the first problem ends the import with a
// message meant for the user.
import {
  cleanOverrides,
  collectActivePackIds,
  computeStack,
  restoreBaselines,
  ruleActions,
  type CatalogRule,
  type CustomRule,
  type ListEntry,
  type RuleOverrides,
  type RuleStackState,
} from "../rules/rules";
import { downloadTextFile } from "../../shared/download";
import { listOf, ShapeError } from "../../shared/storage/shape";
import { catalogRuleShape, customRuleShape } from "../rules/shapes";
import { defaultInterfaceSettings, type InterfaceSettings } from "../settings/settings";

export const RULES_FILE_NAME = "tandrel-rules.json";
export const RULES_FILE_VERSION = 5;

export interface RulesFileContent {
  rules: CatalogRule[];
  customRules: CustomRule[];
  appliedPackIds: string[];
  ruleOverrides: RuleOverrides;
  rulePackState: RuleStackState;
  settings?: InterfaceSettings;
  allowlist?: ListEntry[];
  blockedDomains?: ListEntry[];
}

export class RulesFileError extends Error {}

// An export of every catalog rule, a few hundred rules of one's own and
// long allow and block lists stays well below this; a larger file would
// hold the page for minutes while it is read and drawn.
export const RULES_FILE_MAX_BYTES = 1_000_000;
export const RULES_FILE_TOO_LARGE = "The rules file is larger than 1 MB, the most Tandrel imports. Nothing was imported.";

const fail = (message: string): never => {
  throw new RulesFileError(message);
};
const invalid = (what: string): never => fail(`Invalid rule file: ${what}`);

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);
// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;

function shortText(v: unknown, field: string): void {
  if (typeof v !== "string") invalid(`${field} must be text.`);
  if (CONTROL.test(v as string)) invalid(`${field} contains control characters and was rejected.`);
  if ((v as string).length > 255) invalid(`${field} is longer than 255 characters.`);
}
function longText(v: unknown, field: string): void {
  if (typeof v !== "string") invalid(`${field} must be text.`);
  if ((v as string).length > 2000) invalid(`${field} is longer than 2000 characters.`);
}
function action(v: unknown, field: string): void {
  if (!ruleActions.includes(v as never)) invalid(`${field} is not a supported action.`);
}
function threshold(v: unknown, field: string): void {
  if (typeof v !== "number" || !Number.isFinite(v) || v < 0 || v > 100) invalid(`${field} must be a number between 0 and 100.`);
}
// A truthy non-boolean must not switch a rule or an automatic behaviour on.
function flag(v: unknown, field: string): void {
  if (typeof v !== "boolean") invalid(`${field} must be true or false.`);
}

type Check = (v: unknown, field: string) => void;
function fields(obj: Record<string, unknown>, place: string, checks: Record<string, Check>): void {
  for (const [name, check] of Object.entries(checks)) if (obj[name] !== undefined) check(obj[name], `${place} ${name}`);
}

const ruleChecks: Record<string, Check> = {
  folder: shortText,
  label: shortText,
  id: shortText,
  category: shortText,
  action,
  threshold,
  enabled: flag,
  markAsRead: flag,
};
const customRuleChecks: Record<string, Check> = {
  folder: shortText,
  id: shortText,
  title: shortText,
  description: longText,
  action,
  threshold,
  enabled: flag,
  markAsRead: flag,
};
const overrideChecks: Record<string, Check> = { folder: shortText, action, threshold, enabled: flag, markAsRead: flag };

const oneOf =
  (...allowed: unknown[]): Check =>
  (v, field) => {
    if (!allowed.includes(v)) invalid(`${field} must be one of ${allowed.map(String).join(", ")}.`);
  };

// The settings a file may carry, each with its type; others are not taken
// over.
const settingsChecks: Record<string, Check> = {
  markAsReadByDefault: flag,
  markAsReadNoMatterWhat: flag,
  autoUnsubscribeByDefault: flag,
  spamhausEnabled: flag,
  gmailApplyActionsToThread: flag,
  demoMode: flag,
  postUnsubscribeAction: (v, field) => {
    if (v !== null) action(v, field);
  },
  postUnsubscribeFolder: shortText,
  unsubscribeFailureAction: oneOf("leave", "trash"),
};

function readSettings(raw: unknown): InterfaceSettings {
  if (!isObject(raw)) invalid("settings is not an object.");
  const obj = raw as Record<string, unknown>;
  fields(obj, "settings", settingsChecks);
  const out: InterfaceSettings = { ...defaultInterfaceSettings };
  for (const name of Object.keys(settingsChecks)) if (obj[name] !== undefined) out[name] = obj[name];
  out.gmailApplyActionsToThread = false;
  return out;
}

function readList(raw: unknown, name: string): ListEntry[] {
  if (!Array.isArray(raw)) invalid(`${name} is not a list.`);
  return (raw as unknown[]).map((entry, i) => {
    if (!isObject(entry)) invalid(`${name} entry ${i} is not an object.`);
    const e = entry as Record<string, unknown>;
    if (e.id === undefined || e.id === null || e.domain === undefined || e.domain === null) invalid(`${name} entry ${i} is missing id or domain.`);
    shortText(e.id, `${name} entry ${i} id`);
    shortText(e.domain, `${name} entry ${i} domain`);
    return { id: e.id as string, domain: e.domain as string };
  });
}

// A file's size in bytes, before it is read: refused over the limit.
export function checkRulesFileSize(bytes: number): void {
  if (bytes > RULES_FILE_MAX_BYTES) fail(RULES_FILE_TOO_LARGE);
}

export function importRulesFile(text: string): RulesFileContent {
  // Each character is at least one byte of the file.
  checkRulesFileSize(text.length);
  let data: unknown;
  try {
    data = JSON.parse(text);
  } catch {
    return fail("Invalid JSON format.");
  }
  if (
    !isObject(data) ||
    typeof data.version !== "number" ||
    !(data.version >= 1 && data.version <= RULES_FILE_VERSION) ||
    !Array.isArray(data.rules) ||
    !Array.isArray(data.customRules)
  ) {
    return fail("Unrecognized rule export format.");
  }
  const rules = data.rules as unknown[];
  rules.forEach((rule, i) => {
    if (!isObject(rule)) invalid(`rule ${i} is not an object.`);
    fields(rule as Record<string, unknown>, `rule ${i}`, ruleChecks);
  });
  const customRules = data.customRules as unknown[];
  customRules.forEach((rule, i) => {
    if (!isObject(rule)) invalid(`custom rule ${i} is not an object.`);
    fields(rule as Record<string, unknown>, `custom rule ${i}`, customRuleChecks);
  });
  // Then each record whole, constraints included: every screen and decision
  // reads them without looking again.
  try {
    listOf(catalogRuleShape)(rules, "rules");
    listOf(customRuleShape)(customRules, "customRules");
  } catch (e) {
    if (e instanceof ShapeError) invalid(e.message);
    throw e;
  }
  if (data.ruleOverrides !== undefined) {
    if (!isObject(data.ruleOverrides)) invalid("ruleOverrides is not an object.");
    for (const [key, entry] of Object.entries(data.ruleOverrides as Record<string, unknown>)) {
      if (entry === null) continue;
      if (!isObject(entry)) invalid(`ruleOverrides.${key} is not an object.`);
      fields(entry as Record<string, unknown>, `ruleOverrides.${key}`, overrideChecks);
    }
  }
  const settings = data.settings !== undefined ? readSettings(data.settings) : undefined;
  const allowlist = data.allowlist !== undefined ? readList(data.allowlist, "allowlist") : undefined;
  const blockedDomains = data.blockedDomains !== undefined ? readList(data.blockedDomains, "blockedDomains") : undefined;

  const baseRules = restoreBaselines(rules as CatalogRule[]);
  const appliedPackIds = Array.isArray(data.appliedPackIds)
    ? (data.appliedPackIds as unknown[]).filter((x): x is string => typeof x === "string")
    : collectActivePackIds(rules as CatalogRule[]);
  const stack = computeStack(baseRules, appliedPackIds);
  return {
    rules: baseRules,
    customRules: customRules as CustomRule[],
    appliedPackIds: stack.stackState.appliedPackIds,
    ruleOverrides: cleanOverrides(data.ruleOverrides ?? {}),
    rulePackState: stack.stackState,
    ...(settings ? { settings } : {}),
    ...(allowlist ? { allowlist } : {}),
    ...(blockedDomains ? { blockedDomains } : {}),
  };
}

export interface RulesFileInput {
  rules: CatalogRule[];
  customRules: CustomRule[];
  appliedPackIds: string[];
  ruleOverrides: RuleOverrides;
  settings: InterfaceSettings;
  allowlist: ListEntry[];
  blockedDomains: ListEntry[];
}

export function buildRulesFileText(input: RulesFileInput, now: Date = new Date()): string {
  const rules = restoreBaselines(input.rules);
  const packIds = input.appliedPackIds.length > 0 ? input.appliedPackIds : collectActivePackIds(input.rules);
  const stack = computeStack(rules, packIds);
  const file = {
    version: RULES_FILE_VERSION,
    exportedAt: now.toISOString(),
    rules,
    customRules: input.customRules.filter((r) => !r.sourcePackId),
    appliedPackIds: stack.stackState.appliedPackIds,
    ruleOverrides: cleanOverrides(input.ruleOverrides),
    rulePackState: stack.stackState,
    settings: input.settings,
    allowlist: input.allowlist,
    blockedDomains: input.blockedDomains,
  };
  return JSON.stringify(file, null, 2);
}

// Saves the file as a download for the user.
export function exportRulesFile(input: RulesFileInput): void {
  downloadTextFile(RULES_FILE_NAME, buildRulesFileText(input));
}
