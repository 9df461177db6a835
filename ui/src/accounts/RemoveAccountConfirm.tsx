// The one confirmation before an account is removed, shared by the Accounts
// screen and the onboarding wizard.
import { ConfirmDialog, markPrivate } from "../shared/primitives";
import type { Account } from "../shared/types";

export function RemoveAccountConfirm({
  account,
  onConfirm,
  onCancel,
}: {
  account: Account | null;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  return (
    <ConfirmDialog
      open={account !== null}
      title="Are you sure?"
      description={
        account
          ? markPrivate(`Remove ${account.email} from Tandrel? This will stop monitoring the account until you add it again.`)
          : undefined
      }
      confirmLabel="Remove account"
      cancelLabel="Cancel"
      onConfirm={onConfirm}
      onCancel={onCancel}
    />
  );
}
