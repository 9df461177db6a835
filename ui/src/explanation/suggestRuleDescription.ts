// The default wording of a new custom rule made from one message.
import { senderIdentity } from "../triage/signals/addresses";

const VERBS: Record<string, string> = {
  archive: "Archive",
  trash: "Trash",
  move_to_folder: "Move",
  quarantine: "Quarantine",
  label: "Label",
};

export interface RuleDescriptionSource {
  from?: string | null;
  subject?: string | null;
  category?: string | null;
  action?: string | null;
}

const squash = (text: string | null | undefined) => (text ?? "").replace(/\s+/g, " ").trim();

export function suggestRuleDescription({ from, subject, category, action }: RuleDescriptionSource): string {
  const verb = VERBS[action ?? ""] ?? VERBS.archive;
  const sender = senderIdentity(from).domain ?? squash(from);
  const about = squash(subject);
  const kind = (category ?? "").replace(/_/g, " ").trim();
  if (sender && about) return `${verb} emails from ${sender} about ${about}`;
  if (kind && sender) return `${verb} ${kind} emails from ${sender}`;
  if (sender) return `${verb} emails from ${sender}`;
  if (about) return `${verb} emails about ${about}`;
  if (kind) return `${verb} ${kind} emails`;
  return `${verb} similar emails`;
}
