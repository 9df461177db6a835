import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { initProductAnalytics } from "../analytics/productAnalytics";
import { App } from "./App";
import { ErrorBoundary } from "./ErrorBoundary";

export function boot(root: HTMLElement): void {
  initProductAnalytics();
  createRoot(root).render(
    <StrictMode>
      <ErrorBoundary>
        <App />
      </ErrorBoundary>
    </StrictMode>,
  );
}
