// The Dropzone's explanation dialog: why the dropped message would be
// handled as shown, the corrections on offer (saved at once), a custom rule
// made from the message, and why a chosen rule did not match.
import { useRef, useState } from "react";
import {
  CreateRuleForm,
  ExplanationDialog,
  RulePicker,
  buildRefinementOptions,
  refinementButtons,
  suggestRuleDescription,
  type CreateRuleDraft,
  type EvaluationTrace,
  type RefinementContext,
  type RefinementHandlers,
  type RuleKind,
} from "../explanation";
import { generateRuleTitle, explainRuleMismatch } from "../triage/customRules/modelPasses";
import { classifierBodyText } from "../triage/parsing";
import { checkRuleConstraints, setOverride, type CustomRule } from "../triage/rules/rules";
import { labelsSupported } from "../triage/rulesScreen/rulesScreenLogic";
import type { ModelSettings } from "../triage/settings/settings";
import { senderIdentity } from "../triage/signals/addresses";
import {
  catalogMismatchText,
  chipOf,
  dialogCategoryLabel,
  dialogReasoning,
  matchedRuleKindOf,
  outcomePathOf,
  rulePickerItems,
  type DropzoneResult,
} from "./analysis";
import type { DropzoneScreenProps } from "./DropzoneScreen";

export interface ExplanationServices {
  explainMismatch: typeof explainRuleMismatch;
  ruleTitle: (settings: ModelSettings, description: string) => Promise<string>;
}

const defaultServices: ExplanationServices = {
  explainMismatch: explainRuleMismatch,
  ruleTitle: (settings, description) => generateRuleTitle(settings, description),
};

const EXPLAIN_FAILED = "Explanation failed. Check your model settings.";

interface PickerState {
  open: boolean;
  selectedId: string | null;
  running: boolean;
  explanation: string | null;
  error: string | null;
}

const closedPicker: PickerState = { open: false, selectedId: null, running: false, explanation: null, error: null };

export interface DropzoneExplanationProps extends DropzoneScreenProps {
  result: DropzoneResult;
  onClose: () => void;
  onRuleSaved: () => void;
}

const ownRules = (rules: readonly CustomRule[]) => rules.filter((r) => !r.sourcePackId);

// The corrections the Dropzone offers, each saved at once through the frame.
export function dropzoneHandlers(
  p: DropzoneScreenProps,
  ui: { openForm: () => void; openPicker: () => void },
): RefinementHandlers {
  const saveSettings = p.onSaveSettings;
  const navigate = p.onNavigateToModel;
  const handlers: RefinementHandlers = {
    addToAllowlist: (v) => p.addToAllowlist(v),
    addToBlockedSenders: (v) => p.addToBlocklist(v),
    addToUnsubscribeProtection: (k) => p.addToProtection(k),
    removeFromAllowlist: (v) => p.removeFromAllowlist(v),
    removeFromBlockedSenders: (v) => p.removeFromBlocklist(v),
    removeFromUnsubscribeProtection: (k) => p.removeFromProtection(k),
    moveBlockedToAllowlist: (v) => {
      p.removeFromBlocklist(v);
      p.addToAllowlist(v);
    },
    moveAllowlistToBlocked: (v) => {
      p.removeFromAllowlist(v);
      p.addToBlocklist(v);
    },
    disableThisRule: (ruleId: string, kind: RuleKind) => {
      if (kind === "custom") p.onSaveCustomRules(ownRules(p.customRules).map((r) => (r.id === ruleId ? { ...r, enabled: false } : r)));
      // A catalogue rule's change is the user's override, as the Rules screen stores it.
      else p.onSaveRuleOverrides(setOverride(p.ruleOverrides, ruleId, { enabled: false }));
    },
    deleteThisRule: (ruleId) => p.onSaveCustomRules(ownRules(p.customRules).filter((r) => r.id !== ruleId)),
    createCustomRule: ui.openForm,
    overrideWithCustomRule: ui.openForm,
    selectAnotherRuleToRefine: ui.openPicker,
  };
  if (saveSettings) {
    handlers.disableSpamhaus = () => saveSettings({ ...p.settings, spamhausEnabled: false });
    handlers.disableMarkAsReadNoMatterWhat = () => saveSettings({ ...p.settings, markAsReadNoMatterWhat: false });
    handlers.disableAutoUnsubscribeGlobal = () => saveSettings({ ...p.settings, autoUnsubscribeByDefault: false });
    handlers.changePostUnsubscribeAction = () => saveSettings({ ...p.settings, postUnsubscribeAction: null });
  }
  if (navigate) handlers.configureModel = () => navigate();
  return handlers;
}

export function refinementContextOf(r: DropzoneResult, p: DropzoneScreenProps): RefinementContext {
  const sender = senderIdentity(r.from);
  return {
    context: "pre-action",
    outcomePath: outcomePathOf(r, p),
    matchedRuleId: r.matchedRuleId,
    matchedRuleKind: r.matchedRuleId ? matchedRuleKindOf(r.matchedRuleId, p.customRules) : null,
    plannedActions: [],
    signals: {
      senderEmail: sender.email,
      senderDomain: sender.domain,
      senderRaw: r.from,
      listId: r.listId ?? null,
      subscriptionGroupKey: null,
      hasUnsubscribeLinks: r.unsubscribeLinks.length > 0,
      subscriptionProtected: false,
    },
    state: {
      allowlist: p.allowlist,
      blockedSenders: p.blockedSenders,
      unsubscribeProtection: p.unsubscribeProtection,
      rules: p.rules,
      customRules: p.customRules,
      settings: p.settings,
    },
  };
}

export function DropzoneExplanation(props: DropzoneExplanationProps) {
  const { result, onClose, onRuleSaved } = props;
  const services = { ...defaultServices, ...props.services };
  const [picker, setPicker] = useState<PickerState>(closedPicker);
  // The custom-rule form's starting description while it is open.
  const [form, setForm] = useState<string | null>(null);
  const latest = useRef(props);
  latest.current = props;

  const openForm = () => {
    setPicker(closedPicker);
    setForm(
      suggestRuleDescription({
        from: result.email.from,
        subject: result.email.subject,
        category: result.classification?.category ?? null,
        action: "archive",
      }),
    );
  };
  const openPicker = () => setPicker((s) => ({ ...s, open: true }));

  const saveRule = async (draft: CreateRuleDraft) => {
    let title: string | undefined;
    try {
      title = await services.ruleTitle(latest.current.modelConfig, draft.description);
    } catch {
      title = undefined;
    }
    const rule: CustomRule = {
      id: `custom_${Date.now()}`,
      ...(title ? { title } : {}),
      description: draft.description,
      action: draft.action,
      ...(draft.folder !== undefined ? { folder: draft.folder } : {}),
      enabled: true,
      ...(draft.markAsRead !== undefined ? { markAsRead: draft.markAsRead } : {}),
    };
    latest.current.onSaveCustomRules([...ownRules(latest.current.customRules), rule]);
    setForm(null);
    onRuleSaved();
  };

  const explainMiss = async () => {
    const id = picker.selectedId;
    if (!id || picker.running) return;
    const p = latest.current;
    const end = p.beginSidebarActivity("analyzing_email");
    setPicker((s) => ({ ...s, running: true, error: null }));
    try {
      const catalogue = p.rules.find((r) => r.id === id);
      let explanation: string;
      if (catalogue) explanation = catalogMismatchText(catalogue, result);
      else {
        const rule = p.customRules.find((r) => r.id === id);
        if (!rule) throw new Error("That rule no longer exists.");
        const { email, classification } = result;
        const body = classifierBodyText(email.body, email.contentHeaders ?? "").body;
        const check = checkRuleConstraints(rule, {
          from: email.from,
          subject: email.subject,
          to: email.to,
          cc: email.cc,
          body,
          listId: email.listId,
          unsubscribeLinks: email.unsubscribeLinks,
          inReplyTo: email.inReplyTo,
        });
        const answer = await services.explainMismatch(p.modelConfig, {
          ruleId: rule.id,
          label: rule.title || rule.description.slice(0, 50),
          description: rule.description,
          action: String(rule.action),
          folder: rule.folder ?? null,
          isCustomRule: true,
          enabled: rule.enabled,
          from: email.from,
          subject: email.subject,
          to: email.to,
          body,
          classificationCategory: classification?.category ?? null,
          classificationConfidence: classification?.confidence ?? null,
          classificationReasoning: classification?.reasoning ?? null,
          allowlisted: result.outcome === "allowlisted",
          failedConstraint: check.ok ? null : check.failed,
        });
        explanation = answer.reasoning;
      }
      setPicker((s) => (s.selectedId === id ? { ...s, running: false, explanation } : { ...s, running: false }));
    } catch (e) {
      const message = e instanceof Error ? e.message : typeof e === "string" ? e : "";
      setPicker((s) => ({ ...s, running: false, error: message || EXPLAIN_FAILED }));
    } finally {
      end();
    }
  };

  const handlers = dropzoneHandlers(props, { openForm, openPicker });
  const buttons = refinementButtons(buildRefinementOptions(refinementContextOf(result, props), handlers));
  const { email, outcome, classification } = result;

  return (
    <ExplanationDialog
      title={outcome === "filtered" ? "Explain match" : "Explain message"}
      onClose={onClose}
      from={email.from}
      to={email.to}
      cc={email.cc}
      subject={email.subject}
      listId={email.listId}
      showMetadata={false}
      resetKey={`${email.from}${email.subject}${outcome}`}
      categoryLabel={dialogCategoryLabel(result)}
      confidence={classification?.confidence}
      actionLabel={chipOf(result, props.settings)}
      reasoningTitle={outcome === "inbox" || outcome === "allowlisted" ? "Why it did not match any rules" : "Explanation"}
      reasoning={dialogReasoning(result, picker)}
      actionCardTitle="Refine this result"
      actionButtons={buttons}
      trace={(result.debugTrace as EvaluationTrace | undefined) ?? null}
    >
      {picker.open && (
        <div className="dropzone-picker">
          <RulePicker
            items={rulePickerItems(props.rules, props.customRules)}
            selectedId={picker.selectedId}
            onSelect={(selectedId) => setPicker((s) => ({ ...s, selectedId, explanation: null }))}
            searchPlaceholder="Search rules..."
            emptyText="No rules available."
            noResultsText="No rules match your search."
            autoFocus
          />
          <button
            type="button"
            className="button button--primary"
            disabled={!picker.selectedId || picker.running}
            onClick={() => void explainMiss()}
          >
            {picker.running ? "Thinking..." : "Explain why it missed"}
          </button>
          {picker.error && (
            <p className="error-box" role="alert">
              {picker.error}
            </p>
          )}
        </div>
      )}
      {form !== null && (
        <CreateRuleForm
          initialDescription={form}
          supportsLabel={labelsSupported(props.accounts)}
          globalMarkAsRead={props.markAsReadDefault}
          requireFolder={false}
          onSave={saveRule}
          onCancel={() => setForm(null)}
        />
      )}
    </ExplanationDialog>
  );
}
