import { ScreenPlaceholder } from "../../shared/ScreenPlaceholder";

export function InboxCleanerScreen(_props: Record<string, unknown>) {
  return <ScreenPlaceholder title="Inbox Cleaner" />;
}
