// "Showing": the button naming the run on screen and its calendar of past
// runs, a month at a time, with the runs of a chosen day.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { dayKey, MONTHS, timeOf } from "../view/format";
import type { BriefingCheckpoint, BriefingSchedule } from "../view/types";
import type { BriefingBackend } from "./backend";

export interface RunPickerProps {
  schedules: BriefingSchedule[];
  currentLabel: string;
  earliestMs: number | null;
  backend: BriefingBackend;
  onChoose: (checkpoint: BriefingCheckpoint) => void;
  now?: () => number;
}

type DayRuns =
  | { status: "loading" }
  | { status: "error" }
  | { status: "loaded"; runs: BriefingCheckpoint[] };

const tzOffsetMinutes = () => -new Date().getTimezoneOffset();
const monthIndex = (d: Date) => d.getFullYear() * 12 + d.getMonth();
const firstOf = (index: number) => new Date(Math.floor(index / 12), index % 12, 1);

export function RunPicker({ schedules, currentLabel, earliestMs, backend, onChoose, now = Date.now }: RunPickerProps) {
  const [open, setOpen] = useState(false);
  const [month, setMonth] = useState(() => monthIndex(new Date(now())));
  const [runDays, setRunDays] = useState<Set<string>>(new Set());
  const [runDaysError, setRunDaysError] = useState(false);
  const [focusKey, setFocusKey] = useState("");
  const [chosenDay, setChosenDay] = useState<string | null>(null);
  const [dayRuns, setDayRuns] = useState<DayRuns | null>(null);
  const buttonRef = useRef<HTMLButtonElement>(null);
  const popRef = useRef<HTMLDivElement>(null);
  const gridRef = useRef<HTMLDivElement>(null);
  const daysRequest = useRef(0);
  const runsRequest = useRef(0);
  const moveFocus = useRef(false);

  const today = new Date(now());
  const todayKey = dayKey(today);
  const currentMonth = monthIndex(today);
  const earliestMonth = earliestMs === null ? null : monthIndex(new Date(earliestMs));
  const canNext = month < currentMonth;
  const canPrevious = earliestMonth === null || month > earliestMonth;

  const close = (returnFocus: boolean) => {
    setOpen(false);
    if (returnFocus) buttonRef.current?.focus();
  };

  const openPicker = () => {
    const m = monthIndex(new Date(now()));
    setMonth(m);
    setFocusKey(dayKey(new Date(now())));
    setChosenDay(null);
    setDayRuns(null);
    setOpen(true);
  };

  // The days with runs of the shown month; a later month's answer wins.
  useEffect(() => {
    if (!open) return;
    const token = ++daysRequest.current;
    const start = firstOf(month);
    const end = firstOf(month + 1);
    setRunDays(new Set());
    setRunDaysError(false);
    backend
      .runDays(start.getTime(), end.getTime(), tzOffsetMinutes())
      .then((days) => {
        if (token === daysRequest.current) setRunDays(new Set(days));
      })
      .catch((e) => {
        if (token !== daysRequest.current) return;
        console.error("Failed to load briefing run days:", e);
        setRunDaysError(true);
      });
  }, [open, month, backend]);

  // Click outside closes; Escape closes and goes no further.
  useEffect(() => {
    if (!open) return;
    const onPointer = (e: MouseEvent) => {
      const target = e.target as Node;
      if (!popRef.current?.contains(target) && !buttonRef.current?.contains(target)) setOpen(false);
    };
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopImmediatePropagation();
      close(true);
    };
    document.addEventListener("mousedown", onPointer);
    window.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("mousedown", onPointer);
      window.removeEventListener("keydown", onKey, true);
    };
  }, [open]);

  useEffect(() => {
    if (!moveFocus.current) return;
    moveFocus.current = false;
    gridRef.current?.querySelector<HTMLButtonElement>(`[data-day="${focusKey}"]`)?.focus();
  }, [focusKey]);

  const changeMonth = (step: number) => {
    const next = month + step;
    setMonth(next);
    setFocusKey(dayKey(firstOf(next)));
    setChosenDay(null);
    setDayRuns(null);
  };

  const chooseDay = (key: string) => {
    setChosenDay(key);
    setFocusKey(key);
    setDayRuns({ status: "loading" });
    const token = ++runsRequest.current;
    backend
      .checkpointsOnDay(key, tzOffsetMinutes())
      .then((runs) => {
        if (token !== runsRequest.current) return;
        setDayRuns({ status: "loaded", runs: [...runs].sort((a, b) => b.generatedAt - a.generatedAt) });
      })
      .catch((e) => {
        if (token !== runsRequest.current) return;
        console.error("Failed to load that day's briefings:", e);
        setDayRuns({ status: "error" });
      });
  };

  // Whole weeks from the Sunday on or before the 1st.
  const first = firstOf(month);
  const gridStart = new Date(first.getFullYear(), first.getMonth(), 1 - first.getDay());
  const last = new Date(first.getFullYear(), first.getMonth() + 1, 0);
  const cells: Date[] = [];
  for (let d = new Date(gridStart); cells.length % 7 !== 0 || d <= last; d = new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1)) {
    cells.push(d);
  }
  const inMonth = (d: Date) => d.getMonth() === first.getMonth() && d.getFullYear() === first.getFullYear();
  const monthKeys = cells.filter(inMonth).map(dayKey);
  const target = monthKeys.includes(focusKey) ? focusKey : monthKeys.includes(todayKey) ? todayKey : monthKeys[0];

  const onGridKey = (e: KeyboardEvent) => {
    const index = monthKeys.indexOf(target);
    const cellIndex = cells.findIndex((c) => dayKey(c) === target);
    let next: number | null = null;
    switch (e.key) {
      case "ArrowLeft":
        next = index - 1;
        break;
      case "ArrowRight":
        next = index + 1;
        break;
      case "ArrowUp":
        next = index - 7;
        break;
      case "ArrowDown":
        next = index + 7;
        break;
      case "Home":
        next = index - (cellIndex % 7);
        break;
      case "End":
        next = index + (6 - (cellIndex % 7));
        break;
      case "PageUp":
        e.preventDefault();
        if (canPrevious) {
          moveFocus.current = true;
          changeMonth(-1);
        }
        return;
      case "PageDown":
        e.preventDefault();
        if (canNext) {
          moveFocus.current = true;
          changeMonth(1);
        }
        return;
      case "Enter":
      case " ":
        e.preventDefault();
        if (runDays.has(target) && target <= todayKey) chooseDay(target);
        return;
      default:
        return;
    }
    e.preventDefault();
    const clamped = Math.max(0, Math.min(monthKeys.length - 1, next));
    moveFocus.current = true;
    setFocusKey(monthKeys[clamped]);
  };

  const labelOf = (c: BriefingCheckpoint) => schedules.find((s) => s.id === c.scheduleId)?.label ?? "Deleted briefing";

  return (
    <div className="run-picker">
      <div className="run-picker__caption muted">Showing</div>
      <button
        ref={buttonRef}
        type="button"
        className="button button--secondary run-picker__button"
        aria-label={`Choose a briefing run. Currently showing ${currentLabel}`}
        aria-haspopup="dialog"
        aria-expanded={open}
        onClick={() => (open ? close(false) : openPicker())}
      >
        <svg className="run-picker__icon" viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">
          <rect x="1.5" y="2.5" width="13" height="12" rx="2" fill="none" stroke="currentColor" />
          <path d="M1.5 6.5h13M5 1v3M11 1v3" stroke="currentColor" />
        </svg>{" "}
        {currentLabel} <span aria-hidden="true">▾</span>
      </button>
      {open && (
        <div ref={popRef} className="run-picker__pop" role="dialog" aria-label="Browse past briefings">
          <div className="run-picker__month">
            <button type="button" className="button button--ghost" aria-label="Previous month" disabled={!canPrevious} onClick={() => changeMonth(-1)}>
              ‹
            </button>
            <div className="run-picker__month-name">
              {MONTHS[first.getMonth()]} {first.getFullYear()}
            </div>
            <button type="button" className="button button--ghost" aria-label="Next month" disabled={!canNext} onClick={() => changeMonth(1)}>
              ›
            </button>
          </div>
          {runDaysError && (
            <p className="briefing-error" role="alert">
              Couldn't load which days have briefings.
            </p>
          )}
          <div className="run-picker__grid" role="grid" ref={gridRef} onKeyDown={onGridKey}>
            <div role="row" className="run-picker__row">
              {["S", "M", "T", "W", "T", "F", "S"].map((h, i) => (
                <div role="columnheader" key={i} className="run-picker__head">
                  {h}
                </div>
              ))}
            </div>
            {Array.from({ length: cells.length / 7 }, (_, w) => (
              <div role="row" className="run-picker__row" key={w}>
                {cells.slice(w * 7, w * 7 + 7).map((d) => {
                  const key = dayKey(d);
                  const own = inMonth(d);
                  const hasRun = own && runDays.has(key) && key <= todayKey;
                  const classes = [
                    "run-picker__day",
                    own ? "" : "run-picker__day--outside",
                    hasRun ? "run-picker__day--run" : "run-picker__day--none",
                    key === todayKey ? "run-picker__day--today" : "",
                    key === chosenDay ? "run-picker__day--chosen" : "",
                  ].join(" ");
                  return (
                    <div role="gridcell" key={key} aria-selected={key === chosenDay}>
                      <button
                        type="button"
                        className={classes}
                        data-day={key}
                        aria-label={hasRun ? `Briefing on ${key}` : `No briefing ${key}`}
                        aria-current={key === todayKey ? "date" : undefined}
                        aria-hidden={own ? undefined : true}
                        disabled={!hasRun}
                        tabIndex={own && key === target ? 0 : -1}
                        onClick={() => chooseDay(key)}
                      >
                        {d.getDate()}
                      </button>
                    </div>
                  );
                })}
              </div>
            ))}
          </div>
          {chosenDay && dayRuns && (
            <div className="run-picker__runs">
              <h3 className="run-picker__day-title">{chosenDay}</h3>
              {dayRuns.status === "loading" && <p className="muted">Loading…</p>}
              {dayRuns.status === "error" && (
                <p role="alert">
                  Couldn't load that day's briefings.{" "}
                  <button type="button" className="button button--small" onClick={() => chooseDay(chosenDay)}>
                    Try again
                  </button>
                </p>
              )}
              {dayRuns.status === "loaded" &&
                (dayRuns.runs.length === 0 ? (
                  <p className="muted">No briefings on this day.</p>
                ) : (
                  <ul className="run-picker__run-list">
                    {dayRuns.runs.map((c) => (
                      <li key={c.id}>
                        <button
                          type="button"
                          className="link-button"
                          onClick={() => {
                            close(true);
                            onChoose(c);
                          }}
                        >
                          {labelOf(c)} · {new Date(c.generatedAt).toLocaleDateString()} {timeOf(c.generatedAt)}
                        </button>
                      </li>
                    ))}
                  </ul>
                ))}
            </div>
          )}
        </div>
      )}
    </div>
  );
}
