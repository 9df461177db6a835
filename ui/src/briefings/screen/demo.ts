// Demonstration mode: two sample schedules and their sample mail, kept in
// memory for the life of the page and never stored. Every person, company
// and address here is made up.
import type { BriefingBackend } from "./backend";
import {
  composeBriefing,
  todayOccurrenceKey,
  type BriefingCheckpoint,
  type BriefingRecord,
  type BriefingSchedule,
} from "../view/types";

const HOUR = 3_600_000;
const DAY = 24 * HOUR;
const pageLoadedAt = Date.now();

interface Sample {
  key: string;
  name: string;
  address: string;
  subject: string;
  category: string;
  disposition: "allowed" | "filtered" | "blocked";
  importance: "high" | "normal" | "low";
  ageHours: number;
  waiting?: boolean;
  action?: { summary: string; type: string; dueInDays: number; evidence: string };
  evidence: string;
  text?: string;
}

const MORNING: Sample[] = [
  {
    key: "invoice",
    name: "Juniper Lane Studio",
    address: "billing@juniperlane.example",
    subject: "Invoice #2231 for the spring brochure",
    category: "transactional",
    disposition: "allowed",
    importance: "high",
    ageHours: 5,
    action: { summary: "Pay the brochure invoice of $1,480", type: "pay", dueInDays: 2, evidence: "Invoice with a payment date" },
    evidence: "Matched the rule for invoices from known vendors",
    text: "Hi,\n\nAttached is invoice #2231 for the spring brochure design, $1,480, due in two days.\n\nThank you,\nMara at Juniper Lane Studio",
  },
  {
    key: "lease",
    name: "Corrin Property Group",
    address: "leasing@corrinproperty.example",
    subject: "Your lease renewal options",
    category: "personal",
    disposition: "allowed",
    importance: "high",
    ageHours: 9,
    action: { summary: "Decide whether to renew the lease for 12 or 24 months", type: "decide", dueInDays: 9, evidence: "Asks for a choice by a date" },
    evidence: "Sender is in your contacts",
    text: "Hello,\n\nYour lease ends next month. Please let us know whether you would like a 12-month or a 24-month renewal.\n\nCorrin Property Group",
  },
  {
    key: "league",
    name: "Brookfield Youth Soccer",
    address: "registrar@brookfieldyouth.example",
    subject: "Medical form needed before Saturday",
    category: "personal",
    disposition: "allowed",
    importance: "normal",
    ageHours: 72,
    waiting: true,
    action: { summary: "Submit the signed medical form", type: "submit", dueInDays: 1, evidence: "Requests a form before a game" },
    evidence: "Sender is in your contacts",
    text: "Hi families,\n\nPlease submit the signed medical form before Saturday's first game.\n\nCoach Dana",
  },
  {
    key: "dentist",
    name: "Maple Street Dental",
    address: "frontdesk@maplestreetdental.example",
    subject: "Appointment confirmed: Thursday 3:00 PM",
    category: "transactional",
    disposition: "allowed",
    importance: "high",
    ageHours: 3,
    evidence: "Matched the rule for appointment confirmations",
    text: "Your cleaning is confirmed for Thursday at 3:00 PM with Dr. Okafor.",
  },
  {
    key: "newsletter",
    name: "The Weekly Sprout",
    address: "news@weeklysprout.example",
    subject: "This week: seed swaps and spring planting",
    category: "newsletter",
    disposition: "filtered",
    importance: "low",
    ageHours: 7,
    evidence: "Matched the rule for newsletters",
  },
  {
    key: "promo",
    name: "Northwind Outfitters",
    address: "deals@northwind.example",
    subject: "40% off trail shoes this weekend",
    category: "marketing",
    disposition: "filtered",
    importance: "low",
    ageHours: 11,
    evidence: "Matched the rule for promotions",
  },
  {
    key: "phishing",
    name: "Account Security",
    address: "alert@secure-verify.example",
    subject: "Your account will be suspended",
    category: "spam",
    disposition: "blocked",
    importance: "low",
    ageHours: 2,
    evidence: "Sender is on your blocked list",
  },
];

const EVENING: Sample[] = [
  {
    key: "contract",
    name: "Priya Raman",
    address: "priya@ramanconsulting.example",
    subject: "Signed contract, one clause to confirm",
    category: "personal",
    disposition: "allowed",
    importance: "high",
    ageHours: 4,
    action: { summary: "Confirm the payment-terms clause in the signed contract", type: "confirm", dueInDays: 3, evidence: "Asks you to confirm a clause" },
    evidence: "Sender is in your contacts",
    text: "Hi,\n\nThe contract is signed on our side. Could you confirm clause 7 (net 30 payment terms) before we start?\n\nPriya",
  },
  {
    key: "leave",
    name: "Tomas Becker",
    address: "tomas.becker@harborline.example",
    subject: "Leave request for the 14th to the 18th",
    category: "personal",
    disposition: "allowed",
    importance: "normal",
    ageHours: 8,
    action: { summary: "Decide on Tomas's leave request", type: "decide", dueInDays: 4, evidence: "Asks for approval" },
    evidence: "Sender is in your contacts",
    text: "Hi,\n\nI'd like to take the 14th to the 18th off. Everything on my desk is covered by Lena.\n\nThanks,\nTomas",
  },
  {
    key: "redline",
    name: "Whitcombe & Hale LLP",
    address: "paralegal@whitcombehale.example",
    subject: "Redlined services agreement",
    category: "personal",
    disposition: "allowed",
    importance: "normal",
    ageHours: 48,
    waiting: true,
    action: { summary: "Review the redlined services agreement", type: "review", dueInDays: 7, evidence: "Sends a document for review" },
    evidence: "Matched the rule for messages from your lawyers",
    text: "Please find attached the redlined services agreement. Our comments are in the margin.",
  },
  {
    key: "digest",
    name: "Harborline Team",
    address: "digest@harborline.example",
    subject: "Team digest: launch moved to Monday",
    category: "personal",
    disposition: "allowed",
    importance: "high",
    ageHours: 6,
    evidence: "Matched the rule for your team's updates",
    text: "Heads up: the launch moves to Monday. Standup stays at 9:30.",
  },
  {
    key: "newsletter",
    name: "City Bikes Monthly",
    address: "hello@citybikes.example",
    subject: "Ride calendar for next month",
    category: "newsletter",
    disposition: "filtered",
    importance: "low",
    ageHours: 10,
    evidence: "Matched the rule for newsletters",
  },
  {
    key: "promo",
    name: "Lumen Home",
    address: "offers@lumenhome.example",
    subject: "Lamps you'll love, 2 for 1",
    category: "marketing",
    disposition: "filtered",
    importance: "low",
    ageHours: 12,
    evidence: "Matched the rule for promotions",
  },
  {
    key: "prize",
    name: "Prize Center",
    address: "winner@prize-center.example",
    subject: "You have won a gift card",
    category: "spam",
    disposition: "blocked",
    importance: "low",
    ageHours: 1,
    evidence: "Sender is on your blocked list",
  },
];

export const DEMO_SCHEDULES: BriefingSchedule[] = [
  { id: "demo-morning", label: "Morning", hour: 7, minute: 30 },
  { id: "demo-evening", label: "Evening", hour: 20, minute: 30 },
].map((s) => ({
  ...s,
  enabled: true,
  trayStatusEnabled: false,
  desktopNotificationsEnabled: false,
  createdAt: pageLoadedAt - 45 * DAY,
  updatedAt: pageLoadedAt - 45 * DAY,
}));

const SAMPLES: Record<string, Sample[]> = { "demo-morning": MORNING, "demo-evening": EVENING };

interface DemoState {
  records: Map<string, BriefingRecord>;
  bodies: Map<string, string>;
  latest: Map<string, BriefingCheckpoint>;
}

let state: DemoState | null = null;

function sampleRecord(scheduleId: string, s: Sample, firstUse: number): BriefingRecord {
  const ts = firstUse - s.ageHours * HOUR - (s.waiting ? DAY : 0);
  const due = new Date(firstUse + (s.action?.dueInDays ?? 0) * DAY);
  const pad = (n: number) => String(n).padStart(2, "0");
  return {
    id: `${scheduleId}:${s.key}`,
    ts,
    accountId: "demo-account",
    messageId: `${scheduleId}:${s.key}:msg`,
    from: `${s.name} <${s.address}>`,
    subject: s.subject,
    disposition: s.disposition,
    unsubscribed: false,
    category: s.category,
    confidence: 92,
    needsAction: s.action !== undefined,
    importance: s.importance,
    evidence: s.evidence,
    analysisSource: "demo",
    schemaVersion: 2,
    ...(s.action
      ? {
          actionSummary: s.action.summary,
          actionType: s.action.type,
          deadline: `${due.getFullYear()}-${pad(due.getMonth() + 1)}-${pad(due.getDate())}`,
          actionEvidence: s.action.evidence,
          actionStatus: "open" as const,
        }
      : {}),
  };
}

function demoState(): DemoState {
  if (state) return state;
  const firstUse = Date.now();
  const s: DemoState = { records: new Map(), bodies: new Map(), latest: new Map() };
  for (const schedule of DEMO_SCHEDULES) {
    const samples = SAMPLES[schedule.id];
    for (const sample of samples) {
      const r = sampleRecord(schedule.id, sample, firstUse);
      s.records.set(r.id, r);
      if (sample.text) s.bodies.set(r.id, sample.text);
    }
    const own = [...s.records.values()].filter((r) => r.id.startsWith(`${schedule.id}:`));
    const composed = composeBriefing({ scheduleId: schedule.id, periodStart: firstUse - DAY, periodEnd: firstUse, records: own });
    s.latest.set(schedule.id, {
      id: `${schedule.id}:demo-baseline`,
      scheduleId: schedule.id,
      generatedAt: firstUse,
      periodStart: firstUse - DAY,
      periodEnd: firstUse,
      counts: composed.counts,
      newRecordIds: composed.newRecordIds,
      carriedOverActionIds: composed.carriedOverActionIds,
      schemaVersion: 2,
      occurrenceKey: todayOccurrenceKey(schedule, firstUse),
    });
  }
  state = s;
  return s;
}

const scheduleRecords = (s: DemoState, scheduleId: string) =>
  [...s.records.values()].filter((r) => r.id.startsWith(`${scheduleId}:`));

function setStatus(id: string, status: "open" | "completed" | "dismissed", at?: number): boolean {
  const r = demoState().records.get(id);
  if (!r || r.needsAction !== true) return false;
  const { resolvedAt: _, ...rest } = r;
  demoState().records.set(id, at === undefined ? { ...rest, actionStatus: status } : { ...rest, actionStatus: status, resolvedAt: at });
  return true;
}

const unavailable = () => Promise.reject("not available in demonstration mode");

export const demoBackend: BriefingBackend = {
  demo: true,
  listSchedules: async () => DEMO_SCHEDULES.map((s) => ({ ...s })),
  createSchedule: unavailable,
  updateSchedule: unavailable,
  deleteSchedule: unavailable,
  clearTrayStatus: async () => {},
  latestCheckpoint: async (scheduleId) => demoState().latest.get(scheduleId) ?? null,
  earliestCheckpointMs: async () => null,
  runDays: async () => [],
  checkpointsOnDay: async () => [],
  recordsByIds: async (ids) => ids.flatMap((id) => demoState().records.get(id) ?? []),
  queryRecords: async (start, end) => [...demoState().records.values()].filter((r) => r.ts > start && r.ts <= end),
  listOpenActions: async () => [...demoState().records.values()].filter((r) => r.actionStatus === "open"),
  resolveAction: async (id, at) => setStatus(id, "completed", at),
  dismissAction: async (id, at) => setStatus(id, "dismissed", at),
  reopenAction: async (id) => setStatus(id, "open"),
  getBody: async (id) => {
    const text = demoState().bodies.get(id);
    const r = demoState().records.get(id);
    return text !== undefined && r ? { id, ts: r.ts, text, blocks: null } : null;
  },
  setCheckpointSummary: async () => false,
  generate: async (scheduleId, now, occurrenceKey) => {
    const s = demoState();
    const previous = s.latest.get(scheduleId);
    const periodStart = previous ? previous.periodEnd : now - DAY;
    const composed = composeBriefing({ scheduleId, periodStart, periodEnd: now, records: scheduleRecords(s, scheduleId) });
    const id = `${scheduleId}:demo-${now}`;
    s.latest.set(scheduleId, {
      id,
      scheduleId,
      generatedAt: now,
      periodStart,
      periodEnd: now,
      counts: composed.counts,
      newRecordIds: composed.newRecordIds,
      carriedOverActionIds: composed.carriedOverActionIds,
      schemaVersion: 2,
      occurrenceKey,
    });
    return { ...composed, checkpointId: id };
  },
};

export function resetDemoForTests(): void {
  state = null;
}
