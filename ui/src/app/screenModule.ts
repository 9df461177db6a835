import { createElement, useEffect, useState, type ComponentType } from "react";

// A screen in a chunk of its own, loaded when the screen is first drawn and
// drawn by an update of its own once the chunk is in. Not React.lazy: React
// holds a suspended screen's content back until 300 ms after its empty
// fallback appeared, so every tab's first opening waited that out, however
// soon its chunk came. A chunk that fails to load fails the screen, as a
// lazy one does.
export function loadedWhenShown<P extends object>(load: () => Promise<ComponentType<P>>): ComponentType<P> {
  let loaded: ComponentType<P> | null = null;
  let failed: { reason: unknown } | null = null;
  let loading: Promise<void> | null = null;
  const start = () =>
    (loading ??= load().then(
      (screen) => {
        loaded = screen;
      },
      (reason: unknown) => {
        failed = { reason };
      },
    ));
  return function LoadedScreen(props: P) {
    const [, setArrived] = useState(false);
    if (!loaded && !failed) void start();
    useEffect(() => {
      if (loaded || failed) return;
      let live = true;
      void start().then(() => live && setArrived(true));
      return () => {
        live = false;
      };
    }, []);
    if (failed) throw failed.reason;
    return loaded ? createElement(loaded, props) : null;
  };
}
