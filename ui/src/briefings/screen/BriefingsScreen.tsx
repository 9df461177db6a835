// The Briefings tab: the user's schedules as tabs, the "add" panel with its
// presets, the editor, the calendar of past runs and the briefing view of
// the selected schedule.
import { useCallback, useEffect, useRef, useState } from "react";
import { openExternalUrl } from "../../shared/channel";
import { ConfirmDialog, refocus } from "../../shared/primitives";
import type { Account, AccountAliases } from "../../shared/types";
import { errorText, logCommandFailure } from "../../shared/commandErrors";
import { BriefingView, type LatestState } from "../view/BriefingView";
import { scheduleTime, shortRunLabel } from "../view/format";
import type { ModelSettings } from "../../triage/settings/settings";
import type { BriefingScheduleChange } from "../commands";
import {
  briefingScheduleGate,
  pickDefaultSchedule,
  todayOccurrenceKey,
  type BriefingCheckpoint,
  type BriefingSchedule,
} from "../view/types";
import { coreBackend, type BriefingBackend } from "./backend";
import { demoBackend } from "./demo";
import { RunPicker } from "./RunPicker";
import { draftChanges, draftOf, ScheduleEditor, type EditorDraft } from "./ScheduleEditor";
import { cleanLabel, newScheduleId, parseTime, PRESETS, type Preset } from "./scheduleRules";

export interface BriefingsScreenProps {
  focusRequest: { scheduleId: string; nonce: number } | null;
  generated: { scheduleIds: string[]; nonce: number } | null;
  accounts?: Pick<Account, "id" | "provider" | "email" | "mode" | "enabled">[];
  aliases?: AccountAliases;
  modelSettings?: Pick<ModelSettings, "provider"> & Partial<ModelSettings>;
  demoMode?: boolean;
  onOpenLink?: (url: string) => void;
  [key: string]: unknown;
}

const CREATE_FAILED = "Couldn't create that briefing. Try again.";
const DELETED_ELSEWHERE = "This briefing was deleted elsewhere, so this change wasn't saved.";
const SAVE_FAILED = "Couldn't save that change. Try again.";
const DELETE_FAILED = "Couldn't delete this briefing. Try again.";
const DELETED_NOTICE = "That briefing was deleted. Pick another one above, or create a new one.";

const initialDrafts = () => Object.fromEntries(PRESETS.map((p) => [p.id, { name: p.name, time: p.time }]));
const sortedByTime = (list: BriefingSchedule[]) =>
  list
    .map((s, i) => ({ s, i }))
    .sort((a, b) => a.s.hour * 60 + a.s.minute - (b.s.hour * 60 + b.s.minute) || a.i - b.i)
    .map((x) => x.s);

function openLinkDefault(url: string) {
  openExternalUrl(url).catch((e) => logCommandFailure("Failed to open link:", e));
}

export function BriefingsScreen(props: BriefingsScreenProps) {
  const demoMode = props.demoMode === true;
  const backend: BriefingBackend = demoMode ? demoBackend : coreBackend;
  // The pipeline's per-message gate learns at once whether any schedule is still enabled.
  const gateRefresh = () => void briefingScheduleGate.refresh();
  const modelSettings = props.modelSettings ?? { provider: "" };

  const [schedules, setSchedules] = useState<BriefingSchedule[] | undefined>(undefined);
  const [loadError, setLoadError] = useState(false);
  const [reload, setReload] = useState(0);
  const [drafts, setDrafts] = useState<Record<string, { name: string; time: string }>>(initialDrafts);
  const [creating, setCreating] = useState<string | null>(null);
  const [createError, setCreateError] = useState<string | null>(null);
  const [addOpen, setAddOpen] = useState(false);
  // The control that opened or closed the add form goes with it: the focus
  // moves to the form's heading, or back to "+ Add", never to the page's body.
  const focusAfterAdd = useRef<"form" | "add" | null>(null);
  const setupRef = useRef<HTMLElement>(null);
  const addRef = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    const to = focusAfterAdd.current;
    focusAfterAdd.current = null;
    if (to === "form" && setupRef.current) refocus(null, setupRef.current);
    else if (to === "add") addRef.current?.focus();
  }, [addOpen]);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [latest, setLatest] = useState<Record<string, LatestState>>({});
  const [earliestMs, setEarliestMs] = useState<number | null>(null);
  const [editing, setEditing] = useState<{ id: string; draft: EditorDraft } | null>(null);
  const [saving, setSaving] = useState<string | null>(null);
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [confirmDelete, setConfirmDelete] = useState<string | null>(null);
  const [deleting, setDeleting] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [jump, setJump] = useState<{ checkpoint: BriefingCheckpoint; nonce: number } | null>(null);
  const [shownRun, setShownRun] = useState<{ viewKey: string; at: number | null } | null>(null);
  const consumedFocus = useRef<number | null>(null);
  const selectedRef = useRef(selectedId);
  selectedRef.current = selectedId;

  // The schedules, on opening and whenever demonstration mode changes.
  useEffect(() => {
    let disposed = false;
    setLoadError(false);
    setSchedules(undefined);
    setLatest({});
    setJump(null);
    setEditing(null);
    setEarliestMs(null);
    backend
      .listSchedules()
      .then((list) => {
        if (!disposed) setSchedules(list);
      })
      .catch((e) => {
        if (disposed) return;
        logCommandFailure("Failed to load briefing schedules:", e);
        setLoadError(true);
      });
    return () => {
      disposed = true;
    };
  }, [backend, reload]);

  const loadLatest = useCallback(
    (id: string, context: string) => {
      backend
        .latestCheckpoint(id)
        .then((checkpoint) => setLatest((l) => ({ ...l, [id]: { status: "loaded", checkpoint } })))
        .catch((e) => {
          logCommandFailure(context, e);
          setLatest((l) => ({ ...l, [id]: { status: "error" } }));
        });
    },
    [backend],
  );

  const idsKey = (schedules ?? []).map((s) => s.id).join("\n");
  useEffect(() => {
    if (idsKey === "") return;
    const ids = idsKey.split("\n");
    setLatest((l) => {
      const next = { ...l };
      for (const id of ids) next[id] ??= { status: "loading" };
      return next;
    });
    for (const id of ids) loadLatest(id, "Failed to load latest briefing checkpoint:");
  }, [idsKey, loadLatest]);

  const nonEmpty = (schedules?.length ?? 0) > 0;
  useEffect(() => {
    if (!nonEmpty || demoMode) return;
    let disposed = false;
    backend
      .earliestCheckpointMs()
      .then((ms) => {
        if (!disposed) setEarliestMs(ms);
      })
      .catch((e) => {
        logCommandFailure("Failed to load the earliest briefing checkpoint:", e);
        if (!disposed) setEarliestMs(null);
      });
    return () => {
      disposed = true;
    };
  }, [nonEmpty, demoMode, backend]);

  // Selection: a new focus request first, then the current one, then the default.
  const focus = props.focusRequest;
  useEffect(() => {
    if (!schedules || schedules.length === 0) {
      setSelectedId(null);
      return;
    }
    if (focus && consumedFocus.current !== focus.nonce) {
      consumedFocus.current = focus.nonce;
      if (schedules.some((s) => s.id === focus.scheduleId)) {
        if (selectedRef.current !== focus.scheduleId) {
          setEditing(null);
          setJump(null);
          setAddOpen(false);
        }
        setSelectedId(focus.scheduleId);
        return;
      }
    }
    setSelectedId((current) =>
      current && schedules.some((s) => s.id === current)
        ? current
        : (pickDefaultSchedule(schedules, Date.now())?.id ?? schedules[0].id),
    );
  }, [schedules, focus]);

  // The scheduler's generated signal.
  const generatedNonce = props.generated?.nonce;
  useEffect(() => {
    if (generatedNonce === undefined || !props.generated || !schedules) return;
    for (const id of props.generated.scheduleIds) {
      if (schedules.some((s) => s.id === id)) loadLatest(id, "Failed to refresh latest briefing checkpoint:");
    }
  }, [generatedNonce]);

  // Escape closes the editor while nothing else is under way.
  useEffect(() => {
    if (!editing || confirmDelete || saving) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      const id = editing.id;
      setEditing(null);
      setErrors(({ [id]: _, ...rest }) => rest);
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [editing, confirmDelete, saving]);

  const selected = schedules?.find((s) => s.id === selectedId) ?? null;

  const create = async (preset: Preset) => {
    const draft = drafts[preset.id];
    const label = cleanLabel(draft.name, preset.id === "custom");
    const time = parseTime(draft.time);
    if (label === "" || !time || creating) return;
    setCreating(preset.id);
    setCreateError(null);
    try {
      const stored = await backend.createSchedule({
        id: newScheduleId(),
        label,
        hour: time.hour,
        minute: time.minute,
        enabled: true,
        trayStatusEnabled: false,
        desktopNotificationsEnabled: false,
      });
      setSchedules((list) => [...(list ?? []), stored]);
      setDrafts((d) => ({ ...d, [preset.id]: { name: preset.name, time: preset.time } }));
      setAddOpen(false);
      setNotice(null);
      setSelectedId(stored.id);
      setJump(null);
      setEditing(null);
      gateRefresh();
    } catch (e) {
      logCommandFailure("Failed to create briefing schedule:", e);
      setCreateError(CREATE_FAILED);
    } finally {
      setCreating(null);
    }
  };

  const clearTray = (id: string) => {
    backend.clearTrayStatus(id).catch((e) => logCommandFailure("Failed to clear tray briefing status:", e));
  };

  const runUpdate = async (change: BriefingScheduleChange, after?: (updated: BriefingSchedule) => void) => {
    const id = change.id;
    setSaving(id);
    setErrors(({ [id]: _, ...rest }) => rest);
    try {
      const updated = await backend.updateSchedule(change);
      setSchedules((list) => (list ?? []).map((s) => (s.id === id ? updated : s)));
      after?.(updated);
      if (change.enabled !== undefined) gateRefresh();
    } catch (e) {
      logCommandFailure("Failed to update briefing schedule:", e);
      setErrors((errs) => ({ ...errs, [id]: /no schedule with id/i.test(errorText(e)) ? DELETED_ELSEWHERE : SAVE_FAILED }));
    } finally {
      setSaving(null);
    }
  };

  const toggleEditor = () => {
    if (!selected) return;
    if (editing?.id === selected.id) {
      setEditing(null);
      return;
    }
    setEditing({ id: selected.id, draft: draftOf(selected) });
    setErrors(({ [selected.id]: _, ...rest }) => rest);
  };

  const confirmDeletion = async () => {
    const id = confirmDelete;
    if (!id || deleting) return;
    setDeleting(true);
    try {
      const removed = await backend.deleteSchedule(id);
      const remaining = (schedules ?? []).filter((s) => s.id !== id);
      setSchedules(remaining);
      if (editing?.id === id) setEditing(null);
      if (selectedId === id) {
        setJump(null);
        setSelectedId(remaining[0]?.id ?? null);
        setNotice(remaining.length > 0 ? DELETED_NOTICE : null);
      }
      setErrors(({ [id]: _, ...rest }) => rest);
      setConfirmDelete(null);
      if (removed) {
        gateRefresh();
        clearTray(id);
      }
    } catch (e) {
      logCommandFailure("Failed to delete briefing schedule:", e);
      setConfirmDelete(null);
      setErrors((errs) => ({ ...errs, [id]: DELETE_FAILED }));
    } finally {
      setDeleting(false);
    }
  };

  const selectTab = (id: string) => {
    if (id === selectedId && !addOpen) return;
    setSelectedId(id);
    setAddOpen(false);
    setNotice(null);
    setEditing(null);
    setJump(null);
  };

  const chooseRun = (checkpoint: BriefingCheckpoint) => {
    if (checkpoint.scheduleId !== selectedId) {
      setEditing(null);
      setNotice(null);
    }
    setAddOpen(false);
    setSelectedId(checkpoint.scheduleId);
    setJump((j) => ({ checkpoint, nonce: (j?.nonce ?? 0) + 1 }));
  };

  // The picker names the run the view shows once it shows one (a briefing
  // generated before today's slot belongs to yesterday's occurrence).
  const viewKey = selected ? `${demoMode}:${selected.id}:${jump?.nonce ?? "today"}` : "";
  const onShownRun = useCallback(
    (at: number | null) => setShownRun((prev) => (prev?.viewKey === viewKey && prev.at === at ? prev : { viewKey, at })),
    [viewKey],
  );
  const currentRunLabel = (() => {
    if (!selected) return "No briefing yet";
    if (jump && jump.checkpoint.scheduleId === selected.id) return shortRunLabel(jump.checkpoint.generatedAt);
    if (shownRun?.viewKey === viewKey) return shownRun.at === null ? "No briefing yet" : shortRunLabel(shownRun.at);
    const l = latest[selected.id];
    if (l?.status === "loaded" && l.checkpoint && l.checkpoint.occurrenceKey === todayOccurrenceKey(selected, Date.now())) {
      return shortRunLabel(l.checkpoint.generatedAt);
    }
    return "No briefing yet";
  })();

  const list = schedules ?? [];
  const hasSchedules = list.length > 0;
  const setupShown = schedules !== undefined && (!hasSchedules || addOpen);
  const deletingSchedule = list.find((s) => s.id === confirmDelete);

  return (
    <section className="screen briefings-screen" aria-label="Briefings">
      <header className="briefings-screen__header no-print">
        <div>
          <h1 className="screen__title">Briefings</h1>
          <p className="muted">
            Tandrel works silently by default. A briefing is the exception: a summary, on your schedule, of what needs your
            attention and what you still owe someone.
          </p>
        </div>
        {hasSchedules && !demoMode && (
          <RunPicker schedules={list} currentLabel={currentRunLabel} earliestMs={earliestMs} backend={backend} onChoose={chooseRun} />
        )}
      </header>

      {schedules === undefined &&
        (loadError ? (
          <p className="briefing-error" role="alert">
            Couldn't load your briefings.{" "}
            <button type="button" className="button button--small" onClick={() => setReload((n) => n + 1)}>
              Try again
            </button>
          </p>
        ) : (
          <p className="muted">Loading briefings…</p>
        ))}

      {createError && (
        <p className="briefing-error" role="alert">
          {createError}
        </p>
      )}

      {hasSchedules && (
        <div className="briefing-tabs no-print" role="tablist" aria-label="Your briefings">
          {sortedByTime(list).map((s) => (
            <button
              key={s.id}
              type="button"
              role="tab"
              className={`briefing-tab${!addOpen && s.id === selectedId ? " briefing-tab--selected" : ""}${s.enabled ? "" : " briefing-tab--paused"}`}
              aria-selected={!addOpen && s.id === selectedId}
              aria-label={`${s.label} at ${scheduleTime(s)}`}
              onClick={() => selectTab(s.id)}
            >
              <span className="briefing-tab__time">{scheduleTime(s)}</span>
              <span className="briefing-tab__label">{s.label}</span>
            </button>
          ))}
          {!addOpen && !demoMode && (
            <button
              type="button"
              className="briefing-tab briefing-tab--add"
              aria-label="Add another briefing"
              ref={addRef}
              onClick={() => {
                focusAfterAdd.current = "form";
                setAddOpen(true);
                setEditing(null);
              }}
            >
              + Add
            </button>
          )}
        </div>
      )}

      {notice && (
        <p className="briefing-notice" role="status">
          {notice}
        </p>
      )}

      {setupShown && (
        <section ref={setupRef} className="briefing-setup" aria-label={hasSchedules ? "Add a briefing" : "You don't have any briefings yet"}>
          <div className="briefing-setup__head">
            <div>
              <h2 className="card__title">{hasSchedules ? "Add a briefing" : "You don't have any briefings yet"}</h2>
              <p className="muted">
                {hasSchedules
                  ? "Pick another starting point below, or set your own time."
                  : "Pick a starting point below, or set your own time. Nothing runs until you create it."}
              </p>
            </div>
            {hasSchedules && (
              <button
                type="button"
                className="button button--secondary"
                onClick={() => {
                  focusAfterAdd.current = "add";
                  setAddOpen(false);
                }}
              >
                Cancel
              </button>
            )}
          </div>
          <div className="briefing-presets">
            {PRESETS.map((preset) => {
              const draft = drafts[preset.id];
              const valid = cleanLabel(draft.name, preset.id === "custom") !== "" && parseTime(draft.time) !== null;
              const presetName = preset.id === "custom" ? "Custom" : preset.name;
              return (
                <div className="card briefing-preset" key={preset.id} data-preset={preset.id}>
                  <label className="field">
                    <span className="field-title">Name</span>
                    <input
                      className="input"
                      value={draft.name}
                      placeholder={preset.placeholder}
                      onChange={(e) => setDrafts((d) => ({ ...d, [preset.id]: { ...d[preset.id], name: e.target.value } }))}
                    />
                  </label>
                  <p className="muted">{preset.description}</p>
                  <label className="field">
                    <span className="field-title">At</span>
                    <input
                      className="input"
                      type="time"
                      value={draft.time}
                      onChange={(e) => setDrafts((d) => ({ ...d, [preset.id]: { ...d[preset.id], time: e.target.value } }))}
                    />
                  </label>
                  <button
                    type="button"
                    className={`button ${preset.buttonClass}`}
                    aria-label={`Create ${presetName} briefing`}
                    disabled={!valid || creating !== null}
                    onClick={() => void create(preset)}
                  >
                    Create briefing
                  </button>
                </div>
              );
            })}
          </div>
          <p className="muted briefing-setup__note">
            Briefings are generated on your machine from mail Tandrel has already processed. Your times are local, so 7:30
            means 7:30 wherever you are, and a briefing generates on its own at that time as long as Tandrel is running. You
            can also generate one yourself any time by selecting its card and pressing Generate now.
          </p>
        </section>
      )}

      {selected && !addOpen && (
        <BriefingView
          key={viewKey}
          schedule={selected}
          modelSettings={modelSettings}
          latest={latest[selected.id]}
          jump={jump && jump.checkpoint.scheduleId === selected.id ? jump.checkpoint : null}
          editorOpen={!demoMode && editing?.id === selected.id}
          editor={
            editing?.id === selected.id ? (
              <ScheduleEditor
                schedule={selected}
                draft={editing.draft}
                saving={saving === selected.id}
                error={errors[selected.id] ?? null}
                onDraft={(draft) => setEditing({ id: selected.id, draft })}
                onSave={() => {
                  const changes = draftChanges(selected, editing.draft);
                  if (changes) void runUpdate({ id: selected.id, ...changes }, () => setEditing(null));
                }}
                onCancel={() => setEditing(null)}
                onTogglePause={() =>
                  void runUpdate({ id: selected.id, enabled: !selected.enabled }, (u) => {
                    if (!u.enabled && selected.trayStatusEnabled) clearTray(u.id);
                  })
                }
                onTrayChange={(on) =>
                  void runUpdate({ id: selected.id, trayStatusEnabled: on }, (u) => {
                    if (!on) clearTray(u.id);
                  })
                }
                onDelete={() => setConfirmDelete(selected.id)}
              />
            ) : null
          }
          onToggleEditor={toggleEditor}
          aliases={props.aliases ?? {}}
          accounts={props.accounts ?? []}
          demoMode={demoMode}
          backend={backend}
          onGenerated={() => loadLatest(selected.id, "Failed to refresh latest briefing checkpoint:")}
          onViewStaleCheckpoint={(checkpoint) => setJump((j) => ({ checkpoint, nonce: (j?.nonce ?? 0) + 1 }))}
          onClearJump={() => setJump(null)}
          onOpenLink={props.onOpenLink ?? openLinkDefault}
          onShownRun={onShownRun}
        />
      )}

      {list
        .filter((s) => s.id !== selectedId && errors[s.id])
        .map((s) => (
          <p key={s.id} className="briefing-error" role="alert">
            {s.label}: {errors[s.id]}
          </p>
        ))}

      <ConfirmDialog
        open={confirmDelete !== null}
        title={deletingSchedule ? `Delete "${deletingSchedule.label}"?` : "Delete briefing?"}
        description="This can't be undone. Your other briefings are unaffected."
        confirmLabel={deleting ? "Deleting…" : "Delete"}
        cancelLabel="Cancel"
        onConfirm={() => void confirmDeletion()}
        onCancel={() => {
          if (!deleting) setConfirmDelete(null);
        }}
      />
    </section>
  );
}
