// Demo-mode privacy: text marked with the class `private` is blurred while
// the frame carries `demo-mode`; maskPrivate serves where blur cannot (native
// drop-down entries).
import { Fragment, type ReactNode } from "react";

export const PRIVATE_CLASS = "private";

export function maskPrivate(text: string): string;
export function maskPrivate(text: string | null | undefined): string | null | undefined;
export function maskPrivate(text: string | null | undefined) {
  if (!text) return text;
  return text.replace(/[^@.\s]/gu, "•");
}

const LABEL = String.raw`[\w-]+`;
const ADDRESS = String.raw`[\w.+-]+@${LABEL}(?:\.${LABEL})+`;
const DOTTED = String.raw`\b${LABEL}(?:\.${LABEL})+\b`;
const QUOTED = String.raw`"[^"]*"`;

type Range = [number, number];

function scan(text: string, pattern: string): Range[] {
  const out: Range[] = [];
  for (const m of text.matchAll(new RegExp(pattern, "gu"))) {
    if (m[0].length > 0) out.push([m.index!, m.index! + m[0].length]);
  }
  return out;
}

function render(text: string, ranges: Range[]): ReactNode {
  if (ranges.length === 0) return text;
  const parts: ReactNode[] = [];
  let at = 0;
  ranges.forEach(([s, e], i) => {
    if (s > at) parts.push(text.slice(at, s));
    parts.push(
      <span key={i} className={PRIVATE_CLASS}>
        {text.slice(s, e)}
      </span>,
    );
    at = e;
  });
  if (at < text.length) parts.push(text.slice(at));
  return <Fragment>{parts}</Fragment>;
}

export function markPrivate(text: string | null | undefined): ReactNode {
  if (!text) return text;
  return render(text, scan(text, `${ADDRESS}|${DOTTED}`));
}

const overlaps = (a: Range, b: Range) => a[0] < b[1] && b[0] < a[1];

// For decision steps: besides addresses and names, quoted passages and the
// category after "suggested" up to the arrow are private.
export function markPrivateDetails(text: string | null | undefined): ReactNode {
  if (!text) return text;
  const ranges = scan(text, `${ADDRESS}|${QUOTED}|${DOTTED}`);
  for (const m of text.matchAll(/suggested\s+/gu)) {
    const start = m.index! + m[0].length;
    const arrow = text.indexOf("→", start);
    if (arrow < 0) continue;
    let end = arrow;
    while (end > start && /\s/u.test(text[end - 1])) end--;
    const r: Range = [start, end];
    if (end > start && !ranges.some((x) => overlaps(x, r))) ranges.push(r);
  }
  ranges.sort((a, b) => a[0] - b[0]);
  return render(text, ranges);
}
