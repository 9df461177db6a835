import { StrictMode, useEffect } from "react";
import { createRoot, type Root } from "react-dom/client";
import { initProductAnalytics } from "../analytics/productAnalytics";
import { recordDiagnostic } from "../diagnostics/store";
import { setJournalWriteReporter } from "../shared/storage/journals";
import { loadPipelineJournals } from "../triage/pipeline/storedJournals";
import { App } from "./App";
import { ErrorBoundary } from "./ErrorBoundary";
import { startupRead } from "./startupReads";
import { applyFrameFont } from "./frameFont";

// A store that could not be saved is told on the Diagnostics tab, as a
// stored value that could not be used is.
setJournalWriteReporter((store, problem, title = "Could not save") => {
  const failed = title.startsWith("Could not");
  if (failed) console.warn(`${title} the ${store} store: ${problem}`);
  recordDiagnostic({ kind: "other", status: failed ? "error" : "info", title, detail: `${store}: ${problem}` });
});

function FrameShown({ onShown }: { onShown: () => void }) {
  useEffect(() => {
    if (!performance.getEntriesByName("tandrel:frame").length) performance.mark("tandrel:frame");
    onShown();
  }, [onShown]);
  return null;
}

// Settles once the frame has rendered and the page's journals are read;
// the frame draws while they are (their stores wait for them).
export async function boot(root: HTMLElement): Promise<Root> {
  initProductAnalytics();
  const checkFrameFont = applyFrameFont();
  let frameShown!: () => void;
  const shown = new Promise<void>((resolve) => (frameShown = resolve));
  void shown.then(() => setTimeout(checkFrameFont, 0));
  // An answer that lands before the frame is shown is read after it: reading
  // and taking in the journals costs tens of milliseconds the first drawing
  // would wait on.
  const read = startupRead("page_store", shown);
  const journals = loadPipelineJournals(read);
  const frame = createRoot(root);
  frame.render(
    <StrictMode>
      <ErrorBoundary>
        <App />
      </ErrorBoundary>
      <FrameShown onShown={frameShown} />
    </StrictMode>,
  );
  try {
    await journals;
  } catch (e) {
    // The stores stay refused: nothing is decided or written from them.
    frame.unmount();
    throw e;
  }
  return frame;
}
