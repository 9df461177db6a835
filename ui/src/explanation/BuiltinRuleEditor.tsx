// Tuning one catalogue rule in place: its action, folder and filter strength.
import type { CatalogRule } from "../triage/rules/rules";
import { ActionButtons, FolderField, StrengthSlider } from "../triage/rulesScreen/RuleControls";
import { needsFolder } from "../triage/rulesScreen/rulesScreenLogic";

export type BuiltinRulePatch = Partial<Pick<CatalogRule, "action" | "folder" | "threshold">>;

export interface BuiltinRuleEditorProps {
  rule: Pick<CatalogRule, "action" | "folder" | "threshold">;
  onUpdate: (patch: BuiltinRulePatch) => void;
  supportsLabel?: boolean;
}

export function BuiltinRuleEditor({ rule, onUpdate, supportsLabel = true }: BuiltinRuleEditorProps) {
  const action = String(rule.action);
  return (
    <div className="builtin-rule-editor">
      <div className="builtin-rule-editor__row">
        <span className="builtin-rule-editor__heading">Action</span>
        <ActionButtons
          value={action}
          labels={supportsLabel}
          onChange={(next) => onUpdate({ action: next, folder: needsFolder(next) ? rule.folder : undefined })}
        />
        <FolderField action={action} value={rule.folder ?? ""} onChange={(folder) => onUpdate({ folder })} />
      </div>
      <div className="builtin-rule-editor__row">
        <span className="builtin-rule-editor__heading">Aggressiveness</span>
        <StrengthSlider threshold={rule.threshold} onChange={(threshold) => onUpdate({ threshold })} />
      </div>
    </div>
  );
}
