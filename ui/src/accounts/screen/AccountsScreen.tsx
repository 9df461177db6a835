import { ScreenPlaceholder } from "../../shared/ScreenPlaceholder";

export function AccountsScreen(_props: Record<string, unknown>) {
  return <ScreenPlaceholder title="Accounts" />;
}
