// The settings of one schedule: name, time, tray status, pause, delete.
import { useId } from "react";
import type { BriefingSchedule } from "../view/types";
import { cleanLabel, parseTime, timeInputValue } from "./scheduleRules";

export interface EditorDraft {
  name: string;
  time: string;
}

export function draftChanges(schedule: BriefingSchedule, draft: EditorDraft): { label?: string; hour?: number; minute?: number } | null {
  const label = cleanLabel(draft.name);
  const time = parseTime(draft.time);
  if (label === "" || !time) return null;
  const changes: { label?: string; hour?: number; minute?: number } = {};
  if (label !== schedule.label) changes.label = label;
  if (time.hour !== schedule.hour) changes.hour = time.hour;
  if (time.minute !== schedule.minute) changes.minute = time.minute;
  return Object.keys(changes).length > 0 ? changes : null;
}

export const draftOf = (s: BriefingSchedule): EditorDraft => ({ name: s.label, time: timeInputValue(s.hour, s.minute) });

export interface ScheduleEditorProps {
  schedule: BriefingSchedule;
  draft: EditorDraft;
  saving: boolean;
  error: string | null;
  onDraft: (draft: EditorDraft) => void;
  onSave: () => void;
  onCancel: () => void;
  onTogglePause: () => void;
  onTrayChange: (on: boolean) => void;
  onDelete: () => void;
}

export function ScheduleEditor(p: ScheduleEditorProps) {
  const nameId = useId();
  const timeId = useId();
  const canSave = !p.saving && draftChanges(p.schedule, p.draft) !== null;
  return (
    <section className="card briefing-editor" aria-label={`Settings for ${p.schedule.label}`}>
      <div className="briefing-editor__fields">
        <label className="field" htmlFor={nameId}>
          <span className="field-title">Name</span>
          <input id={nameId} className="input" value={p.draft.name} disabled={p.saving} onChange={(e) => p.onDraft({ ...p.draft, name: e.target.value })} />
        </label>
        <label className="field" htmlFor={timeId}>
          <span className="field-title">At</span>
          <input id={timeId} className="input" type="time" value={p.draft.time} disabled={p.saving} onChange={(e) => p.onDraft({ ...p.draft, time: e.target.value })} />
        </label>
      </div>
      <label className="briefing-editor__tray">
        <input type="checkbox" checked={p.schedule.trayStatusEnabled} disabled={p.saving} onChange={(e) => p.onTrayChange(e.target.checked)} />
        <span>
          <strong>Show status in the tray</strong>
          <span className="muted">
            {" "}
            Opt-in. When this briefing generates on schedule, its name and how many items need attention appear as a tray menu
            item; clicking it opens Tandrel on this tab.
          </span>
        </span>
      </label>
      <div className="briefing-editor__actions">
        <button type="button" className="button button--primary" disabled={!canSave} onClick={p.onSave}>
          Save
        </button>
        <button type="button" className="button button--secondary" disabled={p.saving} onClick={p.onCancel}>
          Cancel
        </button>
        <button type="button" className="button button--secondary" disabled={p.saving} onClick={p.onTogglePause}>
          {p.schedule.enabled ? "Pause" : "Resume"}
        </button>
        <button type="button" className="button button--rose" disabled={p.saving} onClick={p.onDelete}>
          Delete
        </button>
      </div>
      {p.error && (
        <p className="briefing-error" role="alert">
          {p.error}
        </p>
      )}
    </section>
  );
}
