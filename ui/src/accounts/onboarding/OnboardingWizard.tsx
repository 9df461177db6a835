import { pictures } from "../../shared/pictures";

export interface OnboardingWizardProps {
  onComplete: () => void;
  [key: string]: unknown;
}

// Covers the frame until set-up is completed or skipped.
export function OnboardingWizard({ onComplete }: OnboardingWizardProps) {
  return (
    <div className="wizard" role="dialog" aria-modal="true" aria-labelledby="wizard-title">
      <img className="wizard__watermark" src={pictures.imagemark} alt="" aria-hidden="true" />
      <header className="wizard__header">
        <img src={pictures.logoHorizontal} alt="Tandrel" className="wizard__logo" />
      </header>
      <h1 id="wizard-title">Welcome to Tandrel</h1>
      <button type="button" className="button button--primary" onClick={onComplete}>
        Skip setup
      </button>
    </div>
  );
}
