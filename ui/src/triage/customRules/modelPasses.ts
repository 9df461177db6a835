// The model passes that name custom rules and derive their constraints. They
// answer null while no model pass is wired in, and the migrations then leave
// the rules as they are.
import type { ModelSettings } from "../settings/settings";

export type RuleConstraints = Record<string, unknown>;

export async function generateRuleTitle(_settings: ModelSettings, _description: string): Promise<string | null> {
  return null;
}

export async function deriveRuleConstraints(
  _settings: ModelSettings,
  _description: string,
): Promise<RuleConstraints | null> {
  return null;
}

export const constraintFields = [
  "senderConstraint",
  "subjectConstraint",
  "recipientConstraint",
  "ccConstraint",
  "listIdConstraint",
  "bodyContainsConstraint",
  "hasUnsubscribeLinkConstraint",
  "hasAttachmentConstraint",
  "attachmentNameConstraint",
  "inReplyToConstraint",
  "isDirectRecipientConstraint",
  "numRecipientsConstraint",
] as const;
