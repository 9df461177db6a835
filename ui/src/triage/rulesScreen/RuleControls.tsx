// The controls every rule card shares: filter strength, action, mark as read
// and the folder or label name.
import { useState } from "react";
import { actionLabel, ruleActions } from "../rules/rules";
import { needsFolder, nextMarkAsRead, strengthFromThreshold, strengthText, thresholdFromStrength } from "./rulesScreenLogic";

// `custom`: the rule is the user's own sentence, not a category.
export function StrengthSlider({ threshold, disabled, custom = false, onChange }: { threshold: number; disabled?: boolean; custom?: boolean; onChange: (t: number) => void }) {
  const [dragged, setDragged] = useState<number | null>(null);
  const strength = dragged ?? strengthFromThreshold(threshold);
  return (
    <div className="strength">
      <input
        type="range"
        min={0}
        max={100}
        step={1}
        value={strength}
        disabled={disabled}
        aria-label="Filter strength"
        onChange={(e) => {
          const p = Number(e.target.value);
          setDragged(p);
          onChange(thresholdFromStrength(p));
        }}
        onPointerUp={() => setDragged(null)}
        onBlur={() => setDragged(null)}
      />
      <div className="strength__ends muted">
        <span>Less filtering</span>
        <span>More filtering</span>
      </div>
      <div className="muted">{strengthText(strength, custom)}</div>
    </div>
  );
}

export function ActionButtons({ value, labels, disabled, onChange }: { value: string; labels: boolean; disabled?: boolean; onChange: (a: string) => void }) {
  return (
    <div className="chip-row" role="group" aria-label="Action">
      {ruleActions
        .filter((a) => a !== "label" || labels)
        .map((a) => (
          <button
            key={a}
            type="button"
            disabled={disabled}
            className={`chip${value === a ? " chip--selected" : ""}`}
            aria-pressed={value === a}
            onClick={() => onChange(a)}
          >
            {actionLabel(a)}
          </button>
        ))}
    </div>
  );
}

export function MarkAsReadButton({ value, globalOn, onChange }: { value: boolean | undefined; globalOn: boolean; onChange: (v: boolean | undefined) => void }) {
  const text = value === false ? "Don't Mark as Read" : "Mark as Read";
  const on = value === true || (value === undefined && globalOn);
  return (
    <button
      type="button"
      className={`chip${on ? " chip--selected" : ""}`}
      title={value === undefined ? "Follows the global setting" : undefined}
      onClick={() => onChange(nextMarkAsRead(value))}
    >
      {value === undefined && globalOn && <span aria-label="global">🌐 </span>}
      {text}
    </button>
  );
}

export function FolderField({ action, value, onChange, onBlur }: { action: string; value: string; onChange: (v: string) => void; onBlur?: () => void }) {
  if (!needsFolder(action)) return null;
  return (
    <input
      className="rule-card__folder"
      aria-label={action === "label" ? "Label name" : "Folder name"}
      placeholder={action === "label" ? "Label/Category name..." : "Folder name..."}
      value={value}
      onChange={(e) => onChange(e.target.value)}
      onBlur={onBlur}
    />
  );
}
