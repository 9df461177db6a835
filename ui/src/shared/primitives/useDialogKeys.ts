// Keyboard rules shared by the modal dialogs: Escape closes the dialog and
// goes no further, Tab stays inside, focus enters on open and goes back to
// where it was on close. Open dialogs form a stack and only the topmost one
// hears the keyboard, so Escape closes one dialog at a time.
import { useEffect, useLayoutEffect, useRef, type RefObject } from "react";

const FOCUSABLE = [
  "button:not([disabled])",
  "input:not([disabled])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  "a[href]",
  '[tabindex]:not([tabindex="-1"])',
].join(",");

export function focusableIn(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE));
}

interface OpenDialog {
  root: () => HTMLElement | null;
  escape: () => void;
}

const stack: OpenDialog[] = [];

// Capture on the window, so the dialog hears keys before the page does.
function onKey(e: KeyboardEvent) {
  const top = stack[stack.length - 1];
  if (!top) return;
  if (e.key === "Escape") {
    // A field inside the dialog may take Escape for itself (clearing a filter).
    if (e.target instanceof HTMLElement && e.target.dataset.dialogEscape === "local") return;
    e.preventDefault();
    e.stopImmediatePropagation();
    top.escape();
    return;
  }
  if (e.key !== "Tab") return;
  const root = top.root();
  if (!root) return;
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

export function useDialogKeys(dialogRef: RefObject<HTMLElement | null>, onEscape: () => void) {
  const escapeRef = useRef(onEscape);
  useLayoutEffect(() => {
    escapeRef.current = onEscape;
  });

  useEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const dialog = dialogRef.current;
    if (dialog && !dialog.contains(document.activeElement)) (focusableIn(dialog)[0] ?? dialog).focus();

    const entry: OpenDialog = { root: () => dialogRef.current, escape: () => escapeRef.current() };
    if (stack.length === 0) window.addEventListener("keydown", onKey, true);
    stack.push(entry);
    return () => {
      stack.splice(stack.indexOf(entry), 1);
      if (stack.length === 0) window.removeEventListener("keydown", onKey, true);
      if (before && before.isConnected) before.focus();
    };
  }, [dialogRef]);
}
