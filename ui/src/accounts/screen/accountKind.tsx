// Whether a mailbox looks personal or professional, from its address and
// provider; other screens show the same badge.

// Large free mail services (one entry appears twice; lookups use a set).
const consumerMailDomains = [
  "gmail.com", "googlemail.com",
  "icloud.com", "me.com", "mac.com",
  "yahoo.com", "yahoo.co.uk", "yahoo.co.jp", "yahoo.fr", "yahoo.de", "ymail.com", "rocketmail.com",
  "outlook.com", "hotmail.com", "hotmail.co.uk", "live.com", "msn.com", "passport.com",
  "proton.me", "protonmail.com", "pm.me",
  "tutanota.com", "tutanota.de", "tuta.io",
  "fastmail.com", "fastmail.fm",
  "aol.com", "gmx.com", "gmx.de", "gmx.net", "web.de", "mail.com",
  "zoho.com", "yandex.com", "yandex.ru", "mail.ru",
  "hey.com", "posteo.de", "mailbox.org", "qq.com", "163.com",
  "outlook.com",
];
const consumerSet = new Set(consumerMailDomains);
const googleConsumer = new Set(["gmail.com", "googlemail.com"]);
const appleConsumer = new Set(["icloud.com", "me.com", "mac.com"]);

export type AccountKind = "personal" | "professional";

export function isConsumerMailDomain(domain: string | null | undefined): boolean {
  if (!domain) return false;
  return consumerSet.has(domain.toLowerCase());
}

// The domain is the text between the first at sign and the next one.
function domainOf(email: string): string {
  const at = email.indexOf("@");
  if (at < 0) return "";
  const rest = email.slice(at + 1);
  const next = rest.indexOf("@");
  return (next < 0 ? rest : rest.slice(0, next)).toLowerCase();
}

export function accountKind(email: string, provider: string): AccountKind {
  const domain = domainOf(email);
  if (domain === "") return "personal";
  if (provider === "gmail") return googleConsumer.has(domain) ? "personal" : "professional";
  if (provider === "icloud") return appleConsumer.has(domain) ? "personal" : "professional";
  return consumerSet.has(domain) ? "personal" : "professional";
}

export function KindBadge({ email, provider }: { email: string; provider: string }) {
  const kind = accountKind(email, provider);
  return (
    <span className={`kind-badge kind-badge--${kind}`}>{kind === "personal" ? "Personal" : "Professional"}</span>
  );
}
