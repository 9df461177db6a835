// A message's HTML as a small structured form the briefing reader can show:
// paragraphs, headings, list items, quotes, table rows and rules, holding
// text, bold and italic runs and safe links, and nothing else of the markup.
// Stored bodies are read back through a validating reader.
import { decodeHtmlEntities, htmlBodyForStructure } from "../../triage/parsing/bodyText";
import {
  attributeValue,
  collapseWhiteSpace,
  isElementTag,
  replaceElementsWithContent,
  replaceNonContent,
  scanTags,
} from "../../triage/parsing/markup";
import { runSteps, runStepsInTasks } from "../../shared/steps";
import { safeLinkHref } from "./safeLink";

export type BriefingInline =
  | { kind: "text"; text: string }
  | { kind: "link"; text: string; href: string }
  | { kind: "emphasis"; strong: boolean; children: BriefingInline[] };

export type BriefingBlock =
  | { kind: "paragraph"; children: BriefingInline[] }
  | { kind: "heading"; level: 1 | 2 | 3; children: BriefingInline[] }
  | { kind: "listItem"; ordered: boolean; depth: number; children: BriefingInline[] }
  | { kind: "quote"; children: BriefingInline[] }
  | { kind: "row"; cells: BriefingInline[][] }
  | { kind: "rule" };

export const HTML_MAX_CHARS = 200_000;
export const MAX_BLOCKS = 2_000;
export const MAX_CELLS = 64;
export const BLOCKS_JSON_MAX_CHARS = 60_000;
export const MAX_EMPHASIS_DEPTH = 8;
export const MAX_LIST_DEPTH = 6;

const DROPPED_ELEMENTS = ["style", "script", "head", "title", "noscript"];
const STRONG_TAGS = new Set(["strong", "b", "th"]);
const ITALIC_TAGS = new Set(["em", "i", "cite", "dfn"]);
const BLOCK_TAGS = new Set([
  "p", "div", "section", "article", "header", "footer", "main", "aside", "ul", "ol", "li", "dl", "dt", "dd",
  "blockquote", "pre", "center", "table", "thead", "tbody", "tfoot", "tr", "td", "h1", "h2", "h3", "h4", "h5", "h6",
]);
// Opening one of these inside a table row turns the row's cells into paragraphs.
const ROW_BREAKERS = new Set([
  "p", "div", "h1", "h2", "h3", "h4", "h5", "h6", "ul", "ol", "li", "dl", "dt", "dd", "blockquote", "pre", "table", "center",
]);

function attribute(attrs: string, name: string, decode: (s: string) => string): string | null {
  const value = attributeValue(attrs, name);
  return value === null ? null : decode(value.trim());
}

const isBlankNodes = (nodes: BriefingInline[]): boolean =>
  nodes.every((n) => (n.kind === "text" ? n.text.trim() === "" : n.kind === "emphasis" ? isBlankNodes(n.children) : false));

function appendText(container: BriefingInline[], text: string): void {
  const last = container[container.length - 1];
  if (last && last.kind === "text") last.text += text;
  else container.push({ kind: "text", text });
}

interface OpenEmphasis {
  tag: string;
  strong: boolean;
  children: BriefingInline[];
}

/** The block list of an HTML text; entities are decoded with `decode`. */
export function htmlToBriefingBlocks(html: string, decode: (s: string) => string = decodeHtmlEntities): BriefingBlock[] {
  // Comments, declarations and processing instructions are no text of the
  // message (nearly every HTML mail opens with a doctype).
  const source = replaceNonContent(replaceElementsWithContent(html.slice(0, HTML_MAX_CHARS), DROPPED_ELEMENTS, " "), " ");
  const blocks: BriefingBlock[] = [];
  let line: BriefingInline[] = [];
  const emphasis: OpenEmphasis[] = [];
  const lists: boolean[] = [];
  let quoteDepth = 0;
  let row: BriefingInline[][] | null = null;
  let link: { href: string; text: string } | null = null;
  let heading: 1 | 2 | 3 | null = null;

  const container = () => (emphasis.length > 0 ? emphasis[emphasis.length - 1].children : line);
  const addText = (text: string) => {
    if (text === "") return;
    if (link) link.text += text;
    else appendText(container(), text);
  };
  const closeLink = () => {
    if (!link) return;
    const { href, text } = link;
    link = null;
    const label = collapseWhiteSpace(text).trim();
    if (label !== "") container().push({ kind: "link", text: label, href });
  };
  // Takes the top element off and puts it, when it holds anything, below.
  const foldTop = () => {
    const el = emphasis.pop()!;
    if (el.children.length > 0) container().push({ kind: "emphasis", strong: el.strong, children: el.children });
  };
  const flush = (level: 1 | 2 | 3 | null = null) => {
    closeLink();
    while (emphasis.length > 0) foldTop();
    let nodes = line;
    line = [];
    if (nodes.length > 1) nodes = nodes.filter((n) => !(n.kind === "text" && n.text.trim() === ""));
    const first = nodes[0];
    if (first && first.kind === "text") first.text = first.text.replace(/^\s+/, "");
    const last = nodes[nodes.length - 1];
    if (last && last.kind === "text") last.text = last.text.replace(/\s+$/, "");
    if (isBlankNodes(nodes)) {
      if (row && nodes.length > 0) row.push(nodes);
      return;
    }
    if (row) row.push(nodes);
    else if (level !== null) blocks.push({ kind: "heading", level, children: nodes });
    else if (lists.length > 0) blocks.push({ kind: "listItem", ordered: lists[lists.length - 1], depth: lists.length - 1, children: nodes });
    else if (quoteDepth > 0) blocks.push({ kind: "quote", children: nodes });
    else blocks.push({ kind: "paragraph", children: nodes });
  };
  const giveUpRow = () => {
    if (!row) return;
    flush();
    const cells: BriefingInline[][] = row;
    row = null;
    for (const cell of cells) if (!isBlankNodes(cell)) blocks.push({ kind: "paragraph", children: cell });
  };
  const endRow = () => {
    if (!row) return;
    flush();
    const cells = row.filter((c) => !isBlankNodes(c));
    row = null;
    if (cells.length > 0) blocks.push({ kind: "row", cells });
  };

  let at = 0;
  scanTags(source, (tag) => {
    if (!isElementTag(tag)) return false;
    addText(collapseWhiteSpace(decode(source.slice(at, tag.start))));
    at = tag.end;
    onTag(tag.closing, tag.word.toLowerCase(), tag.attrs);
    return true;
  });
  addText(collapseWhiteSpace(decode(source.slice(at))));
  if (row) endRow();
  else flush(heading);
  return blocks;

  function onTag(closing: boolean, name: string, attrs: string) {
    if (name === "br" || name === "hr") {
      flush(heading);
      heading = null;
      if (name === "hr") blocks.push({ kind: "rule" });
    } else if (name === "img") {
      if (!closing) {
        const alt = attribute(attrs, "alt", decode);
        if (alt) addText(alt);
      }
    } else if (name === "a") {
      closeLink();
      if (!closing) {
        const href = attribute(attrs, "href", decode);
        const target = href === null ? null : safeLinkHref(href);
        if (target !== null) link = { href: target, text: "" };
      }
    } else if (STRONG_TAGS.has(name) || ITALIC_TAGS.has(name)) {
      if (!closing) {
        if (name === "th") flush();
        if (emphasis.length < MAX_EMPHASIS_DEPTH) emphasis.push({ tag: name, strong: STRONG_TAGS.has(name), children: [] });
      } else {
        let idx = -1;
        for (let i = emphasis.length - 1; i >= 0; i--) if (emphasis[i].tag === name) { idx = i; break; }
        if (idx >= 0) {
          // Elements opened inside the matched one close with it; their text stays.
          closeLink();
          while (emphasis.length > idx) foldTop();
        }
        if (name === "th") flush();
      }
    } else if (BLOCK_TAGS.has(name)) {
      if (!closing && ROW_BREAKERS.has(name)) giveUpRow();
      if (name === "tr") {
        endRow();
        if (!closing) row = [];
      } else if (name === "table" || name === "thead" || name === "tbody" || name === "tfoot") {
        endRow();
      } else if (name === "td") {
        flush();
      } else if (name === "ul" || name === "ol") {
        flush(heading);
        heading = null;
        if (!closing) lists.push(name === "ol");
        else lists.pop();
      } else if (name === "blockquote") {
        flush();
        quoteDepth = closing ? Math.max(0, quoteDepth - 1) : quoteDepth + 1;
      } else if (/^h[1-6]$/.test(name)) {
        flush(heading);
        heading = closing ? null : name === "h1" ? 1 : name === "h2" ? 2 : 3;
      } else {
        flush(heading);
        heading = null;
      }
    }
  }
}

/** The JSON text of a block list within the caps, or null. */
export function serializeBriefingBlocks(blocks: BriefingBlock[]): string | null {
  let list = blocks.slice(0, MAX_BLOCKS).map((b) => (b.kind === "row" ? { kind: "row" as const, cells: b.cells.slice(0, MAX_CELLS) } : b));
  if (list.length === 0) return null;
  let json = JSON.stringify(list);
  while (json.length > BLOCKS_JSON_MAX_CHARS && list.length > 1) {
    list = list.slice(0, Math.floor(list.length / 2));
    json = JSON.stringify(list);
  }
  return json.length > BLOCKS_JSON_MAX_CHARS ? null : json;
}

function* briefingBlockSteps(raw: string, contentHeaders?: string): Generator<void, string | null, void> {
  const html = htmlBodyForStructure(raw, contentHeaders);
  if (html === null) return null;
  yield;
  const blocks = htmlToBriefingBlocks(html, decodeHtmlEntities);
  yield;
  return serializeBriefingBlocks(blocks);
}

/** The stored blocks text of a raw message, or null when it has no HTML worth keeping. */
export const deriveBriefingBlocks = (raw: string, contentHeaders?: string): string | null => runSteps(briefingBlockSteps(raw, contentHeaders));
export const deriveBriefingBlocksInTasks = (raw: string, contentHeaders?: string): Promise<string | null> =>
  runStepsInTasks(briefingBlockSteps(raw, contentHeaders));

// --- Reading stored blocks -----------------------------------------------------------

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

function readInlines(value: unknown, emphasisDepth: number): BriefingInline[] {
  if (!Array.isArray(value)) return [];
  const out: BriefingInline[] = [];
  for (const n of value) {
    if (!isObject(n)) continue;
    if (n.kind === "text" && typeof n.text === "string") out.push({ kind: "text", text: n.text });
    else if (n.kind === "link" && typeof n.text === "string" && typeof n.href === "string") {
      const href = safeLinkHref(n.href);
      out.push(href === null ? { kind: "text", text: n.text } : { kind: "link", text: n.text, href });
    } else if (n.kind === "emphasis" && emphasisDepth < MAX_EMPHASIS_DEPTH && Array.isArray(n.children)) {
      const children = readInlines(n.children, emphasisDepth + 1);
      if (children.length > 0) out.push({ kind: "emphasis", strong: n.strong === true, children });
    }
  }
  return out;
}

function readBlock(b: unknown): BriefingBlock | null {
  if (!isObject(b)) return null;
  if (b.kind === "rule") return { kind: "rule" };
  if (b.kind === "row") {
    if (!Array.isArray(b.cells)) return null;
    const cells = b.cells.map((c) => readInlines(c, 0)).filter((c) => c.length > 0);
    return cells.length > 0 ? { kind: "row", cells } : null;
  }
  const children = readInlines(b.children, 0);
  if (children.length === 0) return null;
  switch (b.kind) {
    case "paragraph":
    case "quote":
      return { kind: b.kind, children };
    case "heading":
      return { kind: "heading", level: b.level === 1 || b.level === 2 ? b.level : 3, children };
    case "listItem": {
      const d = b.depth;
      const depth = typeof d === "number" && Number.isFinite(d) && d >= 0 ? Math.min(MAX_LIST_DEPTH, Math.floor(d)) : 0;
      return { kind: "listItem", ordered: b.ordered === true, depth, children };
    }
    default:
      return null;
  }
}

/** The valid blocks of a stored text, or null (the reader then shows the plain text). */
export function parseBriefingBlocks(text: string | null | undefined): BriefingBlock[] | null {
  if (typeof text !== "string") return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (!Array.isArray(value)) return null;
  const blocks = value.map(readBlock).filter((b): b is BriefingBlock => b !== null);
  return blocks.length > 0 ? blocks : null;
}
