// The built-in rule catalog, the rule-pack catalog, the bulk categories and
// the words each rule action is shown and recorded with.
import type { CatalogRule, PackOverride, RuleAction, RulePack } from "./types";

const r = (
  id: string,
  category: string,
  label: string,
  threshold: number,
  action: RuleAction,
  enabled: boolean,
  folder?: string,
): CatalogRule => (folder ? { id, category, label, threshold, action, enabled, folder } : { id, category, label, threshold, action, enabled });

export const ruleCatalog: readonly CatalogRule[] = [
  r("cold", "cold_email", "Cold Email", 80, "archive", true),
  r("newsletter", "newsletter", "Newsletter", 70, "archive", false),
  r("spam", "spam", "Spam", 85, "trash", true),
  r("marketing", "marketing", "Marketing", 75, "archive", false),
  r("recruiter", "recruiter", "Job Recruiter", 80, "archive", false),
  r("fundraising", "fundraising", "Fundraising", 75, "archive", false),
  r("conference_spam", "conference_spam", "Conference Invite", 75, "archive", false),
  r("affiliate_marketing", "affiliate_marketing", "Affiliate Marketing", 70, "archive", false),
  r("fake_personalization", "fake_personalization", "AI-Generated Outreach", 80, "trash", false),
  r("commerce", "commerce", "Commerce", 70, "move_to_folder", false, "Commerce"),
  r("shipping", "shipping", "Shipping", 70, "move_to_folder", false, "Shipping"),
  r("security_alert", "security_alert", "Security Alert", 65, "move_to_folder", false, "Security"),
  r("travel", "travel", "Travel", 70, "move_to_folder", false, "Travel"),
  r("finance", "finance", "Finance", 72, "move_to_folder", false, "Finance"),
  r("legal", "legal", "Legal", 70, "move_to_folder", false, "Legal"),
  r("health", "health", "Health", 70, "move_to_folder", false, "Health"),
  r("social", "social", "Social", 70, "move_to_folder", false, "Social"),
  r("dev_notifications", "dev_notifications", "Dev Notifications", 70, "move_to_folder", false, "Dev"),
  r("calendar", "calendar", "Calendar", 70, "move_to_folder", false, "Calendar"),
  r("family", "family", "Family", 70, "move_to_folder", false, "Family"),
];

export const bulkCategories: ReadonlySet<string> = new Set([
  "cold_email",
  "newsletter",
  "marketing",
  "spam",
  "recruiter",
  "fundraising",
  "conference_spam",
  "affiliate_marketing",
  "fake_personalization",
]);

export const isBulkCategory = (category: string) => bulkCategories.has(category);

const o = (category: string, threshold: number, action: RuleAction, folder?: string): PackOverride =>
  folder ? { category, enabled: true, threshold, action, folder } : { category, enabled: true, threshold, action };

export const rulePackCatalog: readonly RulePack[] = [
  {
    id: "clean_inbox_basics",
    name: "Clean Inbox Basics",
    description: "Enables all four core filters at conservative, low false-positive thresholds.",
    audience: "General users who want a cleaner inbox with minimal setup",
    ruleOverrides: [o("cold_email", 85, "archive"), o("newsletter", 75, "archive"), o("spam", 90, "trash"), o("marketing", 80, "archive")],
  },
  {
    id: "recruiter_shield",
    name: "Recruiter Shield",
    description: "Archives job recruiter and headhunter outreach automatically.",
    audience: "Engineers, founders, and professionals who get frequent recruiter spam",
    ruleOverrides: [o("recruiter", 75, "archive")],
  },
  {
    id: "conference_spam_killer",
    name: "Conference Spam Killer",
    description: "Silences conference invitations and academic event marketing.",
    audience: "Academics, physicians, executives, and anyone on conference mailing lists",
    ruleOverrides: [o("conference_spam", 70, "archive")],
  },
  {
    id: "startup_founder",
    name: "Startup Founder Pack",
    description: "Filters AI-generated partnership spam and fundraising solicitations.",
    audience: "Founders, VCs, and startup operators",
    ruleOverrides: [o("fake_personalization", 80, "trash"), o("fundraising", 75, "archive")],
  },
  {
    id: "physician",
    name: "Physician Pack",
    description: "Handles conference invites, pharma affiliate marketing, and recruiter noise.",
    audience: "Physicians, nurses, and healthcare professionals",
    ruleOverrides: [o("conference_spam", 70, "archive"), o("affiliate_marketing", 70, "archive"), o("recruiter", 80, "archive")],
  },
  {
    id: "commerce_organizer",
    name: "Commerce Organizer",
    description: "Moves purchase receipts, invoices, and billing emails to a Commerce folder, out of your inbox.",
    audience: "Online shoppers and anyone who needs to track purchases and billing",
    ruleOverrides: [o("commerce", 70, "move_to_folder", "Commerce")],
  },
  {
    id: "shipping_organizer",
    name: "Shipping Organizer",
    description: "Moves shipping notifications, package tracking, and delivery updates to a Shipping folder, out of your inbox.",
    audience: "Anyone who receives packages and wants tracking emails in one place",
    ruleOverrides: [o("shipping", 70, "move_to_folder", "Shipping")],
  },
  {
    id: "security_organizer",
    name: "Security Organizer",
    description:
      "Moves one-time passwords, login verification codes, and security alerts to a Security folder, out of your inbox.",
    audience: "Anyone who uses two-factor authentication or wants security emails organized",
    ruleOverrides: [o("security_alert", 65, "move_to_folder", "Security")],
  },
  {
    id: "travel_organizer",
    name: "Travel Organizer",
    description:
      "Moves flight confirmations, hotel bookings, car rental reservations, and travel itineraries to a Travel folder, out of your inbox.",
    audience: "Frequent travelers who want all travel bookings in one place",
    ruleOverrides: [o("travel", 70, "move_to_folder", "Travel")],
  },
  {
    id: "finance_organizer",
    name: "Finance Organizer",
    description:
      "Moves bank alerts, transaction notifications, investment updates, and financial account activity to a Finance folder, out of your inbox.",
    audience: "Anyone who wants to keep bank and investment emails organized and quickly accessible",
    ruleOverrides: [o("finance", 72, "move_to_folder", "Finance")],
  },
  {
    id: "legal_organizer",
    name: "Legal Organizer",
    description:
      "Moves terms-of-service and privacy-policy updates, contracts and e-signature requests, and official government or regulatory notices to a Legal folder, out of your inbox.",
    audience: "Anyone who wants legal agreements, policy updates, and official notices kept together",
    ruleOverrides: [o("legal", 70, "move_to_folder", "Legal")],
  },
  {
    id: "health_organizer",
    name: "Health Organizer",
    description:
      "Moves patient-portal messages, medical records and lab results, appointment reminders, and pharmacy notifications to a Health folder, out of your inbox.",
    audience: "Anyone who wants healthcare and medical emails organized and easy to find",
    ruleOverrides: [o("health", 70, "move_to_folder", "Health")],
  },
  {
    id: "social_organizer",
    name: "Social Organizer",
    description:
      "Moves social-network notifications from LinkedIn, Facebook, Instagram, X, and more to a Social folder, out of your inbox.",
    audience: "Anyone active on social platforms who wants activity alerts out of their primary inbox",
    ruleOverrides: [o("social", 70, "move_to_folder", "Social")],
  },
  {
    id: "developer_organizer",
    name: "Developer Organizer",
    description:
      "Moves code-hosting, CI/CD, error-monitoring and issue-tracker notifications to a Dev folder, out of your inbox.",
    audience: "Engineers who want code and build notifications organized separately",
    ruleOverrides: [o("dev_notifications", 70, "move_to_folder", "Dev")],
  },
  {
    id: "calendar_organizer",
    name: "Calendar Organizer",
    description: "Moves meeting invitations, RSVPs, and scheduling messages to a Calendar folder, out of your inbox.",
    audience: "Anyone who wants invites and scheduling mail grouped in one place",
    ruleOverrides: [o("calendar", 70, "move_to_folder", "Calendar")],
  },
  {
    id: "developer_pack",
    name: "Developer Pack",
    description:
      "Files code-hosting, CI and monitoring notifications into a Dev folder and archives recruiter and conference-invite noise.",
    audience: "Software engineers drowning in code notifications and recruiter outreach",
    ruleOverrides: [
      o("dev_notifications", 70, "move_to_folder", "Dev"),
      o("recruiter", 75, "archive"),
      o("conference_spam", 70, "archive"),
    ],
  },
  {
    id: "family",
    name: "Family Pack",
    description:
      "Files school mail into a School folder and other family and kids' activity mail into a Family folder, out of your inbox.",
    audience: "Parents managing school, childcare, kids' activities, and family accounts",
    ruleOverrides: [o("family", 70, "move_to_folder", "Family")],
    customRules: [
      {
        description:
          "School communication about my child: emails from a school, school district, teacher, principal, counselor, PTA or PTO, " +
          "or an education or parent portal (such as ParentSquare, Schoology, Canvas, or PowerSchool) about schedules, grades or report cards, " +
          "testing, registration or enrollment, permission slips, class or team photos, homework, supplies or books, school events, " +
          "closures, dismissal or bus changes, or reminders. Includes replies within an ongoing school thread. " +
          "Excludes general marketing from education vendors.",
        action: "move_to_folder",
        folder: "School",
        threshold: 70,
      },
    ],
  },
  {
    id: "minimalist",
    name: "Minimalist Pack",
    description:
      "Only real people reach your inbox: archives cold outreach, marketing, and newsletters, trashes spam, and files social-network noise into a Social folder.",
    audience: "Inbox-zero seekers who want everything but human mail out of the way",
    ruleOverrides: [
      o("cold_email", 80, "archive"),
      o("marketing", 75, "archive"),
      o("newsletter", 70, "archive"),
      o("spam", 85, "trash"),
      o("social", 70, "move_to_folder", "Social"),
    ],
  },
];

export const ruleActions: readonly RuleAction[] = ["archive", "trash", "move_to_folder", "quarantine", "label"];

const actionLabels: Record<string, string> = {
  archive: "Archive",
  trash: "Trash",
  move_to_folder: "Move",
  quarantine: "Quarantine",
  label: "Label",
};
const activityActions: Record<string, string> = {
  archive: "archived",
  trash: "trashed",
  move_to_folder: "moved",
  quarantine: "quarantined",
  label: "labeled",
};

export const actionLabel = (action: string) => actionLabels[action] ?? action;
export const activityActionFor = (action: string) => activityActions[action] ?? action;

export const QUARANTINE_FOLDER = "Tandrel Quarantine";
export const DEFAULT_RULE_THRESHOLD = 70;

// The core four; the rest of the catalog is the advanced section.
export const systemRuleIds: ReadonlySet<string> = new Set(["cold", "newsletter", "spam", "marketing"]);
