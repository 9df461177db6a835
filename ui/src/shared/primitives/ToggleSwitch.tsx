export interface ToggleSwitchProps {
  enabled: boolean;
  saving: boolean;
  onToggle: () => void;
  className?: string;
  // For a switch that is not an account's: its own name and state words.
  label?: string;
  onText?: string;
  offText?: string;
}

export function ToggleSwitch({ enabled, saving, onToggle, className, label, onText, offText }: ToggleSwitchProps) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={enabled}
      aria-label={label ?? (enabled ? "Disable account" : "Enable account")}
      disabled={saving}
      className={`toggle-switch${enabled ? " toggle-switch--on" : ""}${className ? ` ${className}` : ""}`}
      onClick={(e) => {
        // A switch inside a clickable row must not also open the row.
        e.stopPropagation();
        onToggle();
      }}
    >
      <span className="toggle-switch__track" aria-hidden="true">
        <span className="toggle-switch__knob" />
      </span>
      <span className="toggle-switch__text">{enabled ? (onText ?? "Enabled") : (offText ?? "Disabled")}</span>
    </button>
  );
}
