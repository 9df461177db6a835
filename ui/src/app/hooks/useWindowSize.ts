// Restores the window size the user left, and remembers each new one.
// Sizes are kept in logical pixels on both sides, so a scaled display does
// not grow the window at every start.
import { useEffect } from "react";
import { callCore } from "../../shared/core";
import { isCommandMissing } from "../../shared/commandErrors";
import { readStoredChecked, writeStoredJson } from "../../shared/storage/localJson";
import { finite, record } from "../../shared/storage/shape";

export const WINDOW_SIZE_KEY = "tandrel:windowSize";
export const MIN_WIDTH = 800;
export const MIN_HEIGHT = 560;
const windowSizeShape = record({ width: finite, height: finite });

export function storedWindowSize(): { width: number; height: number } | null {
  const s = readStoredChecked(WINDOW_SIZE_KEY, windowSizeShape, null);
  if (!s) return null;
  return s.width >= MIN_WIDTH && s.height >= MIN_HEIGHT ? { width: s.width, height: s.height } : null;
}

export function useWindowSize() {
  useEffect(() => {
    const size = storedWindowSize();
    if (size) {
      // A shell that does not offer resizing leaves the window as configured.
      callCore("plugin:window|set_size", { label: "settings", value: { Logical: size } }).catch((e) => {
        if (!isCommandMissing(e)) console.warn("Failed to restore the window size:", e);
      });
    }
    const onResize = () => writeStoredJson(WINDOW_SIZE_KEY, { width: window.innerWidth, height: window.innerHeight });
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);
}
