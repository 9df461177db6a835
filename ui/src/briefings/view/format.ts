// Texts of the briefing view: dates and times in local time, the sender of
// an item, labels, and the sentences built from the counts.
import { ruleCatalog } from "../../triage/rules/rules";
import { dayKey } from "../scheduler/occurrence";
import type { BriefingAccounts } from "./types";

const WEEKDAYS = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];
export const MONTHS = [
  "January",
  "February",
  "March",
  "April",
  "May",
  "June",
  "July",
  "August",
  "September",
  "October",
  "November",
  "December",
];

const pad2 = (n: number) => String(n).padStart(2, "0");

export function time12(hour: number, minute: number): string {
  const h = hour % 12 === 0 ? 12 : hour % 12;
  return `${h}:${pad2(minute)} ${hour < 12 ? "AM" : "PM"}`;
}

export const timeOf = (ms: number) => {
  const d = new Date(ms);
  return time12(d.getHours(), d.getMinutes());
};

function daySuffix(day: number): string {
  if (day >= 11 && day <= 13) return "th";
  return ({ 1: "st", 2: "nd", 3: "rd" } as Record<number, string>)[day % 10] ?? "th";
}

export function longDate(ms: number): string {
  const d = new Date(ms);
  return `${WEEKDAYS[d.getDay()]}, ${MONTHS[d.getMonth()]} ${d.getDate()}${daySuffix(d.getDate())}`;
}

export const longDateTime = (ms: number) => `${longDate(ms)}, ${timeOf(ms)}`;

/** "<Mon> <D>, <time>", as the run picker and the stale view name a run. */
export function shortRunLabel(ms: number): string {
  const d = new Date(ms);
  return `${MONTHS[d.getMonth()].slice(0, 3)} ${d.getDate()}, ${timeOf(ms)}`;
}

export { dayKey };

export const sameLocalDay = (a: number, b: number) => dayKey(new Date(a)) === dayKey(new Date(b));

/** Local calendar days from `from` to `to` (midnight to midnight). */
export function calendarDaysBetween(from: number, to: number): number {
  const a = new Date(from);
  const b = new Date(to);
  const start = Date.UTC(a.getFullYear(), a.getMonth(), a.getDate());
  const end = Date.UTC(b.getFullYear(), b.getMonth(), b.getDate());
  return Math.round((end - start) / 86_400_000);
}

/** A deadline of the form YYYY-MM-DD naming a day that exists, as that local midnight. */
export function parseDeadline(deadline: string | null | undefined): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(deadline ?? "");
  if (!m) return null;
  const [year, month, day] = [Number(m[1]), Number(m[2]), Number(m[3])];
  if (month < 1 || month > 12 || day < 1 || day > 31) return null;
  const d = new Date(year, month - 1, day);
  if (d.getFullYear() !== year || d.getMonth() !== month - 1 || d.getDate() !== day) return null;
  return d.getTime();
}

const WELL_FORMED_ADDRESS = /^[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)+$/;
export const isWellFormedAddress = (a: string | null | undefined) => !!a && WELL_FORMED_ADDRESS.test(a);

function isBareAddress(text: string): boolean {
  if (/[\s<>]/.test(text)) return false;
  const parts = text.split("@");
  return parts.length === 2 && parts[0] !== "" && parts[1] !== "";
}

export function senderAddress(from: string | null | undefined): string | null {
  const text = (from ?? "").trim();
  const inside = /<([^<>]*)>/.exec(text);
  if (inside && inside[1].includes("@")) return inside[1].trim();
  return isBareAddress(text) ? text : null;
}

export function senderName(from: string | null | undefined): string {
  const text = (from ?? "").trim();
  const lt = text.indexOf("<");
  if (lt > 0) {
    const name = text.slice(0, lt).trim().replace(/^"+|"+$/g, "").trim();
    if (name !== "") return name;
  }
  return senderAddress(text) ?? (text !== "" ? text : "Unknown sender");
}

const orElse = (text: string | null | undefined, fallback: string) => {
  const t = (text ?? "").trim();
  return t !== "" ? t : fallback;
};
export const subjectOf = (item: { subject?: string | null }) => orElse(item.subject, "(no subject)");
export const headlineOf = (item: { actionSummary?: string | null; subject?: string | null }) =>
  orElse(item.actionSummary, subjectOf(item));

const FIXED_CATEGORIES: Record<string, string> = {
  personal: "Personal",
  transactional: "Transactional",
  unclassified: "Unclassified",
  unknown: "Unknown",
  blocked: "Blocked",
  summary: "Summary",
};

export function categoryLabel(category: string | null | undefined): string {
  const c = (category ?? "").trim();
  if (c === "") return "Unclassified";
  if (FIXED_CATEGORIES[c]) return FIXED_CATEGORIES[c];
  const rule = ruleCatalog.find((r) => r.category === c);
  if (rule) return rule.label;
  return c
    .split(/[_\s]+/)
    .filter((w) => w !== "")
    .map((w) => w[0].toUpperCase() + w.slice(1))
    .join(" ");
}

const ACTION_TYPES: Record<string, string> = {
  reply: "Reply",
  review: "Review",
  decide: "Decide",
  submit: "Submit",
  confirm: "Confirm",
  pay: "Pay",
  schedule: "Schedule",
};
export const actionTypeLabel = (t: string) => ACTION_TYPES[t] ?? t;

export function importanceLabel(importance: string | null | undefined): string {
  if (importance === "high") return "High importance";
  if (importance === "low") return "Low importance";
  return "Normal importance";
}

const WORDS = ["no", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven", "twelve"];
export const numberWord = (n: number) => (n >= 0 && n <= 12 ? WORDS[n] : String(n));
const capitalised = (s: string) => s[0].toUpperCase() + s.slice(1);

function quietSentence(s: number): string {
  if (s === 0) return "Tandrel didn't filter or block anything.";
  return `Tandrel handled ${s} ${s === 1 ? "message" : "messages"} without asking.`;
}

/** n needs you, o still waiting, f worth knowing, s handled quietly; `modelDown`: made while the model could not read mail. */
export function summarySentence(n: number, o: number, f: number, s: number, coverage: Coverage = "all", modelDown = false): string {
  if (n === 0 && o === 0 && f === 0 && s === 0) return quietTexts(coverage, modelDown).summary;
  if (n === 0 && o === 0) return quietSentence(s);
  // New mail of an account left out was never looked at, nor mail the model
  // could not read: it is not said to need nothing.
  const nothingNew =
    modelDown && coverage !== "none"
      ? "Nothing new needs you yet"
      : { all: "Nothing new needs you", some: "Nothing new in the briefed accounts needs you", none: "No new mail was briefed" }[coverage];
  let text = n === 0 ? nothingNew : `${capitalised(numberWord(n))} ${n === 1 ? "thing needs" : "things need"} you`;
  if (o > 0) text += `, and ${numberWord(o)} ${o === 1 ? "has" : "have"} been waiting`;
  return `${text}. ${quietSentence(s)}`;
}

// Accounts whose new mail a briefing did not see. It says so rather than
// calling their mail a quiet period.
export type NotBriefedReason = "learning" | "off";
export interface NotBriefedGroup {
  reason: NotBriefedReason;
  emails: string[];
  /** What follows the addresses in "Not in this briefing yet: …". */
  text: string;
}

export function accountsNotBriefed(accounts: BriefingAccounts): NotBriefedGroup[] {
  const { learningAccounts: learning, offAccounts: off } = accounts;
  const groups: NotBriefedGroup[] = [];
  if (learning.length > 0)
    groups.push({
      reason: "learning",
      emails: learning,
      text:
        learning.length === 1
          ? "is in Learning Mode, so Tandrel only previews its mail and leaves it out of briefings until you switch it to Live"
          : "are in Learning Mode, so Tandrel only previews their mail and leaves it out of briefings until you switch them to Live",
    });
  if (off.length > 0)
    groups.push({
      reason: "off",
      emails: off,
      text: off.length === 1 ? "is turned off, so its mail isn't checked" : "are turned off, so their mail isn't checked",
    });
  return groups;
}

/** Texts of a briefing that nothing needed, told apart by how many accounts it covers. */
export type Coverage = "all" | "some" | "none";

export function quietTexts(coverage: Coverage, modelDown = false): { title: string; paragraph: string; summary: string; nothingOpen: string } {
  // The note above says why; nothing here calls the period quiet.
  if (modelDown && coverage !== "none")
    return {
      title: "Nothing to show yet",
      paragraph: "That isn't a quiet period.",
      summary: "Nothing in this briefing needs you yet.",
      nothingOpen: "Nothing in this briefing needs you or is still waiting yet.",
    };
  if (coverage === "none")
    return {
      title: "Nothing briefed yet",
      // The summary above has already said that no account is in it.
      paragraph: "There is nothing to report, and that isn't a quiet period: no mail was briefed at all.",
      summary: "None of your accounts is in this briefing yet.",
      nothingOpen: "None of your accounts is in this briefing yet, so nothing here needs you.",
    };
  if (coverage === "some")
    return {
      title: "All quiet in the briefed accounts",
      paragraph:
        "Nothing in the accounts this briefing covers needed your attention in this window, nothing there is outstanding, and Tandrel didn't filter or block anything there either.",
      summary: "Nothing in the accounts this briefing covers needed you in this window, and Tandrel had nothing to handle quietly there either.",
      nothingOpen: "Nothing in the accounts this briefing covers needs you or is still waiting right now.",
    };
  return {
    title: "All quiet",
    paragraph: QUIET_PARAGRAPH,
    summary: "Nothing needed you in this window, and Tandrel had nothing to handle quietly either.",
    nothingOpen: "Nothing needs you or is still waiting right now.",
  };
}

export const QUIET_PARAGRAPH =
  "Nothing needed your attention in this window, nothing is outstanding, and Tandrel didn't filter or block anything either. That's a genuinely quiet period.";

export function spokenSummary(quiet: boolean, n: number, o: number, f: number, s: number, coverage: Coverage = "all", modelDown = false): string {
  if (quiet) return quietTexts(coverage, modelDown).paragraph;
  return (
    `${n} ${n === 1 ? "item needs" : "items need"} attention, ` +
    `${o} ${o === 1 ? "item is" : "items are"} outstanding, ` +
    `${f} ${f === 1 ? "item is" : "items are"} FYI, and ` +
    `${s} ${s === 1 ? "message was" : "messages were"} handled quietly.`
  );
}

const MODEL_PROBLEMS: Record<string, string> = {
  unreachable: "the model couldn't be reached",
  invalid_key: "the model's API key was refused",
  insufficient_quota: "the model account was out of credits",
  budget_exhausted: "the hourly model budget was used up",
  classification_paused: "classification was paused",
};

/** What a briefing made while the model could not read mail says of it. */
export function modelProblemNote(kind: string): string {
  return `Made while ${MODEL_PROBLEMS[kind] ?? "the model wasn't answering"}: Tandrel couldn't read new mail, so what needs you may be missing from this briefing.`;
}

export function handledQuietlyLine(filtered: number, blocked: number): string {
  const t = filtered + blocked;
  if (t === 0) return "Nothing was filtered or blocked in this window.";
  return `${t} ${t === 1 ? "message" : "messages"} never reached you. ${filtered} filtered by your rules, ${blocked} blocked outright.`;
}

export function missingRecordsNote(missing: number, requested: number): string {
  return `${missing} of ${requested} ${requested === 1 ? "record" : "records"} from this briefing ${missing === 1 ? "is" : "are"} no longer available. Older records are cleaned up periodically to save space.`;
}

export const scheduleTime = (s: { hour: number; minute: number }) => time12(s.hour, s.minute);
