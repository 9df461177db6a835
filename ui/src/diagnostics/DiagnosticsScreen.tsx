import { ScreenPlaceholder } from "../shared/ScreenPlaceholder";

export function DiagnosticsScreen(_props: Record<string, unknown>) {
  return <ScreenPlaceholder title="Diagnostics" />;
}
