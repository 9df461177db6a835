import { Component, type ErrorInfo, type ReactNode } from "react";

interface State {
  error: unknown;
  failed: boolean;
}

// Any rendering error replaces the whole page with a plain notice.
export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null, failed: false };

  static getDerivedStateFromError(error: unknown): State {
    return { error, failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error("Tandrel failed to load:", error, info.componentStack);
  }

  render() {
    if (!this.state.failed) return this.props.children;
    const e = this.state.error;
    const message = e instanceof Error && e.message ? e.message : typeof e === "string" && e ? e : "Unknown error";
    return (
      <div className="load-failure" role="alert">
        <h1>Tandrel failed to load</h1>
        <p>The app hit an unexpected error during startup.</p>
        <pre>{message}</pre>
      </div>
    );
  }
}
