// What the tests of the page's reading compare (test use only, in Node and
// in the window): text with its white space runs as one space, and a
// rendering without the notes and the attachment summary before its text.
export const normal = (text: string) => text.replace(/\s+/gu, " ").trim();

export const withoutNotes = (body: string) => {
  const cut = body.indexOf("\n\n");
  const head = cut < 0 ? body : body.slice(0, cut);
  const notes = head !== "" && head.split("\n").every((l) => /^(?:\[\d+ attachments?: .*\]|This email .*)$/.test(l));
  return notes ? (cut < 0 ? "" : body.slice(cut + 2)) : body;
};
