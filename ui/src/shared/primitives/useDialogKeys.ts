// Keyboard and focus rules shared by the modal dialogs: the rest of the page
// is inert while one is open, focus enters on open, Tab stays inside, Escape
// closes the dialog and goes no further, and focus goes back to where it was
// on close. Open dialogs form a stack and only the topmost one that is shown
// hears the keyboard, so Escape closes one dialog at a time.
import { useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { focusableIn, refocus, remember, type Remembered } from "./refocus";

interface OpenDialog {
  root: () => HTMLElement | null;
  escape: () => void;
  before: Opener | null;
}

// A dialog opened from inside another one (a confirmation that leads on to
// the dialog it confirms) can outlive it: once that dialog has closed, the
// focus goes where that dialog would have sent it.
type Opener = Remembered & { host: OpenDialog | null };

function returnTo(before: Opener | null): Opener | null {
  let o = before;
  while (o && o.host && !stack.includes(o.host) && !o.el.isConnected) o = o.host.before;
  return o;
}

const stack: OpenDialog[] = [];

const shown = (root: HTMLElement | null): root is HTMLElement => !!root && root.isConnected && root.closest("[hidden]") === null;

// The latest shown dialog, or one shown inside it: effects run children
// first, so a question inside the wizard registers before the wizard does.
function topDialog(): { entry: OpenDialog; root: HTMLElement } | null {
  const open = stack.flatMap((entry) => {
    const root = entry.root();
    return shown(root) ? [{ entry, root }] : [];
  });
  let top = open[open.length - 1];
  if (!top) return null;
  for (;;) {
    const inner = open.find((o) => o !== top && top.root.contains(o.root));
    if (!inner) return top;
    top = inner;
  }
}

// Elements this module made inert; others' own inert marks are left alone.
let madeInert = new Set<Element>();

function isolateTop(): HTMLElement | null {
  const root = topDialog()?.root ?? null;
  const next = new Set<Element>();
  for (let node: Element | null = root; node && node !== document.body && node.parentElement; node = node.parentElement) {
    for (const sibling of node.parentElement.children) {
      if (sibling !== node && (madeInert.has(sibling) || !sibling.hasAttribute("inert"))) next.add(sibling);
    }
  }
  madeInert.forEach((el) => next.has(el) || el.removeAttribute("inert"));
  next.forEach((el) => el.hasAttribute("inert") || el.setAttribute("inert", ""));
  madeInert = next;
  return root;
}

// Screens come and go and tabs are hidden while a dialog is open: the
// inert marks follow the page.
let observer: MutationObserver | null = null;
let pending = false;
function watchPage(on: boolean) {
  if (!on) {
    observer?.disconnect();
    observer = null;
    return;
  }
  if (observer || typeof MutationObserver === "undefined") return;
  observer = new MutationObserver(() => {
    if (pending) return;
    pending = true;
    queueMicrotask(() => {
      pending = false;
      if (stack.length === 0) return;
      const root = isolateTop();
      if (root) keepFocusIn(root);
    });
  });
  observer.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["hidden", "disabled"] });
}

// The control that last had the focus, or was pressed, inside the top
// dialog. A step of a dialog can remove it (a wizard's next page, a form that
// closes once its work is done), and the focus would fall out of the dialog
// to the page.
let lastFocus: { control: Remembered; root: HTMLElement } | null = null;

function onFocusIn(e: FocusEvent) {
  const root = topDialog()?.root;
  if (root && e.target instanceof HTMLElement && root.contains(e.target)) lastFocus = { control: remember(e.target, root), root };
}

// A button pressed with the mouse need not take the focus, yet it is the
// control that opened a dialog drawn right after.
const PRESS_WINDOW_MS = 1500;
let lastPress: { el: HTMLElement; at: number } | null = null;

function onPress(e: MouseEvent) {
  const el = e.target instanceof Element ? e.target.closest<HTMLElement>("button, a[href], [role=button], input, select, textarea") : null;
  if (!el) return;
  lastPress = { el, at: Date.now() };
  const root = topDialog()?.root;
  if (root && root.contains(el)) lastFocus = { control: remember(el, root), root };
}
if (typeof document !== "undefined") document.addEventListener("click", onPress, true);

function openerNow(): HTMLElement | null {
  const active = document.activeElement;
  if (active instanceof HTMLElement && active !== document.body) return active;
  return lastPress && lastPress.el.isConnected && Date.now() - lastPress.at < PRESS_WINDOW_MS ? lastPress.el : null;
}

function keepFocusIn(root: HTMLElement) {
  const active = document.activeElement;
  if (active && active !== document.body) return;
  if (!lastFocus || lastFocus.root !== root) return;
  refocus(lastFocus.control, root);
}

// Capture on the window, so the dialog hears keys before the page does.
function onKey(e: KeyboardEvent) {
  const top = topDialog();
  if (!top) return;
  if (e.key === "Escape") {
    // A field inside the dialog may take Escape for itself (clearing a filter).
    if (e.target instanceof HTMLElement && e.target.dataset.dialogEscape === "local") return;
    e.preventDefault();
    e.stopImmediatePropagation();
    top.entry.escape();
    return;
  }
  if (e.key !== "Tab") return;
  const root = top.root;
  e.preventDefault();
  const items = focusableIn(root);
  if (items.length === 0) {
    root.focus();
    return;
  }
  const active = document.activeElement;
  const index = active instanceof HTMLElement && root.contains(active) ? items.indexOf(active) : -2;
  const first = items[0];
  const last = items[items.length - 1];
  if (index === -2) (e.shiftKey ? last : first).focus();
  else if (e.shiftKey) (index <= 0 ? last : items[index - 1]).focus();
  else (index < 0 || index === items.length - 1 ? first : items[index + 1]).focus();
}

function focusInto(root: HTMLElement) {
  if (!root.contains(document.activeElement)) (focusableIn(root)[0] ?? root).focus();
}

/** `onEscape` null: the dialog must be answered, and Escape does nothing. */
export function useDialogKeys(dialogRef: RefObject<HTMLElement | null>, onEscape: (() => void) | null) {
  const escapeRef = useRef(onEscape);
  useLayoutEffect(() => {
    escapeRef.current = onEscape;
  });

  // Taken while the dialog is first drawn: by the time effects run, a field
  // of the dialog may already have taken the focus for itself.
  const [before] = useState((): Opener | null => {
    const opener = openerNow();
    if (!opener) return null;
    return { ...remember(opener), host: stack.find((e) => e.root()?.contains(opener)) ?? null };
  });

  useEffect(() => {
    const entry: OpenDialog = { root: () => dialogRef.current, escape: () => escapeRef.current?.(), before };
    if (stack.length === 0) {
      window.addEventListener("keydown", onKey, true);
      document.addEventListener("focusin", onFocusIn);
    }
    stack.push(entry);
    watchPage(true);
    const top = isolateTop();
    if (top) focusInto(top);
    return () => {
      stack.splice(stack.indexOf(entry), 1);
      if (stack.length === 0) {
        window.removeEventListener("keydown", onKey, true);
        document.removeEventListener("focusin", onFocusIn);
        watchPage(false);
        lastFocus = null;
      }
      const next = isolateTop();
      const back = returnTo(before);
      if (next && (!back || (back.el.isConnected && !next.contains(back.el)))) focusInto(next);
      else refocus(back, next ?? document.body);
    };
  }, [dialogRef, before]);
}
