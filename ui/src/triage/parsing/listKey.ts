// A list's key as it is stored and compared everywhere: the id inside the
// angle brackets of a "Name <id>" List-Id, else the whole value; trimmed,
// lower-cased.
export function listKey(listId: string | null | undefined): string {
  const text = listId ?? "";
  const bracketed = /<([^>]*)>/.exec(text);
  return (bracketed ? bracketed[1] : text).trim().toLowerCase();
}
