// The stylesheet's font list names fonts few machines have. The web view
// looks up every name it passes over once for each size and weight in use,
// and the frame's first drawing uses many: asked once here which of them
// this machine draws, the page names only those. Text looks as it did: a
// name drawn in no font of its own adds nothing to the list.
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

export function applyFrameFont(root: HTMLElement = document.documentElement): void {
  const ctx = document.createElement("canvas").getContext("2d");
  const list = getComputedStyle(root).fontFamily;
  if (!ctx || !list) return;
  const kept = drawnFamilies(list, (f) => drawn(ctx, f));
  if (kept && kept !== list) root.style.fontFamily = kept;
}
