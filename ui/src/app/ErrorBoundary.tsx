import { Component, type ErrorInfo, type ReactNode } from "react";
import { LOAD_FAILURE_HEADING, LOAD_FAILURE_TEXT, loadFailureMessage } from "./loadFailure";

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
    const message = loadFailureMessage(this.state.error);
    return (
      <div className="load-failure" role="alert">
        <h1>{LOAD_FAILURE_HEADING}</h1>
        <p>{LOAD_FAILURE_TEXT}</p>
        <pre>{message}</pre>
      </div>
    );
  }
}
