// Provider names, icons, badges and choice buttons. The Gmail mark travels in
// the script itself; the other two are packaged pictures.
import { pictures } from "../pictures";
import type { Provider } from "../types";

const gmailSvg =
  '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 48 48">' +
  '<circle cx="24" cy="24" r="22" fill="#fff" stroke="#ea4335" stroke-width="3"/>' +
  '<path d="M12 17v15h5V22l7 5 7-5v10h5V17l-3-2-9 6.5L15 15z" fill="#ea4335"/>' +
  '<path d="M12 17l12 9 12-9" fill="none" stroke="#c5221f" stroke-width="1.5"/>' +
  "</svg>";

export const gmailIconUrl = `data:image/svg+xml,${encodeURIComponent(gmailSvg)}`;

export const providerNames: Record<Provider, string> = {
  gmail: "Gmail",
  icloud: "iCloud",
  outlook: "Outlook",
};

export const providerIcons: Record<Provider, string> = {
  gmail: gmailIconUrl,
  icloud: pictures.icloudIcon,
  outlook: pictures.outlookIcon,
};

export function providerName(provider: string): string {
  return providerNames[provider as Provider] ?? provider;
}

const known = (provider: string): Provider | null => (provider in providerNames ? (provider as Provider) : null);

export function ProviderIcon({ provider, className }: { provider: string; className?: string }) {
  const p = known(provider);
  if (!p) return null;
  return (
    <img
      src={providerIcons[p]}
      alt=""
      aria-hidden="true"
      className={`provider-icon${className ? ` ${className}` : ""}`}
    />
  );
}

export interface ProviderBadgeProps {
  provider: string;
  label: string;
  size?: "sm" | "md";
  className?: string;
}

export function ProviderBadge({ provider, label, size = "sm", className }: ProviderBadgeProps) {
  return (
    <span className={`provider-badge provider-badge--${provider} provider-badge--${size}${className ? ` ${className}` : ""}`}>
      <ProviderIcon provider={provider} className={size === "md" ? "icon-14" : "icon-12"} />
      {label}
    </span>
  );
}

export interface ProviderChoiceButtonProps {
  provider: string;
  label: string;
  selected: boolean;
  onClick: () => void;
}

export function ProviderChoiceButton({ provider, label, selected, onClick }: ProviderChoiceButtonProps) {
  return (
    <button
      type="button"
      aria-pressed={selected}
      className={`provider-choice provider-choice--${provider}${selected ? " provider-choice--selected" : ""}`}
      onClick={onClick}
    >
      <ProviderIcon provider={provider} className="icon-14" />
      {label}
    </button>
  );
}
