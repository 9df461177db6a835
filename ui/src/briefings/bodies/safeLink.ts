// The only link targets a briefing shows: web pages and mail addresses. Any
// other scheme (javascript:, data:, file:, ...) is plain text.

/** The usable target of a link, or null; a bare address becomes a mailto: link. */
export function safeLinkHref(text: string): string | null {
  const lower = text.toLowerCase();
  if (lower.startsWith("http://") || lower.startsWith("https://") || lower.startsWith("mailto:")) return text;
  if (!text.includes(":") && text.includes("@")) return `mailto:${text}`;
  return null;
}
