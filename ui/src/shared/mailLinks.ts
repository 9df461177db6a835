// A link that opens one message in the mail client of the account it came
// from. The provider decides the kind of link; an account of another
// provider never gets a link of the wrong service.
import type { Provider } from "./types";

export const GMAIL_WEB_ADDRESS = "https://mail.google.com";
export const OUTLOOK_WEB_ADDRESS = "https://outlook.live.com";
export const ICLOUD_WEB_ADDRESS = "https://www.icloud.com";

export interface MailClientLink {
  href: string;
  label: string;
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
    // The local client's message: links open nothing on Linux, and the web
    // client has no address for one message: its mailbox is the nearest.
    case "icloud":
      return { href: `${ICLOUD_WEB_ADDRESS}/mail/`, label: "Open in iCloud Mail" };
    default:
      return null;
  }
}
