// The pieces that explain a decision and correct it, shared by the screens
// that explain messages.
export * from "./refinements";
export { suggestRuleDescription, type RuleDescriptionSource } from "./suggestRuleDescription";
export { traceWithFinalAction, accountMailAction, type EvaluationTrace, type MailActionArgs } from "./actions";
export { TraceView, finalActionName } from "./TraceView";
export {
  ExplanationDialog,
  ExplanationButtons,
  type ExplanationDialogProps,
  type ExplanationButton,
  type ExplanationActionSection,
} from "./ExplanationDialog";
export { RulePicker, rulePickerMatches, type RulePickerItem, type RulePickerProps } from "./RulePicker";
export { BuiltinRuleEditor, type BuiltinRuleEditorProps, type BuiltinRulePatch } from "./BuiltinRuleEditor";
export { CreateRuleForm, type CreateRuleDraft, type CreateRuleFormProps } from "./CreateRuleForm";
export {
  RefinePanel,
  customRuleLabel,
  pickerItems,
  targetOf,
  type RefinePanelProps,
  type RefineSuggestionRequest,
  type RefineTarget,
} from "./RefinePanel";
