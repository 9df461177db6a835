import { ScreenPlaceholder } from "../../shared/ScreenPlaceholder";

export function RulesScreen(_props: Record<string, unknown>) {
  return <ScreenPlaceholder title="Rules" />;
}
