// The sender of a From text, and the default wording of a rule made for one
// sender; several screens describe senders the same way.

export interface ParsedSender {
  senderEmail?: string;
  senderDomain?: string;
}

const ADDRESS = /[A-Za-z0-9._%+-]+@[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)+/;

export function parseSender(from: string | null | undefined): ParsedSender {
  const text = (from ?? "").trim();
  if (!text) return {};
  const bracketed = /<([^>]*)>/.exec(text);
  const match = ADDRESS.exec(bracketed ? bracketed[1] : text) ?? (bracketed ? ADDRESS.exec(text) : null);
  if (!match) return {};
  const senderEmail = match[0].toLowerCase();
  return { senderEmail, senderDomain: senderEmail.slice(senderEmail.lastIndexOf("@") + 1) };
}

const actionVerbs: Record<string, string> = {
  archive: "Archive",
  trash: "Trash",
  move_to_folder: "Move",
  quarantine: "Quarantine",
  label: "Label",
};

export interface RuleDescriptionInput {
  from: string;
  subject?: string;
  category?: string;
  action: string;
}

// "Archive newsletter emails from news@example.com"
export function defaultRuleDescription({ from, category, action }: RuleDescriptionInput): string {
  const verb = actionVerbs[action] ?? "Filter";
  const sender = parseSender(from).senderEmail ?? from.trim();
  const kind = category && category !== "unknown" ? `${category.replace(/_/g, " ")} emails` : "emails";
  return `${verb} ${kind} from ${sender}`;
}
