// The stylesheet's font list names fonts few machines have. The web view
// looks up every name it passes over once for each size and weight in use,
// and the frame's first drawing uses many: asked which of them this machine
// draws, the page names only those. Text looks as it did: a name drawn in no
// font of its own adds nothing to the list. Asking costs the start about
// 20 ms, so the answer is kept: a start uses the last one and asks again
// once the frame is drawn, for fonts installed or removed since.
import { readStoredChecked, writeStoredJson } from "../shared/storage/localJson";
import { record, text } from "../shared/storage/shape";

export const FRAME_FONT_KEY = "tandrel:frameFont";
const keptShape = record({ list: text, kept: text });

const GENERIC = new Set(["serif", "sans-serif", "monospace", "cursive", "fantasy"]);
const SAMPLE = "Hamburgefonstiv 0123 Wm";

// With a font of its own, text in `family` differs in width from at least
// one of two unlike generic fonts it would otherwise fall back to.
function drawn(ctx: CanvasRenderingContext2D, family: string): boolean {
  const width = (font: string) => {
    ctx.font = `32px ${font}`;
    return ctx.measureText(SAMPLE).width;
  };
  return ["serif", "monospace"].some((generic) => width(`${family}, ${generic}`) !== width(generic));
}

export function drawnFamilies(list: string, isDrawn: (family: string) => boolean): string {
  const families = list.split(",").map((f) => f.trim()).filter(Boolean);
  return families.filter((f) => GENERIC.has(f.replace(/["']/g, "").toLowerCase()) || isDrawn(f)).join(", ");
}

// Which of the list's names this machine draws; null where nothing can tell.
function ask(list: string): string | null {
  const ctx = document.createElement("canvas").getContext("2d");
  if (!ctx) return null;
  return drawnFamilies(list, (f) => drawn(ctx, f)) || list;
}

// Names the drawn fonts before the first drawing: the kept answer for this
// stylesheet's list, else asked now. Returns the check to run once the
// frame is drawn, which keeps and names a changed answer.
export function applyFrameFont(root: HTMLElement = document.documentElement): () => void {
  // The stylesheet's own list: nothing has named fonts on the root yet.
  const list = getComputedStyle(root).fontFamily;
  if (!list) return () => {};
  const stored = readStoredChecked(FRAME_FONT_KEY, keptShape, null);
  const known = stored?.list === list ? stored.kept : null;
  let named = known ?? ask(list);
  if (named === null) return () => {};
  if (named !== list) root.style.fontFamily = named;
  if (known === null) {
    writeStoredJson(FRAME_FONT_KEY, { list, kept: named });
    return () => {};
  }
  return () => {
    const now = ask(list);
    // Naming again lays out every element's text: only for a change.
    if (now === null || now === named) return;
    named = now;
    writeStoredJson(FRAME_FONT_KEY, { list, kept: now });
    root.style.fontFamily = now === list ? "" : now;
  };
}
