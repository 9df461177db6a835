import { ScreenPlaceholder } from "../shared/ScreenPlaceholder";

export function ActivityScreen(_props: Record<string, unknown>) {
  return <ScreenPlaceholder title="Activity" />;
}
