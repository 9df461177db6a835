// Every match of a global pattern from the start of the text, as
// `text.matchAll(pattern)` lists them.
// The web view's matchAll costs a few microseconds a call before its first
// match (it builds a copy of the pattern), and the triage of one message
// called it about ten times; this loop costs a tenth of that.
export function allMatches(text: string, pattern: RegExp): RegExpExecArray[] {
  if (!pattern.global) throw new TypeError("allMatches needs a global pattern");
  const found: RegExpExecArray[] = [];
  const unicode = /[uv]/.test(pattern.flags);
  const saved = pattern.lastIndex;
  pattern.lastIndex = 0;
  try {
    for (let m = pattern.exec(text); m !== null; m = pattern.exec(text)) {
      found.push(m);
      // An empty match would be found again at the same place.
      if (m[0] === "") pattern.lastIndex = nextIndex(text, pattern.lastIndex, unicode);
    }
  } finally {
    pattern.lastIndex = saved;
  }
  return found;
}

function nextIndex(text: string, at: number, unicode: boolean): number {
  if (!unicode || at + 1 >= text.length) return at + 1;
  const first = text.charCodeAt(at);
  const second = text.charCodeAt(at + 1);
  return first >= 0xd800 && first <= 0xdbff && second >= 0xdc00 && second <= 0xdfff ? at + 2 : at + 1;
}
