import type { ReactNode } from "react";
import { openExternalUrl } from "../shared/channel";
import { logCommandFailure } from "../shared/commandErrors";
import { helpLinks, type HelpLinkName } from "./helpLinks";

// The web view never leaves the interface: outside pages open in the
// desktop's browser.
export function HelpLink({ to, children }: { to: HelpLinkName; children: ReactNode }) {
  const url = helpLinks[to];
  return (
    <a
      href={url}
      onClick={(e) => {
        e.preventDefault();
        openExternalUrl(url).catch((err) => logCommandFailure("Failed to open link:", err));
      }}
    >
      {children}
    </a>
  );
}
