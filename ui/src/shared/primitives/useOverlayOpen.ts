import { useLayoutEffect } from "react";

// Marks the page while an overlay is open: the blur of what it covers is
// styled only under that mark. Unmarked, every change to a long list made
// the web view check the whole page's styles against the blur's selectors.
let open = 0;
export function useOverlayOpen() {
  useLayoutEffect(() => {
    if (open++ === 0) document.documentElement.classList.add("overlay-open");
    return () => {
      if (--open === 0) document.documentElement.classList.remove("overlay-open");
    };
  }, []);
}
