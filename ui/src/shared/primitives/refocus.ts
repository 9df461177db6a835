// Where the focus goes when a dialog closes or a step of it removes the
// focused control: back to that control while it can take the focus, else to
// the same control drawn again, else to the heading of what is shown, so the
// focus never falls to the page's body.

const FOCUSABLE = [
  "button:not([disabled])",
  "input:not([disabled])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  "a[href]",
  '[tabindex]:not([tabindex="-1"])',
].join(",");

export function focusableIn(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => el.closest("[hidden], [inert]") === null);
}

// A box of at most one pixel is text kept for screen readers only.
function shown(el: HTMLElement): boolean {
  if (!el.isConnected || el.closest("[hidden], [inert]") !== null) return false;
  if (el.getClientRects().length === 0) return true;
  const r = el.getBoundingClientRect();
  return r.width > 1 || r.height > 1;
}

const nameOf = (el: HTMLElement) => (el.getAttribute("aria-label") ?? el.textContent ?? "").replace(/\s+/g, " ").trim();

function alike(el: HTMLElement, scope: HTMLElement): HTMLElement[] {
  const name = nameOf(el);
  if (name === "") return [];
  const role = el.getAttribute("role");
  return Array.from(scope.querySelectorAll<HTMLElement>(el.tagName)).filter(
    (other) => other.matches(FOCUSABLE) && other.getAttribute("role") === role && nameOf(other) === name && shown(other),
  );
}

// A control kept for later, with whether it was then the only one of its kind
// and name: one of several ("Remove" on every row) has no stand-in once gone.
export interface Remembered {
  el: HTMLElement;
  alone: boolean;
}

export function remember(el: HTMLElement, scope: HTMLElement = document.body): Remembered {
  return { el, alone: alike(el, scope).length === 1 };
}

// A screen that draws its opener again (a header button that hides while its
// dialog is open, a list that re-renders) has a new element for the same
// control: one of the same kind and name, when there is only one.
function sameControl(gone: Remembered, scope: HTMLElement): HTMLElement | null {
  if (!gone.alone) return null;
  const matches = alike(gone.el, scope);
  return matches.length === 1 ? matches[0] : null;
}

// The first heading shown, or the control it sits in.
function heading(scope: HTMLElement): HTMLElement | null {
  const h = Array.from(scope.querySelectorAll<HTMLElement>("h1, h2")).find(shown);
  if (!h) return null;
  const holder = h.parentElement?.closest<HTMLElement>(FOCUSABLE);
  if (holder && scope.contains(holder)) return holder;
  if (!h.hasAttribute("tabindex")) h.setAttribute("tabindex", "-1");
  return h;
}

function take(el: HTMLElement | null): boolean {
  if (!el) return false;
  el.focus();
  return document.activeElement === el;
}

/** `scope` is the open dialog the focus must stay in, or the page's body. */
export function refocus(remembered: Remembered | null, scope: HTMLElement): void {
  const previous = remembered?.el;
  if (previous && scope.contains(previous) && shown(previous) && take(previous)) return;
  if (remembered && !remembered.el.isConnected && take(sameControl(remembered, scope))) return;
  if (take(heading(scope))) return;
  if (scope !== document.body) take(focusableIn(scope)[0] ?? scope);
}
