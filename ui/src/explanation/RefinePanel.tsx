// The panel that corrects one rule from an explained message: pick the rule
// that should have matched, tune a catalogue rule in place, or have the model
// suggest new wording for it and apply that wording.
import { useEffect, useMemo, useRef, useState } from "react";
import type { CatalogRule, CustomRule } from "../triage/rules/rules";
import { fallbackTitle } from "../triage/customRules/modelPasses";
import { BuiltinRuleEditor, type BuiltinRulePatch } from "./BuiltinRuleEditor";
import { RulePicker, type RulePickerItem } from "./RulePicker";
import type { RuleKind } from "./refinements";

export interface RefineTarget {
  id: string;
  label: string;
  kind: RuleKind;
  description: string;
  action: string;
  folder?: string;
  markAsRead?: boolean;
  // Set for a catalogue rule that exists in the rule list.
  catalogue?: CatalogRule;
}

export interface RefineSuggestionRequest {
  ruleId: string;
  label: string;
  description: string;
  action: string;
  folder?: string;
  isCustomRule: boolean;
  mode: "match" | "exclude";
}

export interface RefinePanelProps {
  rules: readonly CatalogRule[];
  customRules: readonly CustomRule[];
  matched: RefineTarget | null;
  // The rule the panel opened on; none opens the picker.
  initialRuleId?: string | null;
  initialWording?: string;
  mode: "match" | "exclude";
  // Ask for wording by itself when nothing is shown yet.
  autoSuggest: boolean;
  editableWording?: boolean;
  supportsLabel: boolean;
  onUpdateCatalogRule?: (id: string, patch: BuiltinRulePatch) => void;
  requestSuggestion: (request: RefineSuggestionRequest) => Promise<{ suggestedDescription: string; reasoning?: string }>;
  onApplyWording: (target: RefineTarget, wording: string) => Promise<void>;
}

// A failed copy is of no consequence.
function copyText(text: string) {
  try {
    void navigator.clipboard?.writeText(text)?.catch(() => undefined);
  } catch {
    /* no clipboard */
  }
}

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function customRuleLabel(rule: Pick<CustomRule, "title" | "description">): string {
  return rule.title || fallbackTitle(rule.description);
}

export function targetOf(id: string, rules: readonly CatalogRule[], customRules: readonly CustomRule[]): RefineTarget | null {
  const catalogue = rules.find((r) => r.id === id);
  if (catalogue)
    return {
      id,
      label: catalogue.label,
      kind: "builtin",
      description: catalogue.label,
      action: String(catalogue.action),
      folder: catalogue.folder,
      markAsRead: catalogue.markAsRead,
      catalogue,
    };
  const custom = customRules.find((r) => r.id === id);
  if (custom)
    return {
      id,
      label: customRuleLabel(custom),
      kind: "custom",
      description: custom.description,
      action: String(custom.action),
      folder: custom.folder,
      markAsRead: custom.markAsRead,
    };
  return null;
}

export function pickerItems(rules: readonly CatalogRule[], customRules: readonly CustomRule[]): RulePickerItem[] {
  return [
    ...customRules
      .filter((r) => r.enabled)
      .map((r) => ({ id: r.id, label: customRuleLabel(r), description: r.description, sourceLabel: "Custom" })),
    ...rules
      .filter((r) => r.enabled)
      .map((r) => ({ id: r.id, label: r.label, description: String(r.action).replace(/_/g, " "), sourceLabel: "Built-in" })),
  ];
}

interface Suggestion {
  wording: string;
  reasoning: string;
  error: string;
  running: boolean;
}

const noSuggestion = (wording = ""): Suggestion => ({ wording, reasoning: "", error: "", running: false });

export function RefinePanel(p: RefinePanelProps) {
  const [selectedId, setSelectedId] = useState<string | null>(p.initialRuleId ?? null);
  const [pickMode] = useState(!p.initialRuleId);
  const [suggestion, setSuggestion] = useState<Suggestion>(() => noSuggestion(p.initialWording ?? ""));
  const [saving, setSaving] = useState(false);
  const [applyError, setApplyError] = useState("");
  const requestSeq = useRef(0);

  // Outside pick mode the matched rule stands selected.
  const effectiveId = selectedId ?? (!pickMode && p.matched ? p.matched.id : null);
  const target = useMemo(() => {
    if (!effectiveId) return null;
    return targetOf(effectiveId, p.rules, p.customRules) ?? (p.matched && p.matched.id === effectiveId ? p.matched : null);
  }, [effectiveId, p.rules, p.customRules, p.matched]);
  const editsCatalogue = !!target?.catalogue && !!p.onUpdateCatalogRule;

  const request = async () => {
    if (!target) return;
    const seq = ++requestSeq.current;
    setSuggestion((s) => ({ ...s, running: true, error: "" }));
    try {
      const answer = await p.requestSuggestion({
        ruleId: target.id,
        label: target.label,
        description: target.description,
        action: target.action,
        folder: target.folder,
        isCustomRule: target.kind === "custom",
        mode: p.mode,
      });
      if (seq !== requestSeq.current) return;
      setSuggestion({ wording: answer.suggestedDescription, reasoning: answer.reasoning ?? "", error: "", running: false });
    } catch (e) {
      if (seq !== requestSeq.current) return;
      setSuggestion((s) => ({ ...s, running: false, error: errorText(e) }));
    }
  };

  // A failed request is not repeated by itself.
  const { wording, running, error } = suggestion;
  useEffect(() => {
    if (p.autoSuggest && target && !editsCatalogue && !wording && !running && !error) void request();
  }, [p.autoSuggest, target?.id, editsCatalogue, wording, running, error]);

  const select = (id: string | null) => {
    requestSeq.current += 1;
    setSelectedId(id);
    setSuggestion(noSuggestion());
    setApplyError("");
  };

  const apply = async () => {
    const text = wording.trim();
    if (!target || !text || saving) return;
    setSaving(true);
    setApplyError("");
    try {
      await p.onApplyWording(target, text);
    } catch (e) {
      setApplyError(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="refine-panel">
      <h4>Refine this result</h4>
      {target ? (
        <>
          <div className="refine-panel__rule">
            <span className="muted">{p.matched && target.id === p.matched.id ? "Matched rule" : "Selected rule"}</span>{" "}
            <strong>{target.label}</strong>
            {pickMode && (
              <button type="button" className="link-button" onClick={() => select(null)}>
                Clear
              </button>
            )}
          </div>
          {editsCatalogue ? (
            <BuiltinRuleEditor rule={target.catalogue!} supportsLabel={p.supportsLabel} onUpdate={(patch) => p.onUpdateCatalogRule!(target.id, patch)} />
          ) : (
            <>
              <button type="button" className="button button--small" disabled={running} onClick={() => void request()}>
                {running ? "Thinking…" : p.matched ? "Suggest wording to avoid this match" : "Suggest better wording"}
              </button>
              {error && <p className="error-text">{error}</p>}
              {wording !== "" && (
                <div className="refine-panel__suggestion">
                  <h5>Suggested wording</h5>
                  {p.editableWording ? (
                    <>
                      <textarea
                        aria-label="Suggested wording"
                        rows={3}
                        className="rule-card__description"
                        value={wording}
                        onChange={(e) => setSuggestion((s) => ({ ...s, wording: e.target.value }))}
                      />
                      <p className="muted">Edit before applying.</p>
                    </>
                  ) : (
                    <p className="private">{wording}</p>
                  )}
                  {suggestion.reasoning && <p className="activity-detail__italic">{suggestion.reasoning}</p>}
                  <div className="explanation__buttons">
                    <button type="button" className="button button--small button--primary" disabled={saving || wording.trim() === ""} onClick={() => void apply()}>
                      {saving ? "Saving…" : target.kind === "custom" ? "Update rule" : "Create custom rule"}
                    </button>
                    <button
                      type="button"
                      className="button button--small"
                      onClick={() => copyText(wording)}
                    >
                      Copy
                    </button>
                  </div>
                </div>
              )}
              {applyError && <p className="error-text">{applyError}</p>}
            </>
          )}
        </>
      ) : (
        <>
          <p>Select the rule that should have matched</p>
          <RulePicker
            items={pickerItems(p.rules, p.customRules)}
            selectedId={selectedId}
            onSelect={(id) => select(id)}
            searchPlaceholder="Filter rules..."
            emptyText="No active rules available."
            noResultsText="No active rules match your filter."
          />
        </>
      )}
    </div>
  );
}
