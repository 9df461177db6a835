// Deterministic facts about a message that go into the classifier's prompt
// or decide without a model call: phishing pre-filter, spam and cold-outreach
// signal texts, override categories, the document-share lure, thread claims.
import {
  addressDomain,
  addressFromHeader,
  bareAddress,
  countRecipients,
  messageIdDomain,
  senderDomain,
  threadRootId,
} from "./addresses";
import {
  brandDomains,
  consumerWebmailDomains,
  dangerousAttachmentExtensions,
  dangerousRawBodyExtensions,
  displayNameBrandWords,
  domainOrUnder,
  familySchoolTypeName,
  healthPortalDomains,
  shareAndInvitationPhrases,
  shareDocumentLinkPrefixes,
  shareNotificationSender,
  suspiciousTopLevelDomains,
} from "./tables";
import { nameSpellings } from "./nameFold";
import type { MessageFields } from "../messageFields";
import { contentHeaderLines, fileNameParam } from "../parsing";
import { allMatches } from "../../shared/matches";

// What the signals read of a message (the classifier's record carries more).
export interface SignalInput extends MessageFields {
  body: string;
  listId?: string;
  inReplyTo?: string;
  numRecipients: number;
  attachments: string[];
  imageOnly: boolean;
  emptyBody: boolean;
  unsubscribeLinks?: string[];
}

export interface PhishingResult {
  isPhishing: boolean;
  reasons: string[];
}

const isConsumer = (domain: string | null) => domain !== null && consumerWebmailDomains.has(domain);
const topLevelPart = (domain: string) => domain.slice(domain.lastIndexOf("."));
const isSuspiciousTld = (domain: string | null) =>
  domain !== null && domain.includes(".") && suspiciousTopLevelDomains.has(topLevelPart(domain));

const SCRIPTS: [string, RegExp][] = [
  ["Latin", /\p{Script=Latin}/u],
  ["Cyrillic", /\p{Script=Cyrillic}/u],
  ["Greek", /\p{Script=Greek}/u],
  ["Cherokee", /\p{Script=Cherokee}/u],
  ["Armenian", /\p{Script=Armenian}/u],
];

export function mixedScriptToken(text: string | null | undefined): string | null {
  for (const [word] of allMatches(text ?? "", /\p{L}[\p{L}\p{M}]*/gu)) {
    const seen = new Set<string>();
    for (const ch of word) {
      const script = SCRIPTS.find(([, re]) => re.test(ch));
      if (script) seen.add(script[0]);
    }
    if (seen.size >= 2) return word;
  }
  return null;
}

const ACCOUNT_SECURITY =
  /\b(verify your (account|activity|identity)|confirm your (account|identity)|unusual (sign|login|activity)|unrecognized (login|device|sign|attempt)|suspicious (activity|login|sign)|password reset|reset your password|account (will be |has been )?(suspend|lock|clos|disabl|restrict)\w*|sign[- ]?in to (avoid|confirm|verify)|log[- ]?in to (avoid|confirm|verify)|unauthorized (access|login|sign)|one[- ]time (code|password)|two[- ]factor|new (device|location) (sign|login))\b/i;

function displayNameOf(from: string): string {
  const m = /^\s*"?([^"<]*)"?\s*<[^>]*>\s*$/.exec(from);
  return m ? m[1].trim() : "";
}

export function phishingPreFilter(input: SignalInput): PhishingResult {
  const reasons: string[] = [];
  const display = displayNameOf(input.from ?? "");
  const subjectWord = mixedScriptToken(input.subject);
  if (subjectWord) reasons.push(`mixed-script (homoglyph) token in subject: "${subjectWord}"`);
  const nameWord = display ? mixedScriptToken(display) : null;
  if (nameWord) reasons.push(`mixed-script (homoglyph) token in sender name: "${nameWord}"`);

  const domain = senderDomain(input.sender) ?? senderDomain(input.from);
  if (domain) {
    const brandText = `${display} ${input.subject ?? ""}`.toLowerCase();
    const claimed = brandDomains.find((b) => brandText.includes(b.brand));
    if (
      claimed &&
      !claimed.domains.some((d) => domainOrUnder(domain, d)) &&
      ACCOUNT_SECURITY.test(`${input.subject ?? ""}\n${input.body ?? ""}`)
    ) {
      reasons.push(`claims "${claimed.brand}" but sender domain is "${domain}" with account-security language`);
    }
  }
  return { isPhishing: reasons.length > 0, reasons };
}

// The domain of an address between its first "@" and the next "@" or its end.
function domainAfterFirstAt(address: string): string | null {
  const at = address.indexOf("@");
  if (at < 0) return null;
  const rest = address.slice(at + 1);
  const next = rest.indexOf("@");
  return (next < 0 ? rest : rest.slice(0, next)).toLowerCase() || null;
}

const PERSONAL_NAME = /^\p{Lu}\p{Ll}+(?:[-'’]\p{L}+)*(?:\s+\p{Lu}\p{Ll}+(?:[-'’]\p{L}+)*){1,2}$/u;
const STRICT_FROM = /^\s*"?([^"<]*?)"?\s*<\s*([^@>\s]+)@([^>\s]+)\s*>\s*$/;

interface NameCheck {
  mismatch: string | null;
  consistentPersonalName: boolean;
}

function personalNameCheck(from: string, subject: string): NameCheck {
  const m = STRICT_FROM.exec(from);
  const display = m?.[1].trim() ?? "";
  if (!m || !display || !PERSONAL_NAME.test(display)) return { mismatch: null, consistentPersonalName: false };
  const [, , local, domain] = m;
  // The name in the Latin letters addresses are written in: "José Núñez" is
  // jose.nunez, "Дмитрий Соколов" dmitry.sokolov, no impersonation.
  const spellings = nameSpellings(display).map((name) => name.split(/[\s\-'’.]+/).filter((t) => t.length >= 2));
  const tokens = spellings.flat();
  const reduced = nameSpellings(local)[0].replace(/[^a-z0-9]/g, "");
  const lowerDomain = domain.toLowerCase();
  const firstLabel = lowerDomain.split(".")[0];
  const consistent =
    tokens.length === 0 ||
    tokens.some((t) => reduced.includes(t) || firstLabel.includes(t) || lowerDomain.includes(t)) ||
    spellings.some((words) => {
      const initials = words.map((t) => t[0]).join("");
      return initials.length >= 2 && (reduced.startsWith(initials) || reduced.endsWith(initials));
    });
  if (consistent) return { mismatch: null, consistentPersonalName: true };
  let text = `Display name/address mismatch: personal name "${display}" does not match sender ${local}@${domain}`;
  if (subject.toLowerCase().includes(display.toLowerCase()))
    text += " (name also echoed in the subject — reply-bait impersonation)";
  return { mismatch: text, consistentPersonalName: false };
}

export function spamSignals(input: SignalInput): string[] {
  const out: string[] = [];
  const from = input.from ?? "";
  const subject = input.subject ?? "";
  const dangerous = (input.attachments ?? []).find((name) => {
    const dot = name.lastIndexOf(".");
    return dot >= 0 && dangerousAttachmentExtensions.has(name.slice(dot).toLowerCase());
  });
  if (dangerous !== undefined) out.push(`Dangerous attachment extension: ${dangerous}`);

  const angle = /^([^<]*)<([^>]*)>/.exec(from);
  if (angle) {
    const domain = domainAfterFirstAt(angle[2]);
    const display = angle[1].trim();
    const lower = display.toLowerCase();
    if (isConsumer(domain) && displayNameBrandWords.some((w) => lower.includes(w)))
      out.push(`Display name spoofing: "${display}" from ${domain}`);
  }

  if (/https?:\/\/\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}/i.test(input.body ?? "")) out.push("Raw IP address URL in body");

  const lure = massShareLure(input);
  if (lure) out.push(lure);

  const fromDomain = senderDomain(from);
  if (isSuspiciousTld(fromDomain)) out.push(`Suspicious sender TLD: ${fromDomain}`);

  if (input.imageOnly) {
    const base = "Image-only email (no readable text, entire body is an image)";
    out.push(isConsumer(fromDomain) ? `${base} from consumer mailbox ${fromDomain} — classic spam/phishing evasion` : base);
  }

  const names = personalNameCheck(from, subject);
  if (names.mismatch) out.push(names.mismatch);

  if (input.emptyBody) {
    let reason: string | null = null;
    if (names.mismatch) reason = "a mismatched personal-name sender";
    else if (isConsumer(fromDomain) && /^\s*re\s*:/i.test(subject) && !names.consistentPersonalName)
      reason = `consumer mailbox ${fromDomain} and a "Re:" reply-bait subject`;
    if (reason) out.push(`Empty body (no readable text and no image part) with ${reason} — classic phishing/reply-bait evasion`);
  }
  return out;
}

const VENDOR_SIGNATURE =
  /\b(Head of|VP of|Director of|Chief)\s+(Growth|Partnerships|Sales|Marketing|Business\s+Development|Revenue)\b/i;

export function coldSignals(input: SignalInput): string[] {
  const out: string[] = [];
  const replyDomain = input.inReplyTo ? senderDomain(input.inReplyTo) : null;
  if (replyDomain && (replyDomain === senderDomain(input.from) || replyDomain === senderDomain(input.sender)))
    out.push("In-Reply-To references sender's own domain (self-bumped thread)");
  const n = input.unsubscribeLinks?.length ?? 0;
  if (n > 0 || /no longer interested in these messages/i.test(input.body ?? ""))
    out.push(`Unsubscribe link present (n=${n})`);
  if (VENDOR_SIGNATURE.test(input.body ?? "")) out.push("Vendor-style signature detected");
  return out;
}

const HEALTH =
  /\b(health|clinic|medical|wellness|dental|orthodont\w*|pediatr\w*|hospital|pharmacy|patient|prescription|refill|lab results?|care team|mychart)\b/i;
const PORTAL =
  /\b(secure message|new records?|patient portal|log ?in to view|results?\s+(?:are\s+)?ready|medical records?|new message from)\b/i;
const SECURITY =
  /\b(verification code|one[-\s]?time (?:code|password|passcode)|passcode|2fa|two[-\s]?factor|otp|log ?in code|login code|sign[-\s]?in|signin|security alert|new (?:device|sign-?in)|unrecognized (?:device|sign-?in|login)|password reset|temporary password|use code\s*\d+|account was (?:recovered|deleted|reactivated)|email address (?:was )?(?:updated|changed|verified)|verify your email|find my (?:has been |was )?(?:disabled|turned off)|dark web (?:exposure|alert)|data breach)\b/i;
const FAMILY = new RegExp(
  `\\b(school|${familySchoolTypeName}|pta|pto|elementary|middle school|high school|kindergarten|classroom|homework|` +
    "report card|parent[- ]?portal|principal|teacher|dsa|swim team|dive team|little league|scouts?|summer camp|" +
    "day camp|family link|permission slip|field trip|student|tuition)\\b",
  "i",
);

const senderDomainOf = (input: SignalInput) => senderDomain(input.sender) ?? senderDomain(input.from);

export function plausibleSender(input: SignalInput): boolean {
  const domain = senderDomainOf(input);
  return domain !== null && !isConsumer(domain) && !isSuspiciousTld(domain);
}

export type OverrideCategory = "health" | "security_alert" | "family";

export function spamOverrideCategory(input: SignalInput): OverrideCategory | null {
  if (!plausibleSender(input) || phishingPreFilter(input).isPhishing) return null;
  const domain = senderDomainOf(input)!;
  const subject = input.subject ?? "";
  const context = `${subject}\n${(input.body ?? "").slice(0, 1200)}`;
  const from = input.from ?? "";
  if (healthPortalDomains.some((d) => domainOrUnder(domain, d)) || ((HEALTH.test(from) || HEALTH.test(subject)) && PORTAL.test(context)))
    return "health";
  if (SECURITY.test(subject) || SECURITY.test(context)) return "security_alert";
  if (FAMILY.test(from) || FAMILY.test(subject) || FAMILY.test(context)) return "family";
  return null;
}

function isShareNotificationSender(header: string | undefined): boolean {
  const address = addressFromHeader(header);
  if (!address) return false;
  const at = address.lastIndexOf("@");
  if (at < 0) return false;
  return address.slice(0, at).startsWith(shareNotificationSender.localPrefix) && address.slice(at + 1) === shareNotificationSender.domain;
}

export function massShareLure(input: SignalInput): string | null {
  if (!isShareNotificationSender(input.from) && !isShareNotificationSender(input.sender)) return null;
  if (!/^\s*(?:Document|Spreadsheet|Presentation|Folder|Item) shared with you:/i.test(input.subject ?? "")) return null;
  const ccCount = countRecipients(input.cc);
  const visible = input.numRecipients > 0 ? input.numRecipients : countRecipients(input.to) + ccCount;
  if (visible < 10) return null;
  const body = (input.body ?? "").toLowerCase().replace(/[\u2018\u2019]/g, "'");
  const phrase = "i've shared an item with you:";
  const at = body.indexOf(phrase);
  if (at < 0) return null;
  const after = at + phrase.length;
  const ends = shareDocumentLinkPrefixes
    .map((p) => {
      const i = body.indexOf(p, after);
      return i < 0 ? -1 : i + p.length;
    })
    .filter((i) => i >= 0);
  if (ends.length === 0) return null;
  if (!/it's not an attachment\s+--\s+it's stored online/.test(body.slice(Math.min(...ends)))) return null;
  return `Mass Google Docs share lure: ${visible} visible recipients, ${ccCount} CC recipients, default Docs share body`;
}

export function listIdFromRecipientDomain(input: SignalInput): boolean {
  if (!input.listId) return false;
  const value = input.listId;
  const id = value.slice(value.lastIndexOf("<") + 1).replace(/>/g, "").trim().toLowerCase();
  if (!id) return false;
  const domains = [senderDomain(input.to), senderDomain(input.accountEmail)].filter((d): d is string => d !== null);
  return domains.some((d) => id === d || id.endsWith(`.${d}`));
}

// `contentHeaders`: those of the message itself, whose one part may be the
// file. An encoded or RFC 2231 name is decoded before its extension is
// looked at, as the part tree reads it.
export function dangerousAttachmentName(rawBody: string | null | undefined, contentHeaders?: string): string | null {
  const extensions = new RegExp(`\\.(?:${dangerousRawBodyExtensions.join("|")})(?:\\s|$)`, "i");
  for (const line of [...contentHeaderLines(contentHeaders ?? ""), ...contentHeaderLines(rawBody ?? "")]) {
    if (!/^content-disposition:[ \t]*attachment\b/i.test(line)) continue;
    const name = fileNameParam(line, "filename");
    if (name && name.includes(".") && extensions.test(name)) return name.trim();
  }
  return null;
}

function accountAddressOf(account: string | null | undefined): string {
  return bareAddress(account) ?? (account ?? "").trim().toLowerCase();
}

export function threadRootFromOwnDomain(
  references: string | null | undefined,
  inReplyTo: string | null | undefined,
  accountEmail: string | null | undefined,
): boolean {
  const own = addressDomain(accountAddressOf(accountEmail));
  const root = messageIdDomain(threadRootId(references, inReplyTo));
  return own !== null && root !== null && domainOrUnder(root, own);
}

export function onBehalfReplyClaim(
  references: string | null | undefined,
  inReplyTo: string | null | undefined,
  from: string | null | undefined,
  body: string | null | undefined,
  accountEmail: string | null | undefined,
): boolean {
  const rootDomain = messageIdDomain(threadRootId(references, inReplyTo));
  if (!rootDomain) return false;
  const account = accountAddressOf(accountEmail);
  if (!account.includes("@")) return false;
  const own = addressDomain(account);
  if (own && domainOrUnder(rootDomain, own)) return false;
  const sender = senderDomain(from);
  if (sender && domainOrUnder(rootDomain, sender)) return false;
  const text = (body ?? "")
    .replace(/=\r?\n/g, "")
    .replace(/[\u2018\u2019]/g, "'")
    .replace(/mailto:/gi, " ")
    .toLowerCase()
    .replace(/[<>]/g, " ")
    .replace(/\s+/g, " ");
  for (let at = text.indexOf(account); at >= 0; at = text.indexOf(account, at + 1)) {
    const window = text.slice(Math.max(0, at - 60), Math.min(text.length, at + account.length + 60));
    if (shareAndInvitationPhrases.some((p) => window.includes(p))) return true;
  }
  return false;
}
