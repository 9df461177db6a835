// The classifier's verdict on one message, as the rules and the decision read it.
export type ClassificationStatus = "ok" | "failed" | "timed_out" | "parse_failed" | "budget_exceeded";

export interface Classification {
  category: string;
  confidence: number;
  reasoning?: string;
  matchedCustomRuleId?: string | null;
  customRuleConfidence?: number | null;
  customRuleReasoning?: string | null;
  status: ClassificationStatus;
}
