// The fixed tables the heuristic signals read. Their values are settings of
// this program; the sizes and look-up rules are what the signals rely on.

export const consumerWebmailDomains: ReadonlySet<string> = new Set([
  "gmail.com", "googlemail.com", "yahoo.com", "hotmail.com", "outlook.com", "live.com",
  "msn.com", "aol.com", "icloud.com", "me.com", "gmx.com", "proton.me",
]);

export const suspiciousTopLevelDomains: ReadonlySet<string> = new Set([
  ".top", ".xyz", ".click", ".work", ".zip", ".mov", ".shop",
]);

export const dangerousAttachmentExtensions: ReadonlySet<string> = new Set([
  ".exe", ".scr", ".js", ".vbs", ".bat", ".cmd", ".ps1", ".hta", ".iso", ".img", ".msi",
]);

export const dangerousRawBodyExtensions = ["exe", "scr", "vbs", "bat", "hta", "ps1", "msi"] as const;

export const displayNameBrandWords = [
  "paypal", "apple", "microsoft", "amazon", "netflix", "google", "docusign", "wells fargo", "coinbase", "bank",
] as const;

// Walked in this order; the first brand named in the text is the one tested.
export const brandDomains: readonly { brand: string; domains: readonly string[] }[] = [
  { brand: "paypal", domains: ["paypal.com"] },
  { brand: "apple", domains: ["apple.com", "icloud.com", "me.com"] },
  { brand: "microsoft", domains: ["microsoft.com", "outlook.com", "live.com", "office.com", "microsoftonline.com"] },
  { brand: "amazon", domains: ["amazon.com", "amazon.co.uk"] },
  { brand: "google", domains: ["google.com", "gmail.com"] },
  { brand: "netflix", domains: ["netflix.com"] },
  { brand: "bank of america", domains: ["bankofamerica.com", "bofa.com"] },
  { brand: "wells fargo", domains: ["wellsfargo.com"] },
  { brand: "american express", domains: ["americanexpress.com"] },
  { brand: "docusign", domains: ["docusign.com", "docusign.net"] },
  { brand: "dropbox", domains: ["dropbox.com"] },
  { brand: "coinbase", domains: ["coinbase.com"] },
  { brand: "facebook", domains: ["facebook.com", "facebookmail.com"] },
  { brand: "instagram", domains: ["instagram.com"] },
  { brand: "chase", domains: ["chase.com"] },
];

export const healthPortalDomains = [
  "mychart.com", "followmyhealth.com", "patientportal.com", "athenahealth.com", "nextmd.com", "healow.com",
  "kp.org", "onemedical.com", "zocdoc.com", "labcorp.com", "questdiagnostics.com", "myuhc.com",
] as const;

export const shareNotificationSender = { localPrefix: "drive-shares-", domain: "google.com" } as const;

export const shareDocumentLinkPrefixes = [
  "https://docs.google.com/document/",
  "https://docs.google.com/spreadsheets/",
  "https://docs.google.com/presentation/",
] as const;

export const shareAndInvitationPhrases = [
  "shared", "invited you", "on behalf of", "added you", "wants to share", "would like to share", "mentioned you",
  "assigned you", "requested your", "sent you a document", "scheduled",
] as const;

export const familySchoolTypeName = "preschool";

export const domainOrUnder = (domain: string, base: string) => domain === base || domain.endsWith(`.${base}`);
