// Text normalisers for what mail says, wherever it is shown or kept (the
// briefings, the screens that show a sender, a subject or a file name):
// mail headers and bodies may carry controls, bidirectional overrides and
// invisible characters that would disguise what a line says (a U+202E in a
// name turns the address after it around).

// Bidirectional marks, embedding, override and isolate controls, and zero-width characters.
const INVISIBLE = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069\u200B-\u200D\uFEFF]/g;
// White space as JavaScript knows it, less U+FEFF, which is removed instead.
const SPACE_RUN = /[^\S\uFEFF]+/g;

/** One line: white-space runs become one space; controls and invisibles go; trimmed. */
export function normalizeInlineText(text: string): string {
  return text
    .replace(SPACE_RUN, " ")
    .replace(/[\u0000-\u001F\u007F]/g, "")
    .replace(INVISIBLE, "")
    .trim();
}

/** A body: line breaks become LF and survive; other controls and invisibles go; trimmed. */
export function normalizeBodyText(text: string): string {
  return text
    .replace(/\r\n?/g, "\n")
    .replace(/[\u0000-\u0008\u000B-\u001F\u007F]/g, "")
    .replace(INVISIBLE, "")
    .trim();
}
