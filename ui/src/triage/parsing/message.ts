// A whole raw message turned into the interface's record: header fields,
// thread identifiers, unsubscribe links and the subscription score.
import { charsetDecoder } from "./charsets";
import { decodeEncodedWords } from "./encodedWords";
import { listKey } from "./listKey";
import { headerBlockEnd, intoOwnParts, partsOf, readMessage } from "./mime";
import { messageTextOfBytes } from "./rawBytes";
import { allMatches } from "../../shared/matches";

export interface ParsedMessage {
  from: string;
  sender?: string;
  subject: string;
  to: string;
  cc?: string;
  listId?: string;
  body: string;
  // The top-level Content-Type, Content-Transfer-Encoding and
  // Content-Disposition fields as they stand, CRLF-joined: what reading
  // `body` needs, as a "mail:new" event carries them.
  contentHeaders?: string;
  messageId?: string;
  threadId?: string;
  inReplyTo?: string;
  references?: string;
  deliveredTo?: string;
  unsubscribeLinks: string[];
  subscriptionScore: number;
}

export type HeaderTable = Map<string, string>;

// Lower-case names to trimmed raw values; the first occurrence of a name wins.
export function headerTable(raw: string): HeaderTable {
  // Only the header block is read, so only it is normalised.
  const blank = headerBlockEnd(raw);
  const head = blank ? raw.slice(0, blank[0]) : raw;
  const block = head.replace(/\r\n?/g, "\n").replace(/\n[ \t]+/g, " ");
  const table: HeaderTable = new Map();
  for (const line of block.split("\n")) {
    const colon = line.indexOf(":");
    if (colon <= 0) continue;
    const name = line.slice(0, colon).trim().toLowerCase();
    if (!table.has(name)) table.set(name, line.slice(colon + 1).trim());
  }
  return table;
}

// The text after the header block, as received.
export function rawBodyOf(raw: string): string {
  const blank = headerBlockEnd(raw);
  return blank ? raw.slice(blank[1]) : "";
}

const ATEXT = /^[A-Za-z0-9.!#$%&'*+\-/=?^_`{|}~]+$/;

export function isValidMessageId(value: string | null | undefined): boolean {
  let v = value ?? "";
  if (v.startsWith("<") && v.endsWith(">") && v.length >= 2) {
    v = v.slice(1, -1);
    if (v.startsWith("<") || v.endsWith(">")) return false;
  }
  if (v.length === 0 || v.length > 998) return false;
  const at = v.indexOf("@");
  if (at <= 0 || at === v.length - 1) return false;
  return ATEXT.test(v.slice(0, at)) && ATEXT.test(v.slice(at + 1));
}

const BULK_MAILERS = [
  "mailchimp", "sendgrid", "constant contact", "campaign monitor", "mailgun", "sendinblue", "brevo",
  "klaviyo", "hubspot", "marketo", "mailjet", "postmark", "sparkpost", "exacttarget",
];
const BULK_RETURN_PATHS = [
  "mcsv.net", "mcdlv.net", "rsgsv.net", "mandrillapp.com", "sendgrid.net", "mailgun.org", "amazonses.com",
  "sparkpostmail.com", "createsend.com", "exacttarget.com", "sendinblue.com", "mailjet.com", "klaviyomail.com",
  "bounces.hubspotemail.net",
];
const SECURITY_PHRASES = [
  "verification code", "login attempt", "suspicious activity", "password reset", " mfa ", " 2fa ",
  "one-time code", "one-time password", "two-factor", "authenticate your", "confirm your identity",
];
const TRANSACTIONAL_PHRASES = [
  "receipt", "invoice", "order confirmation", "shipping update", "tracking number", "your order", "order #",
  "order number", "payment confirmation", "purchase confirmation",
];
const SENSITIVE_PHRASES = [
  "patient portal", "lab results", "court notice", "bank statement", "tax document", "account statement",
  "medical record", "prescription",
];

const containsAny = (text: string, needles: readonly string[]) => needles.some((n) => text.includes(n));

export function scoreSubscription(headers: HeaderTable, subject: string, body: string): number {
  const h = (name: string) => headers.get(name) ?? "";
  const lowBody = body.slice(0, 5000).toLowerCase();
  const lowSubject = subject.toLowerCase();
  let score = 0;
  if (h("list-unsubscribe")) score += 50;
  if (h("list-id")) score += 40;
  if (["bulk", "list", "junk"].includes(h("precedence").toLowerCase())) score += 30;
  if (h("feedback-id")) score += 20;
  const autoSubmitted = h("auto-submitted").toLowerCase();
  if (autoSubmitted.includes("auto-generated") || autoSubmitted.includes("auto-replied")) score += 10;
  const mailer = (headers.has("x-mailer") ? h("x-mailer") : h("user-agent")).toLowerCase();
  if (containsAny(mailer, BULK_MAILERS)) score += 10;
  if (containsAny(h("return-path").toLowerCase(), BULK_RETURN_PATHS)) score += 20;
  const worded = (phrases: string[]) => containsAny(lowSubject, phrases) || containsAny(lowBody, phrases);
  if (worded(SECURITY_PHRASES)) score -= 100;
  if (worded(TRANSACTIONAL_PHRASES)) score -= 60;
  if (worded(SENSITIVE_PHRASES)) score -= 80;
  return score;
}

const UNSUBSCRIBE_WORDING = [
  "unsubscribe", "opt-out", "opt out", "manage preferences", "email preferences", "stop receiving", "remove me",
  "subscription preferences", "manage subscription", "update preferences", "email settings",
];

export const hasUnsubscribeWording = (lower: string) => containsAny(lower, UNSUBSCRIBE_WORDING);

// The text the links are read from: every text part of the message's own
// body, each decoded by its own transfer encoding and charset. An attached
// message is another sender's mail, and an attachment's bytes are no text.
function ownText(raw: string, contentHeaders: string | undefined, whole: boolean): string {
  const texts: string[] = [];
  const root = readMessage(raw, contentHeaders, whole);
  for (const p of partsOf(root, intoOwnParts(root))) {
    if (!p.type.startsWith("text/") || p.type === "text/calendar" || p.disposition === "attachment") continue;
    if (p.children.length > 0) continue;
    texts.push(p.text);
  }
  return texts.join("\n");
}

const LINK_END = /[\s<>"'()]/g;

// Each http(s) link (lower-case scheme) of the text with its start and end.
function* linksIn(text: string): Generator<{ start: number; end: number; url: string }, void, number | undefined> {
  let from = 0;
  while (from < text.length) {
    const a = text.indexOf("http://", from);
    const b = text.indexOf("https://", from);
    const start = a < 0 ? b : b < 0 ? a : Math.min(a, b);
    if (start < 0) return;
    LINK_END.lastIndex = start;
    const stop = LINK_END.exec(text);
    const end = stop ? stop.index : text.length;
    const next = yield { start, end, url: text.slice(start, end) };
    from = next ?? Math.max(end, start + 8);
  }
}

function acceptLink(list: string[], candidate: string) {
  let c = candidate.trim();
  if (/^[<"',(]/.test(c)) c = c.slice(1);
  if (/[>"',;)]$/.test(c)) c = c.slice(0, -1);
  const scheme = c.startsWith("https://") ? 8 : c.startsWith("http://") ? 7 : 0;
  if (!scheme) return;
  const rest = c.slice(scheme);
  const hostPart = rest.split(/[/?#]/, 1)[0];
  const host = hostPart.slice(hostPart.lastIndexOf("@") + 1);
  if (!host || !host.includes(".") || !/^[A-Za-z0-9.:-]+$/.test(host)) return;
  if (!list.includes(c)) list.push(c);
}

// The top-level header block of a whole message, folded lines joined; ""
// for a body alone.
function topHeaderBlock(raw: string, contentHeaders: string | undefined, whole: boolean): string {
  const root = readMessage(raw, contentHeaders, whole);
  return root.headEnd > 0 ? raw.slice(root.headStart, root.headEnd).replace(/\r?\n[ \t]+/g, " ") : "";
}

// `whole`: the text is a whole message, whatever its header block holds.
export function extractUnsubscribeLinks(raw: string, contentHeaders?: string, whole = false): string[] {
  const scanned = ownText(raw, contentHeaders, whole);
  const links: string[] = [];

  // The message's own List-Unsubscribe header, and lines of its text that
  // name one (a body quoting its headers).
  const headerLines = `${topHeaderBlock(raw, contentHeaders, whole)}\n${scanned.replace(/\r?\n[ \t]+/g, " ")}`;
  for (const [line] of allMatches(headerLines, /^[^\n]*list-unsubscribe[^\n]*/gim)) {
    for (const link of linksIn(line)) acceptLink(links, link.url);
  }

  // The header block's other links (List-Archive, List-Help, List-Post) sit
  // next to the List-Unsubscribe wording and are not unsubscribe links, so
  // the wording is looked for in the text alone.
  const lower = scanned.toLowerCase();
  if (hasUnsubscribeWording(lower)) {
    const it = linksIn(scanned);
    for (let r = it.next(); !r.done; ) {
      const { start, end, url } = r.value;
      const window = lower.slice(Math.max(0, start - 500), Math.min(lower.length, end + 500));
      if (hasUnsubscribeWording(window)) {
        acceptLink(links, url);
        r = it.next();
      } else {
        r = it.next(start + (url.startsWith("https") ? 5 : 4));
      }
    }
  }

  // Each opening tag is paired with the next closing tag by a plain search,
  // so a page of unclosed anchors stays linear.
  const open = /<a(\s[^>]*)?>/gi;
  const close = /<\/a\s*>/gi;
  for (let m = open.exec(scanned); m; m = open.exec(scanned)) {
    close.lastIndex = open.lastIndex;
    const end = close.exec(scanned);
    if (!end) break;
    const content = scanned.slice(open.lastIndex, end.index).replace(/<[^>]*>/g, " ").toLowerCase();
    open.lastIndex = end.index + end[0].length;
    if (!hasUnsubscribeWording(content)) continue;
    const href = /\bhref\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+))/i.exec(m[1] ?? "");
    if (href) acceptLink(links, href[1] ?? href[2] ?? href[3] ?? "");
  }
  return links;
}

const HEX_THREAD_ID = /^[0-9A-Fa-f]{1,32}$/;

// The top-level content fields of a header block as they stand (folds kept).
function contentFieldsOf(raw: string): string {
  const root = readMessage(raw, undefined, true);
  if (root.headEnd === 0) return "";
  const fields: string[] = [];
  const head = raw.slice(root.headStart, root.headEnd);
  for (const m of allMatches(head, /^content-(?:type|transfer-encoding|disposition)[ \t]*:[^\r\n]*(?:\r?\n[ \t][^\r\n]*)*/gim))
    fields.push(m[0].replace(/\r?\n/g, "\r\n"));
  return fields.join("\r\n");
}

// A message file read as bytes has each 8-bit text part read with its own
// charset; a text has already been read as UTF-8.
export function parseRawMessage(message: string | Uint8Array): ParsedMessage {
  const raw = typeof message === "string" ? message : messageTextOfBytes(message);
  const headers = headerTable(raw);
  const dec = (name: string) => decodeEncodedWords(headers.get(name) ?? "");
  // Not trimmed at its start when it is UTF-16: " Hi" opens with the byte of a space.
  const rawBody = rawBodyOf(raw);
  const utf16 = /^utf-16/.test(charsetDecoder(readMessage(raw, undefined, true).charset)?.encoding ?? "");
  const body = utf16 ? rawBody.replace(/(?:\r?\n)+$/, "") : rawBody.trim();

  let deliveredTo: string | undefined;
  if (headers.has("delivered-to")) deliveredTo = headers.get("delivered-to");
  else if (headers.has("x-original-to")) deliveredTo = headers.get("x-original-to");
  else if (headers.has("original-recipient"))
    deliveredTo = headers.get("original-recipient")!.replace(/^rfc822;\s*/i, "");
  deliveredTo = deliveredTo?.trim() || undefined;

  const from = dec("from");
  const subject = dec("subject");
  const record: ParsedMessage = {
    from,
    subject,
    to: dec("to") || deliveredTo || "",
    body,
    unsubscribeLinks: extractUnsubscribeLinks(raw, undefined, true),
    subscriptionScore: scoreSubscription(headers, subject, body),
  };
  const contentHeaders = contentFieldsOf(raw);
  if (contentHeaders) record.contentHeaders = contentHeaders;
  const sender = dec("sender");
  if (sender && sender.toLowerCase() !== from.toLowerCase()) record.sender = sender;
  const cc = dec("cc");
  if (cc) record.cc = cc;

  const listId = listKey(headers.get("list-id"));
  if (listId) record.listId = listId;

  const messageId = (headers.get("message-id") ?? "").trim();
  if (isValidMessageId(messageId)) record.messageId = messageId.replace(/^<(.*)>$/, "$1").trim();

  const thread = (headers.has("x-gm-thrid") ? headers.get("x-gm-thrid")! : headers.get("x-gmail-thread-id") ?? "").trim();
  if (HEX_THREAD_ID.test(thread)) record.threadId = thread;

  const inReplyTo = (headers.get("in-reply-to") ?? "").trim().replace(/^</, "").replace(/>$/, "");
  if (inReplyTo) record.inReplyTo = inReplyTo;
  const references = (headers.get("references") ?? "").trim();
  if (references) record.references = references;
  if (deliveredTo) record.deliveredTo = deliveredTo;
  return record;
}
