// Shown when onboarding ends: where each account stands, with a way to go live.
import { ModalFrame, isLearningAccount } from "../../shared/primitives";
import type { Account } from "../../shared/types";

export interface PostOnboardingPromptProps {
  accounts: Account[];
  onGoLive: (accountId: string) => void;
  onGoLiveAll: () => void;
  onClose: () => void;
}

export function PostOnboardingPrompt({ accounts, onGoLive, onGoLiveAll, onClose }: PostOnboardingPromptProps) {
  const anyLearning = accounts.some(isLearningAccount);
  return (
    <ModalFrame
      title="Tandrel is working for you"
      onClose={onClose}
      maxWidthClassName="max-w-36rem"
      footer={
        <div className="dialog-actions">
          {anyLearning && (
            <button type="button" className="button button--secondary" onClick={onGoLiveAll}>
              Switch all to Live
            </button>
          )}
          <button type="button" className="button button--primary" onClick={onClose}>
            {anyLearning ? "Let's go!" : "Done"}
          </button>
        </div>
      }
    >
      <p>
        {anyLearning
          ? "Each account starts in Learning Mode, where Tandrel records what it would do without touching your mail yet. Review the previews anytime, or switch an account to Live Mode below whenever you're ready for Tandrel to act on its own."
          : "Every account is now in Live Mode. Tandrel will act on new mail automatically and keep running quietly from the system tray, so feel free to close this window."}
      </p>
      <ul className="account-mode-list">
        {accounts.map((account) => (
          <li key={account.id}>
            <span className="private">{account.email}</span>
            {isLearningAccount(account) ? (
              <>
                <span className="muted">Learning Mode</span>
                <button type="button" className="button button--small" onClick={() => onGoLive(account.id)}>
                  Switch to Live
                </button>
              </>
            ) : (
              <span className="brand-text">Live Mode</span>
            )}
          </li>
        ))}
      </ul>
    </ModalFrame>
  );
}
