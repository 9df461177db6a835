// Rendering of stored message bodies for the briefing reader. Only the node
// kinds of the block form are drawn, always as text; every link goes through
// the caller's opener and carries no referrer.
import { useMemo, type CSSProperties, type MouseEvent, type ReactNode } from "react";
import { openExternalUrl } from "../../shared/channel";
import { parseBriefingBlocks, type BriefingBlock, type BriefingInline } from "./blocks";
import { safeLinkHref } from "./safeLink";

export const LINK_LABEL_MAX = 56;
const PLAIN_HOST = /^[A-Za-z0-9.-]+(?::\d+)?$/;

function webTarget(href: string): URL | null {
  if (!/^https?:\/\//i.test(href)) return null;
  try {
    return new URL(href);
  } catch {
    return null;
  }
}

/** The host a web link really goes to, without a leading "www." for a plain host; null for others. */
export function linkHost(href: string): string | null {
  const url = webTarget(href);
  if (!url || url.host === "") return null;
  return PLAIN_HOST.test(url.host) ? url.host.replace(/^www\./i, "") : url.host;
}

/** What a link shows: its text, or for a long text the short form of its web address. */
export function linkLabel(text: string, href: string): string {
  if (text.length <= LINK_LABEL_MAX || /^mailto:/i.test(href)) return text;
  const url = webTarget(href);
  if (!url || !PLAIN_HOST.test(url.host)) return text;
  const host = url.host.replace(/^www\./i, "");
  return url.pathname !== "/" && url.pathname !== "" ? `${host}/...` : host;
}

/** The host to show after a link whose text does not name it. */
export function linkHostHint(text: string, href: string): string | null {
  const host = linkHost(href);
  if (host === null) return null;
  return text.toLowerCase().includes(host.toLowerCase()) ? null : host;
}

const LINK_RUN = /(?:https?:\/\/|mailto:)[^\s<>"']+|[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)+/gi;
const TRAILING = /[.,;:!?)\]}'"]+$/;

export type TextPiece = { kind: "text"; text: string } | { kind: "link"; text: string; href: string };

/** A text cut into plain runs and links (web and mail addresses). */
export function linkifyText(text: string): TextPiece[] {
  const out: TextPiece[] = [];
  const plain = (t: string) => {
    if (t === "") return;
    const last = out[out.length - 1];
    if (last && last.kind === "text") last.text += t;
    else out.push({ kind: "text", text: t });
  };
  let at = 0;
  for (const m of text.matchAll(LINK_RUN)) {
    const run = m[0].replace(TRAILING, "");
    const href = run === "" ? null : safeLinkHref(run);
    plain(text.slice(at, m.index));
    if (href === null || /^mailto:$/i.test(run) || /^(?:https?:\/\/)$/i.test(run)) plain(m[0]);
    else {
      out.push({ kind: "link", text: run, href });
      plain(m[0].slice(run.length));
    }
    at = m.index! + m[0].length;
  }
  plain(text.slice(at));
  return out;
}

/** A quoted reply flattened onto one line, broken again into one line per quote mark. */
export function splitFlattenedQuotes(text: string): string {
  if (text.includes("\n")) return text;
  if (!/^\s*>/.test(text) && !/\s> >/.test(text)) return text;
  const marks = text.match(/ >(?= |>|$)/g);
  if (!marks || marks.length < 3) return text;
  return text.replace(/ >(?= |>|$)/g, "\n>");
}

export type OpenLink = (href: string) => void;

/** Opens a link in the desktop's browser or mail program, never in the page. */
export const openBriefingLink: OpenLink = (href) => {
  openExternalUrl(href).catch((e) => console.error("Failed to open link:", e));
};

/** A link that opens through the caller on click and middle click, never in the page. */
export function ExternalLink({
  href,
  onOpenLink,
  children,
  className,
  title,
}: {
  href: string;
  onOpenLink: OpenLink;
  children: ReactNode;
  className?: string;
  title?: string;
}) {
  const open = (e: MouseEvent) => {
    e.preventDefault();
    onOpenLink(href);
  };
  return (
    <a
      href={href}
      className={className}
      title={title}
      rel="noreferrer noopener"
      referrerPolicy="no-referrer"
      onClick={open}
      onAuxClick={(e) => {
        if (e.button === 1) open(e);
      }}
    >
      {children}
    </a>
  );
}

function BriefingLink({ text, href, onOpenLink, hint }: { text: string; href: string; onOpenLink: OpenLink; hint: boolean }) {
  const host = hint ? linkHostHint(text, href) : null;
  return (
    <>
      <ExternalLink href={href} title={href} onOpenLink={onOpenLink}>
        {linkLabel(text, href)}
      </ExternalLink>
      {host !== null ? <span className="briefing-link-host"> ({host})</span> : null}
    </>
  );
}

function LinkedText({ text, onOpenLink }: { text: string; onOpenLink: OpenLink }) {
  return (
    <>
      {linkifyText(text).map((p, i) => {
        if (p.kind === "text") return <span key={i}>{p.text}</span>;
        const label = linkLabel(p.text, p.href);
        return (
          <ExternalLink key={i} href={p.href} title={label !== p.text ? p.text : undefined} onOpenLink={onOpenLink}>
            {label}
          </ExternalLink>
        );
      })}
    </>
  );
}

export function BriefingInlines({ nodes, onOpenLink }: { nodes: BriefingInline[]; onOpenLink: OpenLink }) {
  return (
    <>
      {nodes.map((n, i) => {
        if (n.kind === "text") return <LinkedText key={i} text={n.text} onOpenLink={onOpenLink} />;
        if (n.kind === "link") return <BriefingLink key={i} text={n.text} href={n.href} onOpenLink={onOpenLink} hint />;
        const inner = <BriefingInlines nodes={n.children} onOpenLink={onOpenLink} />;
        return n.strong ? <strong key={i}>{inner}</strong> : <em key={i}>{inner}</em>;
      })}
    </>
  );
}

const HEADING_PX = { 1: 17, 2: 15, 3: 14 } as const;
const quoteStyle: CSSProperties = {
  color: "var(--text-muted, #6b7280)",
  borderLeft: "3px solid var(--border, #d1d5db)",
  paddingLeft: 12,
  marginLeft: 4,
};

type Group = { list: true; ordered: boolean; items: Extract<BriefingBlock, { kind: "listItem" }>[] } | { list: false; block: BriefingBlock };

function groupBlocks(blocks: BriefingBlock[]): Group[] {
  const groups: Group[] = [];
  for (const b of blocks) {
    const last = groups[groups.length - 1];
    if (b.kind === "listItem") {
      if (last && last.list && last.ordered === b.ordered) last.items.push(b);
      else groups.push({ list: true, ordered: b.ordered, items: [b] });
    } else groups.push({ list: false, block: b });
  }
  return groups;
}

function Block({ block, onOpenLink }: { block: BriefingBlock; onOpenLink: OpenLink }): ReactNode {
  switch (block.kind) {
    case "rule":
      return <hr />;
    case "heading":
      return (
        <div role="heading" aria-level={block.level} style={{ fontSize: HEADING_PX[block.level], fontWeight: 600, margin: "8px 0 4px" }}>
          <BriefingInlines nodes={block.children} onOpenLink={onOpenLink} />
        </div>
      );
    case "quote":
      return (
        <blockquote style={quoteStyle}>
          <BriefingInlines nodes={block.children} onOpenLink={onOpenLink} />
        </blockquote>
      );
    case "row":
      return (
        <div className="briefing-row" style={{ display: "flex", flexWrap: "wrap", gap: "4px 16px" }}>
          {block.cells.map((cell, i) => (
            <span key={i}>
              <BriefingInlines nodes={cell} onOpenLink={onOpenLink} />
            </span>
          ))}
        </div>
      );
    case "paragraph":
      return (
        <p>
          <BriefingInlines nodes={block.children} onOpenLink={onOpenLink} />
        </p>
      );
    default:
      return null;
  }
}

/** A stored message's blocks, as the reader shows them. */
export function BriefingBlocksView({ blocks, onOpenLink }: { blocks: BriefingBlock[]; onOpenLink: OpenLink }) {
  return (
    <div className="briefing-blocks">
      {groupBlocks(blocks).map((g, i) =>
        g.list ? (
          <div key={i} role="list" className="briefing-list">
            {g.items.map((item, n) => (
              <div key={n} role="listitem" style={{ display: "flex", gap: 6, marginLeft: item.depth * 16 }}>
                <span aria-hidden="true">{g.ordered ? `${n + 1}.` : "•"}</span>
                <span>
                  <BriefingInlines nodes={item.children} onOpenLink={onOpenLink} />
                </span>
              </div>
            ))}
          </div>
        ) : (
          <Block key={i} block={g.block} onOpenLink={onOpenLink} />
        ),
      )}
    </div>
  );
}

/** The plain-text fallback: line breaks kept, addresses made links. */
export function BriefingPlainText({ text, onOpenLink }: { text: string; onOpenLink: OpenLink }) {
  return (
    <div className="briefing-plain" style={{ whiteSpace: "pre-wrap", overflowWrap: "anywhere" }}>
      <LinkedText text={splitFlattenedQuotes(text)} onOpenLink={onOpenLink} />
    </div>
  );
}

/** A stored body: its blocks when they read back valid, else its plain text. */
export function BriefingBodyView({
  text,
  blocks,
  onOpenLink = openBriefingLink,
}: {
  text: string;
  blocks: string | BriefingBlock[] | null | undefined;
  onOpenLink?: OpenLink;
}) {
  const parsed = useMemo(() => (Array.isArray(blocks) ? blocks : parseBriefingBlocks(blocks)), [blocks]);
  return parsed ? <BriefingBlocksView blocks={parsed} onOpenLink={onOpenLink} /> : <BriefingPlainText text={text} onOpenLink={onOpenLink} />;
}
