import { ScreenPlaceholder } from "../shared/ScreenPlaceholder";

export interface HelpScreenProps {
  isActive: boolean;
  onRerunWizard: () => void;
  feedbackOpenRequest: number;
  onFeedbackClosed: () => void;
  [key: string]: unknown;
}

export function HelpScreen({ onRerunWizard }: HelpScreenProps) {
  return (
    <ScreenPlaceholder title="Help">
      <button type="button" className="button button--secondary" onClick={onRerunWizard}>
        Run the setup wizard again
      </button>
    </ScreenPlaceholder>
  );
}
