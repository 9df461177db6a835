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

// The same for a search answering [start, end] of the next match from a
// position, [-1, -1] when none: a pattern (a global regular expression of
// fixed text, so a miss costs one look to the end) or a caseless text.
class NextMatch {
  private asked = -1;
  private found: [number, number] = [-1, -1];
  constructor(private readonly search: (at: number) => [number, number]) {}
  from(at: number): [number, number] {
    if (this.asked >= 0 && at >= this.asked && (this.found[0] < 0 || this.found[0] >= at)) return this.found;
    this.asked = at;
    return (this.found = this.search(at));
  }
}

const patternMatch = (text: string, pattern: RegExp) =>
  new NextMatch((at) => {
    pattern.lastIndex = at;
    const m = pattern.exec(text);
    return m ? [m.index, m.index + m[0].length] : [-1, -1];
  });

const escapeRegExp = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
// The patterns are built from the callers' fixed names, so they are few;
// each search sets the shared pattern's lastIndex before it looks. They are
// kept by the name itself: a key built for each search costs more than many
// a search.
const textPatterns = new Map<string, RegExp>();
const closingPatterns = new Map<string, RegExp>();
const caselessPattern = (built: Map<string, RegExp>, name: string, source: (name: string) => string) => {
  let pattern = built.get(name);
  if (!pattern) built.set(name, (pattern = new RegExp(source(name), "gi")));
  return pattern;
};
const closingSource = (name: string) => `</${escapeRegExp(name)}\\s*>`;

const isWordChar = (c: number) =>
  (c >= 48 && c <= 57) || (c >= 65 && c <= 90) || (c >= 97 && c <= 122) || c === 95;
const isAsciiLetter = (c: number) => (c >= 65 && c <= 90) || (c >= 97 && c <= 122);
const WHITESPACE = /\s/;
const isSpace = (ch: string) => WHITESPACE.test(ch);

// The text at `at` is `word` (lower case) in any case of its ASCII letters.
export function isCaseless(text: string, at: number, word: string): boolean {
  if (at < 0 || at + word.length > text.length) return false;
  for (let k = 0; k < word.length; k++) {
    const c = text.charCodeAt(at + k);
    const w = word.charCodeAt(k);
    if (c !== w && ((c | 32) !== w || w < 97 || w > 122)) return false;
  }
  return true;
}

// Where /fixed/i next matches from `from`, or -1, for an ASCII `fixed`
// (lower case) whose character at `anchor` is no letter. Outside the Unicode
// flag, an ASCII letter matches only its other case and an ASCII non-letter
// only itself, so the search goes from one occurrence of that character
// (found by indexOf, much faster than a caseless pattern) to the next.
function searchCaseless(text: string, fixed: string, anchor: number, from: number): number {
  const char = fixed[anchor];
  for (let at = text.indexOf(char, from + anchor); at >= 0; at = text.indexOf(char, at + 1))
    if (isCaseless(text, at - anchor, fixed)) return at - anchor;
  return -1;
}

// The first non-letter of an ASCII text, or -1 (also for other text).
function caselessAnchor(fixed: string): number {
  if (!/^[\x00-\x7f]*$/.test(fixed)) return -1;
  for (let k = 0; k < fixed.length; k++) if (!isAsciiLetter(fixed.charCodeAt(k))) return k;
  return -1;
}

// /fixed/gi, by searchCaseless when it can be.
const caseless = (text: string, fixed: string): NextMatch => {
  const anchor = caselessAnchor(fixed);
  if (anchor < 0) return patternMatch(text, caselessPattern(textPatterns, fixed, escapeRegExp));
  const lower = fixed.toLowerCase();
  return new NextMatch((at) => {
    const found = searchCaseless(text, lower, anchor, at);
    return found < 0 ? [-1, -1] : [found, found + lower.length];
  });
};

// Where /fixed/i first matches, fixed being plain text.
export const indexOfCaseless = (text: string, fixed: string): number => caseless(text, fixed).from(0)[0];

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
// text (the scan goes on after the "<"). With `name` (lower case), only the
// tags of that name are visited, the others left as text.
export function scanTags(text: string, visit: (tag: Tag) => boolean, name?: string): void {
  const lt = new NextIndex(text, "<");
  const gt = new NextIndex(text, ">");
  for (let i = lt.from(0); i >= 0; i = lt.from(i + 1)) {
    const closing = text.charCodeAt(i + 1) === 47;
    const nameStart = i + 1 + (closing ? 1 : 0);
    let nameEnd = nameStart;
    while (nameEnd < text.length && isWordChar(text.charCodeAt(nameEnd))) nameEnd++;
    if (name !== undefined && (nameEnd - nameStart !== name.length || !isCaseless(text, nameStart, name))) continue;
    const close = gt.from(nameEnd);
    if (close < 0) continue;
    const tag = new Tag(text, i, close + 1, closing, nameStart, nameEnd);
    if (visit(tag)) i = tag.end - 1;
  }
}

// The text with each tag for which `visit` answers text replaced by it
// (only the tags named `name`, when given).
export function replaceTags(text: string, visit: (tag: Tag) => string | null, name?: string): string {
  let out = "";
  let copied = 0;
  scanTags(
    text,
    (tag) => {
      const replacement = visit(tag);
      if (replacement === null) return false;
      out += text.slice(copied, tag.start) + replacement;
      copied = tag.end;
      return true;
    },
    name,
  );
  return copied === 0 ? text : out + text.slice(copied);
}

// replaceTags(text, (t) => (isAnyTag(t) ? replacement : null)) without a
// Tag for each "<": the ">" after "<" or "</" and a word is the first ">"
// after the "<", as no word character is one.
export function replaceAnyTags(text: string, replacement: string): string {
  const gt = new NextIndex(text, ">");
  let out = "";
  let copied = 0;
  for (let i = text.indexOf("<"); i >= 0; i = text.indexOf("<", i + 1)) {
    const first = text.charCodeAt(text.charCodeAt(i + 1) === 47 ? i + 2 : i + 1);
    if (first !== 33 && !isAsciiLetter(first)) continue;
    const close = gt.from(i + 1);
    // No ">" after this "<" is none after any later one either.
    if (close < 0) break;
    out += text.slice(copied, i) + replacement;
    copied = close + 1;
    i = close;
  }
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
  // The search for each closing tag is made at the first opening of its name.
  const closers: (NextMatch | undefined)[] = [];
  const lt = new NextIndex(text, "<");
  const gt = new NextIndex(text, ">");
  let out = "";
  let copied = 0;
  for (let i = lt.from(0); i >= 0; i = lt.from(i + 1)) {
    let nameEnd = i + 1;
    while (nameEnd < text.length && isWordChar(text.charCodeAt(nameEnd))) nameEnd++;
    let k = 0;
    while (k < names.length && (names[k].length !== nameEnd - i - 1 || !isCaseless(text, i + 1, names[k]))) k++;
    if (k === names.length) continue;
    const open = gt.from(nameEnd);
    if (open < 0) continue;
    const closer = (closers[k] ??= patternMatch(text, caselessPattern(closingPatterns, names[k], closingSource)));
    const [at, end] = closer.from(open + 1);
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

const isDigit = (c: number) => c >= 48 && c <= 57;
const isHexDigit = (c: number) => isDigit(c) || (c >= 65 && c <= 70) || (c >= 97 && c <= 102);

// The end of the character reference at `at` (an "&") as
// /&(?:#x[0-9A-Fa-f]+|#[0-9]+|[A-Za-z][A-Za-z0-9]*);/y reads it, or -1.
function referenceEnd(text: string, at: number): number {
  let i = at + 1;
  if (text.charCodeAt(i) === 35) {
    i++;
    if (text.charCodeAt(i) === 120) {
      let j = i + 1;
      while (isHexDigit(text.charCodeAt(j))) j++;
      if (j > i + 1 && text.charCodeAt(j) === 59) return j + 1;
    }
    let j = i;
    while (isDigit(text.charCodeAt(j))) j++;
    return j > i && text.charCodeAt(j) === 59 ? j + 1 : -1;
  }
  if (!isAsciiLetter(text.charCodeAt(i))) return -1;
  for (i++; isAsciiLetter(text.charCodeAt(i)) || isDigit(text.charCodeAt(i)); i++);
  return text.charCodeAt(i) === 59 ? i + 1 : -1;
}

// Each character reference (as referenceEnd reads them) replaced with
// `replacement`, looked for from one "&" to the next.
export function replaceReferences(text: string, replacement: string): string {
  let out = "";
  let copied = 0;
  for (let at = text.indexOf("&"); at >= 0; at = text.indexOf("&", at + 1)) {
    const end = referenceEnd(text, at);
    if (end < 0) continue;
    out += text.slice(copied, at) + replacement;
    copied = end;
    at = end - 1;
  }
  return copied === 0 ? text : out + text.slice(copied);
}

// text.replace(/\s+/g, " ") and text.replace(/[^\S\n]+/g, " "): a lone
// space is left where it is, so a body of many short words is not rebuilt
// one replacement per word.
const WHITE_RUN = /\s{2,}|[^\S ]/g;
const LINE_SPACE_RUN = /[^\S\n]{2,}|[^\S\n ]/g;

// White space other than " ", "\t", "\n" and "\r", which most texts have
// none of; the pattern leaves out the Latin-1 ones, so that it can be
// answered for a text of Latin-1 without reading it.
const WIDE_SPACE = /[^\S\t\n\r \v\f\u00a0]/;
const hasRareSpace = (text: string) =>
  text.includes("\v") || text.includes("\f") || text.includes("\u00a0") || WIDE_SPACE.test(text);
const isCommonSpace = (c: number) => c === 32 || c === 10 || c === 13 || c === 9;
// Of two indexOf answers, the one found first.
const earlier = (a: number, b: number) => (b >= 0 && (a < 0 || b < a) ? b : a);

export function collapseWhiteSpace(text: string): string {
  if (hasRareSpace(text)) return text.replace(WHITE_RUN, " ");
  // Each run to replace holds a "\n", "\r", "\t" or two spaces: the runs
  // are found from those, not by a pattern tried at every character.
  let newline = text.indexOf("\n");
  let ret = text.indexOf("\r");
  let tab = text.indexOf("\t");
  let spaces = text.indexOf("  ");
  let out = "";
  let copied = 0;
  for (;;) {
    if (newline >= 0 && newline < copied) newline = text.indexOf("\n", copied);
    if (ret >= 0 && ret < copied) ret = text.indexOf("\r", copied);
    if (tab >= 0 && tab < copied) tab = text.indexOf("\t", copied);
    if (spaces >= 0 && spaces < copied) spaces = text.indexOf("  ", copied);
    const at = earlier(earlier(newline, ret), earlier(tab, spaces));
    if (at < 0) break;
    let start = at;
    while (start > copied && isCommonSpace(text.charCodeAt(start - 1))) start--;
    let end = at + 1;
    while (end < text.length && isCommonSpace(text.charCodeAt(end))) end++;
    out += text.slice(copied, start) + " ";
    copied = end;
  }
  return copied === 0 ? text : out + text.slice(copied);
}
export const collapseLineSpace = (text: string) => text.replace(LINE_SPACE_RUN, " ");
