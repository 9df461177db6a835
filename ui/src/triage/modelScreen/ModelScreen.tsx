import { ScreenPlaceholder } from "../../shared/ScreenPlaceholder";

export function ModelScreen(_props: Record<string, unknown>) {
  return <ScreenPlaceholder title="AI Model" />;
}
