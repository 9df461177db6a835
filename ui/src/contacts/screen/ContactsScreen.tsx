import { ScreenPlaceholder } from "../../shared/ScreenPlaceholder";

export function ContactsScreen(_props: Record<string, unknown>) {
  return <ScreenPlaceholder title="Contacts" />;
}
