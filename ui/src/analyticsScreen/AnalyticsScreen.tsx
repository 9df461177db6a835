import { ScreenPlaceholder } from "../shared/ScreenPlaceholder";

export function AnalyticsScreen(_props: Record<string, unknown>) {
  return <ScreenPlaceholder title="Analytics" />;
}
