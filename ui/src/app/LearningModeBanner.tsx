import { useState } from "react";
import { ProviderIcon, isLearningAccount } from "../shared/primitives";
import type { Account } from "../shared/types";

export interface LearningModeBannerProps {
  accounts: Account[];
  onGoLive: (accountIds: string[]) => void;
  // Shown over a screen that changes mail when the user asks it to: the
  // claim that nothing changes would be false there.
  overManualActions?: boolean;
}

// Shown while an enabled account only previews what it would do.
export function LearningModeBanner({ accounts, onGoLive, overManualActions = false }: LearningModeBannerProps) {
  const [open, setOpen] = useState(false);
  const enabled = accounts.filter((a) => a.enabled !== false);
  const learning = enabled.filter(isLearningAccount);
  if (learning.length === 0) return null;
  return (
    <div className="banner banner--info learning-banner">
      <div className="learning-banner__row">
        <button type="button" className="link-button" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
          {learning.length} of {enabled.length} {enabled.length === 1 ? "account" : "accounts"} in Learning Mode
        </button>
        {!overManualActions && (
          <span className="banner__text hide-narrow">
            Tandrel is only showing what it would do; nothing is being changed yet.
          </span>
        )}
        <button type="button" className="button button--small button--primary" onClick={() => onGoLive(learning.map((a) => a.id))}>
          Switch all to Live
        </button>
      </div>
      {open && (
        <ul className="learning-banner__list">
          {learning.map((account) => (
            <li key={account.id}>
              <ProviderIcon provider={account.provider} className="icon-14" />
              <span className="private">{account.email}</span>
              <button type="button" className="button button--small" onClick={() => onGoLive([account.id])}>
                Go Live
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
