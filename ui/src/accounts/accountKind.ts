// Whether an address belongs to a consumer webmail service; the account kind
// badge and the onboarding review both ask.

// One entry is listed twice on purpose: the list is data, kept as received.
export const consumerMailDomains: readonly string[] = [
  "gmail.com",
  "googlemail.com",
  "icloud.com",
  "me.com",
  "mac.com",
  "yahoo.com",
  "yahoo.co.uk",
  "yahoo.co.in",
  "yahoo.fr",
  "yahoo.de",
  "ymail.com",
  "rocketmail.com",
  "outlook.com",
  "hotmail.com",
  "hotmail.co.uk",
  "hotmail.fr",
  "live.com",
  "msn.com",
  "passport.com",
  "proton.me",
  "protonmail.com",
  "pm.me",
  "tutanota.com",
  "tutanota.de",
  "tuta.io",
  "fastmail.com",
  "fastmail.fm",
  "aol.com",
  "zoho.com",
  "mail.com",
  "gmx.com",
  "gmx.de",
  "gmx.net",
  "web.de",
  "yandex.com",
  "yandex.ru",
  "mail.ru",
  "qq.com",
  "163.com",
  "hey.com",
  "comcast.net",
  "gmail.com",
];

const consumerSet = new Set(consumerMailDomains);
const googleConsumer = new Set(["gmail.com", "googlemail.com"]);
const appleConsumer = new Set(["icloud.com", "me.com", "mac.com"]);

export function isConsumerMailDomain(domain: string | null | undefined): boolean {
  const d = (domain ?? "").trim().toLowerCase();
  return d !== "" && consumerSet.has(d);
}

export type AccountKind = "personal" | "professional";

export function accountKind(email: string, provider: string): AccountKind {
  const at = email.indexOf("@");
  if (at < 0) return "personal";
  const rest = email.slice(at + 1);
  const next = rest.indexOf("@");
  const domain = (next < 0 ? rest : rest.slice(0, next)).toLowerCase();
  if (!domain) return "personal";
  if (provider === "gmail") return googleConsumer.has(domain) ? "personal" : "professional";
  if (provider === "icloud") return appleConsumer.has(domain) ? "personal" : "professional";
  return consumerSet.has(domain) ? "personal" : "professional";
}
