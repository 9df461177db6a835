// A link that opens one message in the mail client of the account it came
// from. The provider decides the kind of link; an account of another
// provider never gets a link of the wrong service.
import type { Provider } from "./types";

export const GMAIL_WEB_ADDRESS = "https://mail.google.com";
export const OUTLOOK_WEB_ADDRESS = "https://outlook.live.com";

export interface MailClientLink {
  href: string;
  label: string;
  note?: string;
}

export function mailClientLink(
  provider: Provider | string | null | undefined,
  accountAddress: string | null | undefined,
  messageId: string | null | undefined,
): MailClientLink | null {
  const id = (messageId ?? "").trim();
  if (id === "") return null;
  switch (provider) {
    case "gmail": {
      const address = (accountAddress ?? "").trim();
      if (address === "") return null;
      return {
        href: `${GMAIL_WEB_ADDRESS}/mail/u/?authuser=${encodeURIComponent(address)}#all/${encodeURIComponent(id)}`,
        label: "Open in Gmail",
      };
    }
    case "outlook":
      return { href: `${OUTLOOK_WEB_ADDRESS}/mail/deeplink/read/${encodeURIComponent(id)}`, label: "Open in Outlook" };
    case "icloud": {
      const bare = id.replace(/^<+/, "").replace(/>+$/, "");
      return {
        href: `message:${encodeURIComponent(`<${bare}>`)}`,
        label: "Open in Apple Mail",
        note: "Opens the message in local Apple Mail, on this Mac.",
      };
    }
    default:
      return null;
  }
}
