// The form that makes a custom rule from an explained message.
import { useState } from "react";
import { ActionButtons, FolderField, MarkAsReadButton } from "../triage/rulesScreen/RuleControls";
import { needsFolder } from "../triage/rulesScreen/rulesScreenLogic";

export interface CreateRuleDraft {
  description: string;
  action: string;
  // Trimmed; only for the actions that name a folder or label.
  folder?: string;
  markAsRead?: boolean;
}

export interface CreateRuleFormProps {
  initialDescription: string;
  supportsLabel: boolean;
  globalMarkAsRead: boolean;
  // A folder or label name is required before saving.
  requireFolder?: boolean;
  onSave: (draft: CreateRuleDraft) => Promise<void>;
  onCancel: () => void;
}

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function CreateRuleForm(p: CreateRuleFormProps) {
  const [description, setDescription] = useState(p.initialDescription);
  const [action, setAction] = useState("archive");
  const [folder, setFolder] = useState("");
  const [markAsRead, setMarkAsRead] = useState<boolean | undefined>(undefined);
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  const [error, setError] = useState("");

  const folderMissing = (p.requireFolder ?? true) && needsFolder(action) && folder.trim() === "";
  const disabled = description.trim() === "" || saving || saved || folderMissing;

  const save = async () => {
    if (disabled) return;
    setSaving(true);
    setError("");
    try {
      const draft: CreateRuleDraft = { description: description.trim(), action };
      if (needsFolder(action)) draft.folder = folder.trim();
      if (markAsRead !== undefined) draft.markAsRead = markAsRead;
      await p.onSave(draft);
      setSaved(true);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="create-rule-form">
      <h4>Create a custom rule</h4>
      <textarea
        aria-label="Rule description"
        rows={3}
        className="rule-card__description"
        value={description}
        onChange={(e) => setDescription(e.target.value)}
      />
      <div className="rule-card__row">
        <ActionButtons value={action} labels={p.supportsLabel} onChange={setAction} />
        <MarkAsReadButton value={markAsRead} globalOn={p.globalMarkAsRead} onChange={setMarkAsRead} />
      </div>
      <FolderField action={action} value={folder} onChange={setFolder} />
      <div className="explanation__buttons">
        <button type="button" className="button button--small button--primary" disabled={disabled} onClick={() => void save()}>
          {saving ? "Saving…" : "Save rule"}
        </button>
        <button type="button" className="button button--small" onClick={p.onCancel}>
          Cancel
        </button>
      </div>
      {error && <p className="error-text">{error}</p>}
    </div>
  );
}
