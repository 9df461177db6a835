import { ScreenPlaceholder } from "../../shared/ScreenPlaceholder";

export function SubscriptionsScreen(_props: Record<string, unknown>) {
  return <ScreenPlaceholder title="Subscriptions" />;
}
