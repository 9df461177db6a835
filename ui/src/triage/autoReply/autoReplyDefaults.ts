// What an account's automatic replies offer and fall back to when the
// account stores nothing of its own.

export const autoReplyCategoryLabels: readonly { id: string; label: string }[] = [
  { id: "cold_email", label: "Cold outreach" },
  { id: "recruiter", label: "Recruiters" },
  { id: "fundraising", label: "Fundraising" },
  { id: "conference_spam", label: "Conference invites" },
  { id: "affiliate_marketing", label: "Affiliate / partner" },
];

export const defaultAutoReplyCategories: readonly string[] = ["cold_email"];

export const defaultAutoReplyTemplate =
  "Thanks for reaching out. I use Tandrel to automatically filter cold outreach, so your message was triaged out of my inbox. I'm not taking unsolicited pitches and won't be following up. Please consider this a polite no, and remove me from any further sequences.";

// The same page the core links from every reply's footer.
export const productWebPage = "https://tandrel.invalid";

export const autoReplyFooterText = `Sent automatically on my behalf by Tandrel. Smarter inbox triage at ${productWebPage}`;

export function autoReplyCategoryLabel(id: string): string {
  return autoReplyCategoryLabels.find((c) => c.id === id)?.label ?? id;
}
