// The editor of one custom rule; the bare form is the one used where a rule
// is being created in passing (description, action, folder, read, threshold).
import { useId } from "react";

export interface CustomRuleDraft {
  description: string;
  action: string;
  folder: string;
  threshold: number;
  markAsRead?: boolean;
}

export interface CustomRuleEditorProps {
  value: CustomRuleDraft;
  onChange: (next: CustomRuleDraft) => void;
  onFolderBlur?: () => void;
  labelsSupported: boolean;
  markAsReadDefault: boolean;
}

const actions: [string, string][] = [
  ["archive", "Archive"],
  ["trash", "Trash"],
  ["move_to_folder", "Move to folder"],
  ["quarantine", "Quarantine"],
  ["label", "Label"],
];

export function CustomRuleEditor({ value, onChange, onFolderBlur, labelsSupported, markAsReadDefault }: CustomRuleEditorProps) {
  const id = useId();
  const set = (fields: Partial<CustomRuleDraft>) => onChange({ ...value, ...fields });
  const needsFolder = value.action === "move_to_folder" || value.action === "label";
  const markAsRead = value.markAsRead ?? markAsReadDefault;
  return (
    <div className="rule-editor">
      <label htmlFor={`${id}-description`}>Description</label>
      <textarea id={`${id}-description`} rows={2} value={value.description} onChange={(e) => set({ description: e.target.value })} />
      <label htmlFor={`${id}-action`}>Action</label>
      <select id={`${id}-action`} value={value.action} onChange={(e) => set({ action: e.target.value })}>
        {actions
          .filter(([a]) => a !== "label" || labelsSupported)
          .map(([a, label]) => (
            <option key={a} value={a}>
              {label}
            </option>
          ))}
      </select>
      {needsFolder && (
        <>
          <label htmlFor={`${id}-folder`}>{value.action === "label" ? "Label" : "Folder"}</label>
          <input id={`${id}-folder`} value={value.folder} onChange={(e) => set({ folder: e.target.value })} onBlur={onFolderBlur} />
        </>
      )}
      <label className="rule-editor__check">
        <input type="checkbox" checked={markAsRead} onChange={(e) => set({ markAsRead: e.target.checked })} /> Mark as read
        {value.markAsRead === undefined && <span className="muted"> (default)</span>}
      </label>
      <label htmlFor={`${id}-threshold`}>Confidence threshold</label>
      <input
        id={`${id}-threshold`}
        type="number"
        min={0}
        max={100}
        value={value.threshold}
        onChange={(e) => set({ threshold: Math.min(100, Math.max(0, Math.round(Number(e.target.value) || 0))) })}
      />
    </div>
  );
}
