import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { initProductAnalytics } from "./analytics/productAnalytics";
import { App } from "./app/App";
import { ErrorBoundary } from "./app/ErrorBoundary";
import { beginStartupReads } from "./app/startupReads";
import "./styles.css";

initProductAnalytics();
beginStartupReads();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <ErrorBoundary>
      <App />
    </ErrorBoundary>
  </StrictMode>,
);
