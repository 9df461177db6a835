// Address and domain primitives shared by the signals, the rules engine and
// the message decision. Where a result is lower-cased, all of it is.

import { allMatches } from "../../shared/matches";

export function stripQuotedStrings(text: string): string {
  let out = "";
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (!quoted) {
      if (c === '"') quoted = true;
      else out += c;
    } else if (c === "\\") i++;
    else if (c === '"') quoted = false;
  }
  return out;
}

// RFC 5322 comments, nested, with backslash escapes: "bob@example.com (Bob @ Home)".
export function stripComments(text: string): string {
  let out = "";
  let depth = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (depth === 0) {
      if (c === "(") depth = 1;
      else out += c;
    } else if (c === "\\") i++;
    else if (c === "(") depth++;
    else if (c === ")") depth--;
  }
  return out;
}

// The addr-spec of a header: display names (quoted or not) and comments can
// hold an "@" that must never count as the sender's.
function addrSpecOf(header: string): string {
  const bare = stripComments(stripQuotedStrings(header));
  const open = bare.lastIndexOf("<");
  if (open >= 0) {
    const close = bare.indexOf(">", open);
    if (close > open) return bare.slice(open + 1, close);
  }
  return bare;
}

// The domain of the header's own address, lower-cased.
export function senderDomain(header: string | null | undefined): string | null {
  const spec = addrSpecOf(header ?? "");
  const at = spec.indexOf("@");
  if (at < 0) return null;
  const run = /^[A-Za-z0-9.-]+/.exec(spec.slice(at + 1));
  return run ? run[0].toLowerCase() : null;
}

export function bareAddress(header: string | null | undefined): string | null {
  const text = header ?? "";
  const m = /<([^>]*)>/.exec(text);
  const value = (m ? m[1] : text).trim().toLowerCase();
  return value.includes("@") ? value : null;
}

export function addressFromHeader(header: string | null | undefined): string | null {
  const text = header ?? "";
  const m = /<([^>]*)>/.exec(text);
  if (m) {
    const inside = m[1].trim().toLowerCase();
    return inside || null;
  }
  // An address ends at a list separator: "a@x.example, b@y.example".
  const run = /[^\s@,;<>]+@[^\s,;<>]*/.exec(text);
  return run ? run[0].trim().toLowerCase() || null : null;
}

export function normalizeListEntry(entry: string): string {
  return entry.toLowerCase().replace(/^[.@]/, "").trim();
}

export function domainMatchesEntry(domain: string, entry: string): boolean {
  if (domain === entry || domain.endsWith(`.${entry}`)) return true;
  if (!entry.includes(".")) return domain.split(".").includes(entry);
  return false;
}

export interface SenderIdentity {
  email: string | null;
  domain: string | null;
}

export function senderIdentity(from: string | null | undefined): SenderIdentity {
  const email = addressFromHeader(stripQuotedStrings(from ?? ""));
  if (!email) return { email: null, domain: null };
  const at = email.indexOf("@");
  if (at < 0) return { email, domain: null };
  const rest = email.slice(at + 1);
  const next = rest.indexOf("@");
  return { email, domain: (next < 0 ? rest : rest.slice(0, next)) || null };
}

// A sender named in free text such as a rule description.
export function senderFromText(text: string | null | undefined): SenderIdentity {
  const t = text ?? "";
  const quotedEmail = /'([^\s'@]+@[^\s']+)'/.exec(t);
  if (quotedEmail) return { email: quotedEmail[1].toLowerCase(), domain: null };
  const quotedDomain = /'([^\s']+\.[^\s']+)'/.exec(t);
  if (quotedDomain) return { email: null, domain: quotedDomain[1].toLowerCase() };
  const label = "[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?";
  const afterFrom = new RegExp(`\\bfrom\\b([^.'"]{0,60}?)(?:\\*\\.)?(${label}(?:\\.${label})+)`, "i").exec(t);
  if (afterFrom) return { email: null, domain: afterFrom[2].toLowerCase() };
  return { email: null, domain: null };
}

// Address lists of a From text: angle-bracketed parts holding an "@", else
// comma-separated plain addresses.
function addressList(text: string): string[] {
  const bracketed = allMatches(text, /<([^>]*)>/g).map((m) => m[1].trim().toLowerCase()).filter((a) => a.includes("@"));
  if (bracketed.length > 0) return bracketed;
  return text
    .split(",")
    .map((p) => p.trim().toLowerCase())
    .filter((p) => p.includes("@") && !/\s/.test(p));
}

export function isAmbiguousFrom(from: string | null | undefined): boolean {
  const f = from ?? "";
  const a = addressList(f);
  const b = addressList(stripQuotedStrings(f));
  return a.length > 1 || b.length > 1 || a[0] !== b[0];
}

export function strictSenderAddress(from: string | null | undefined): string | null {
  const f = from ?? "";
  if (isAmbiguousFrom(f)) return null;
  const bare = stripQuotedStrings(f);
  const close = bare.lastIndexOf(">");
  const open = close >= 0 ? bare.lastIndexOf("<", close) : -1;
  const candidate = (open >= 0 ? bare.slice(open + 1, close) : bare).trim();
  if (!/^[!-~]+$/.test(candidate)) return null;
  const parts = candidate.split("@");
  if (parts.length !== 2 || !parts[0] || !parts[1]) return null;
  return candidate.toLowerCase();
}

export function countRecipients(header: string | null | undefined): number {
  return headerEntries(header).length;
}

// The addresses of an address-list header (To, Cc), lower-cased: only each
// entry's own address counts, never a display name or a comment.
export function headerAddresses(header: string | null | undefined): string[] {
  return headerEntries(header)
    .map((entry) => addrSpecOf(entry).trim().toLowerCase())
    .filter((address) => address.includes("@"));
}

// The entries of an address-list header, split at the commas and semicolons
// outside quotes and angle brackets.
function headerEntries(header: string | null | undefined): string[] {
  const text = header ?? "";
  const entries: string[] = [];
  let entry = "";
  let quoted = false;
  let angle = false;
  const end = () => {
    if (entry.trim() !== "") entries.push(entry);
    entry = "";
  };
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === "\\") {
        entry += c + (text[i + 1] ?? "");
        i++;
        continue;
      }
      if (c === '"') quoted = false;
    } else if (angle) {
      if (c === ">") angle = false;
    } else if (c === '"') quoted = true;
    else if (c === "<") angle = true;
    else if (c === "," || c === ";") {
      end();
      continue;
    }
    entry += c;
  }
  end();
  return entries;
}

export function threadRootId(references: string | null | undefined, inReplyTo: string | null | undefined): string | null {
  const first = (references ?? "").trim().split(/\s+/)[0];
  if (first) return first;
  return (inReplyTo ?? "").trim() || null;
}

export function addressDomain(address: string | null | undefined): string | null {
  const a = address ?? "";
  const at = a.lastIndexOf("@");
  return at < 0 ? null : a.slice(at + 1).trim().toLowerCase() || null;
}

export function messageIdDomain(id: string | null | undefined): string | null {
  const v = id ?? "";
  const at = v.lastIndexOf("@");
  if (at < 0) return null;
  return v.slice(at + 1).replace(/[>"\s]+$/, "").trim().toLowerCase() || null;
}
