// A single-pass scanner for the markup of mail bodies. Each search remembers
// how far it looked, so a "<" (or comment, or element) that never closes
// costs one look to the end of the text, not one per occurrence: every
// function here runs in time linear in its input. The matches are those of
// the patterns written beside each function.

// The next index of `needle` at or after a position, for positions asked in
// ascending order (an earlier one is searched again).
class NextIndex {
  private asked = -1;
  private found = -1;
  constructor(
    private readonly text: string,
    private readonly needle: string,
  ) {}
  from(at: number): number {
    if (this.asked >= 0 && at >= this.asked && (this.found < 0 || this.found >= at)) return this.found;
    this.asked = at;
    this.found = this.text.indexOf(this.needle, at);
    return this.found;
  }
}

// The same for a pattern (a global regular expression of fixed text, so a
// miss costs one look to the end).
class NextMatch {
  private asked = -1;
  private found = -1;
  private length = 0;
  constructor(
    private readonly text: string,
    private readonly pattern: RegExp,
  ) {}
  // [start, end] of the match, start -1 when none.
  from(at: number): [number, number] {
    if (this.asked >= 0 && at >= this.asked && (this.found < 0 || this.found >= at)) return [this.found, this.found + this.length];
    this.asked = at;
    this.pattern.lastIndex = at;
    const m = this.pattern.exec(this.text);
    this.found = m ? m.index : -1;
    this.length = m ? m[0].length : 0;
    return [this.found, this.found + this.length];
  }
}

const escapeRegExp = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
// The patterns are built from the callers' fixed names, so they are few;
// each search sets the shared pattern's lastIndex before it looks.
const builtPatterns = new Map<string, RegExp>();
const caselessPattern = (key: string, source: () => string) => {
  let pattern = builtPatterns.get(key);
  if (!pattern) builtPatterns.set(key, (pattern = new RegExp(source(), "gi")));
  return pattern;
};
const caseless = (text: string, fixed: string) =>
  new NextMatch(text, caselessPattern(`text:${fixed}`, () => escapeRegExp(fixed)));

const isWordChar = (c: number) =>
  (c >= 48 && c <= 57) || (c >= 65 && c <= 90) || (c >= 97 && c <= 122) || c === 95;
const isAsciiLetter = (c: number) => (c >= 65 && c <= 90) || (c >= 97 && c <= 122);
const WHITESPACE = /\s/;
const isSpace = (ch: string) => WHITESPACE.test(ch);

// A tag found by the scan. Its name and attributes are cut from the text
// only when asked: most visits look at neither, and a hostile body has a
// "<" every few characters.
export class Tag {
  private wordText: string | undefined;
  constructor(
    private readonly text: string,
    readonly start: number, // the "<"
    readonly end: number, // after the ">"
    readonly closing: boolean, // "</"
    private readonly nameStart: number,
    private readonly nameEnd: number,
  ) {}
  // The run of word characters ([A-Za-z0-9_]) after "<" or "</", as written.
  get word(): string {
    return (this.wordText ??= this.text.slice(this.nameStart, this.nameEnd));
  }
  // The character after "<" or "</" ("" at the end of the text).
  get first(): string {
    return this.text.charAt(this.nameStart);
  }
  // Between the word and the ">".
  get attrs(): string {
    return this.text.slice(this.nameEnd, this.end - 1);
  }
  // The word in lower case is `name` (lower case).
  named(name: string): boolean {
    const n = this.nameEnd - this.nameStart;
    if (n !== name.length) return false;
    for (let k = 0; k < n; k++) if ((this.text.charCodeAt(this.nameStart + k) | 32) !== name.charCodeAt(k)) return false;
    return true;
  }
}

// Calls `visit` for each "<" from left to right with the tag it starts (up to
// the next ">"); a "<" that no ">" follows starts none. A visit that answers
// true takes the tag (the scan goes on after it); false leaves the "<" as
// text (the scan goes on after the "<").
export function scanTags(text: string, visit: (tag: Tag) => boolean): void {
  const lt = new NextIndex(text, "<");
  const gt = new NextIndex(text, ">");
  for (let i = lt.from(0); i >= 0; i = lt.from(i + 1)) {
    const closing = text.charCodeAt(i + 1) === 47;
    const nameStart = i + 1 + (closing ? 1 : 0);
    let nameEnd = nameStart;
    while (nameEnd < text.length && isWordChar(text.charCodeAt(nameEnd))) nameEnd++;
    const close = gt.from(nameEnd);
    if (close < 0) continue;
    const tag = new Tag(text, i, close + 1, closing, nameStart, nameEnd);
    if (visit(tag)) i = tag.end - 1;
  }
}

// The text with each tag for which `visit` answers text replaced by it.
export function replaceTags(text: string, visit: (tag: Tag) => string | null): string {
  let out = "";
  let copied = 0;
  scanTags(text, (tag) => {
    const replacement = visit(tag);
    if (replacement === null) return false;
    out += text.slice(copied, tag.start) + replacement;
    copied = tag.end;
    return true;
  });
  return copied === 0 ? text : out + text.slice(copied);
}

// /<(\/?)([A-Za-z][A-Za-z0-9]*)\b([^>]*)>/: the element's name in `word`.
export const isElementTag = (t: Tag) =>
  t.word.length > 0 && isAsciiLetter(t.word.charCodeAt(0)) && !t.word.includes("_");

// /<\/?[A-Za-z!][^>]*>/
export const isAnyTag = (t: Tag) => t.first === "!" || (t.first !== "" && isAsciiLetter(t.first.charCodeAt(0)));

// /<\/?(?:names)\b[^>]*>/i, names lower case.
export const isNamedTag = (t: Tag, names: ReadonlySet<string>) => names.has(t.word.toLowerCase());

// /<(names)\b[^>]*>[\s\S]*?<\/\1\s*>/gi replaced with `replacement`: an
// element that is never closed stays as it is.
export function replaceElementsWithContent(text: string, names: readonly string[], replacement: string): string {
  const closers = new Map<string, NextMatch>();
  for (const n of names) closers.set(n, new NextMatch(text, caselessPattern(`closer:${n}`, () => `</${escapeRegExp(n)}\\s*>`)));
  const wanted = new Set(names);
  // Most openings are of other names: those are told apart by length alone.
  const lengths = new Set(names.map((n) => n.length));
  const lt = new NextIndex(text, "<");
  const gt = new NextIndex(text, ">");
  let out = "";
  let copied = 0;
  for (let i = lt.from(0); i >= 0; i = lt.from(i + 1)) {
    let nameEnd = i + 1;
    while (nameEnd < text.length && isWordChar(text.charCodeAt(nameEnd))) nameEnd++;
    if (!lengths.has(nameEnd - i - 1)) continue;
    const name = text.slice(i + 1, nameEnd).toLowerCase();
    if (!wanted.has(name)) continue;
    const open = gt.from(nameEnd);
    if (open < 0) continue;
    const [at, end] = closers.get(name)!.from(open + 1);
    if (at < 0) continue;
    out += text.slice(copied, i) + replacement;
    copied = end;
    i = end - 1;
  }
  return copied === 0 ? text : out + text.slice(copied);
}

// /<!--[\s\S]*?(?:-->|$)|<![^>]*>|<\?[^>]*>/g replaced with `replacement`.
export function replaceNonContent(text: string, replacement: string): string {
  const lt = new NextIndex(text, "<");
  const gt = new NextIndex(text, ">");
  const commentEnd = new NextIndex(text, "-->");
  let out = "";
  let copied = 0;
  for (let i = lt.from(0); i >= 0; i = lt.from(i + 1)) {
    let end = -1;
    if (text.startsWith("<!--", i)) {
      const close = commentEnd.from(i + 4);
      end = close < 0 ? text.length : close + 3;
    } else if (text.startsWith("<!", i) || text.startsWith("<?", i)) {
      const close = gt.from(i + 2);
      if (close >= 0) end = close + 1;
    }
    if (end < 0) continue;
    out += text.slice(copied, i) + replacement;
    copied = end;
    i = end - 1;
    if (end >= text.length) break;
  }
  return copied === 0 ? text : out + text.slice(copied);
}

// /open[\s\S]*?close/gi replaced with `replacement` (open and close plain text).
export function replaceSpans(text: string, open: string, close: string, replacement: string): string {
  const opens = caseless(text, open);
  const closes = caseless(text, close);
  let out = "";
  let copied = 0;
  for (let [i, afterOpen] = opens.from(0); i >= 0; [i, afterOpen] = opens.from(i + 1)) {
    const [at, end] = closes.from(afterOpen);
    if (at < 0) break;
    out += text.slice(copied, i) + replacement;
    copied = end;
    i = copied - 1;
  }
  return copied === 0 ? text : out + text.slice(copied);
}

// A quoted value from `at` (which holds the quote): its text, or null when
// the quote never closes.
function quoted(attrs: string, at: number, quotes: Map<string, NextIndex>): string | null {
  const q = attrs[at];
  let finder = quotes.get(q);
  if (!finder) quotes.set(q, (finder = new NextIndex(attrs, q)));
  const close = finder.from(at + 1);
  return close < 0 ? null : attrs.slice(at + 1, close);
}

// After a name: \s*=\s* and the position of the value, or -1.
function valueStart(attrs: string, at: number): number {
  let i = at;
  while (i < attrs.length && isSpace(attrs[i])) i++;
  if (attrs[i] !== "=") return -1;
  i++;
  while (i < attrs.length && isSpace(attrs[i])) i++;
  return i;
}

function runOf(attrs: string, at: number, stops: string): string {
  let i = at;
  while (i < attrs.length && !isSpace(attrs[i]) && !stops.includes(attrs[i])) i++;
  return attrs.slice(at, i);
}

// /(?:^|\s)name\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'>]+))/i: the raw value.
export function attributeValue(attrs: string, name: string): string | null {
  const names = caseless(attrs, name);
  const quotes = new Map<string, NextIndex>();
  for (let [i] = names.from(0); i >= 0; [i] = names.from(i + 1)) {
    if (i > 0 && !isSpace(attrs[i - 1])) continue;
    const v = valueStart(attrs, i + name.length);
    if (v < 0 || v >= attrs.length) continue;
    if (attrs[v] === '"' || attrs[v] === "'") {
      const value = quoted(attrs, v, quotes);
      if (value !== null) return value;
      continue;
    }
    const value = runOf(attrs, v, "\"'>");
    if (value !== "") return value;
  }
  return null;
}

// /\bhref\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+))/i: the raw value (an
// unclosed quote is read as part of an unquoted value).
export function hrefValue(attrs: string): string | null {
  const names = caseless(attrs, "href");
  const quotes = new Map<string, NextIndex>();
  for (let [i] = names.from(0); i >= 0; [i] = names.from(i + 1)) {
    if (i > 0 && isWordChar(attrs.charCodeAt(i - 1))) continue;
    const v = valueStart(attrs, i + 4);
    if (v < 0 || v >= attrs.length) continue;
    if (attrs[v] === '"' || attrs[v] === "'") {
      const value = quoted(attrs, v, quotes);
      if (value !== null) return value;
    }
    const value = runOf(attrs, v, ">");
    if (value !== "") return value;
  }
  return null;
}

// text.replace(/\s+/g, " ") and text.replace(/[^\S\n]+/g, " "): a lone
// space is left where it is, so a body of many short words is not rebuilt
// one replacement per word.
const WHITE_RUN = /\s{2,}|[^\S ]/g;
const LINE_SPACE_RUN = /[^\S\n]{2,}|[^\S\n ]/g;
export const collapseWhiteSpace = (text: string) => text.replace(WHITE_RUN, " ");
export const collapseLineSpace = (text: string) => text.replace(LINE_SPACE_RUN, " ");
