import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { initProductAnalytics } from "./analytics/productAnalytics";
import { App } from "./app/App";
import { ErrorBoundary } from "./app/ErrorBoundary";
import "./styles.css";

initProductAnalytics();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <ErrorBoundary>
      <App />
    </ErrorBoundary>
  </StrictMode>,
);
