import { useId } from "react";
import { pictures } from "../shared/pictures";
import type { TabDef, TabId } from "./tabs";
import { helpTab } from "./tabs";

export type Badge = { kind: "text"; text: string } | { kind: "new" } | { kind: "warning"; label: string } | { kind: "spinner"; label: string } | { kind: "lightning"; label: string };

export interface SidebarProps {
  tabs: TabDef[];
  active: TabId;
  badges: Partial<Record<TabId, Badge | null>>;
  onSelect: (tab: TabId) => void;
  pillText: string;
  busy: boolean;
  // Nothing runs because the model cannot be used.
  stalled?: boolean;
  onPillShiftClick: () => void;
  fullyPrivate: boolean;
  demoMode: boolean;
  onDemoModeChange: (on: boolean) => void;
}

function BadgeView({ badge }: { badge: Badge }) {
  switch (badge.kind) {
    case "text":
      return <span className="tab-badge" title={badge.text}>{badge.text}</span>;
    case "new":
      return <span className="tab-badge tab-badge--new" role="img" aria-label="New feature">NEW!</span>;
    case "warning":
      return <span className="tab-badge tab-badge--warning" role="img" aria-label={badge.label}>⚠</span>;
    case "spinner":
      return <span className="spinner" role="img" aria-label={badge.label} />;
    case "lightning":
      return <span className="tab-badge tab-badge--lightning" role="img" aria-label={badge.label}>⚡</span>;
  }
}

export function Sidebar(props: SidebarProps) {
  const { tabs, active, badges, onSelect } = props;
  const demoId = useId();
  return (
    <nav className="app-sidebar" aria-label="Main">
      <img className="app-sidebar__logo" src={pictures.logo} alt="Tandrel" />
      <ul className="tab-list">
        {tabs.map((tab) => {
          const badge = badges[tab.id];
          return (
            <li key={tab.id}>
              <button
                type="button"
                className={`tab-button${active === tab.id ? " tab-button--active" : ""}`}
                aria-current={active === tab.id ? "page" : undefined}
                onClick={() => onSelect(tab.id)}
              >
                <span className="tab-button__label">{tab.label}</span>
                {badge && <BadgeView badge={badge} />}
              </button>
            </li>
          );
        })}
      </ul>
      <div className="app-sidebar__status">
        <button
          type="button"
          className="status-pill"
          aria-live="polite"
          onClick={(e) => {
            if (e.shiftKey) props.onPillShiftClick();
          }}
        >
          <span className={`status-pill__dot${props.busy ? " status-pill__dot--busy" : props.stalled ? " status-pill__dot--stalled" : ""}`} aria-hidden="true" />
          {props.pillText}
        </button>
        {props.fullyPrivate && (
          <button type="button" className="private-badge" onClick={() => onSelect("model")}>
            <span aria-hidden="true">🔒</span> Fully Private
          </button>
        )}
        <label className="demo-switch" htmlFor={demoId}>
          <input
            id={demoId}
            type="checkbox"
            checked={props.demoMode}
            onChange={(e) => props.onDemoModeChange(e.target.checked)}
          />
          Demo mode
        </label>
      </div>
      <button
        type="button"
        className={`tab-button help-button${active === "help" ? " tab-button--active" : ""}`}
        aria-current={active === "help" ? "page" : undefined}
        onClick={() => onSelect("help")}
      >
        <span className="help-button__mark" aria-hidden="true">
          ?
        </span>
        {helpTab.label}
      </button>
    </nav>
  );
}
