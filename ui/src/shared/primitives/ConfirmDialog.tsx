import { useId, type ReactNode } from "react";
import { DialogShell, DialogTitleBar } from "./DialogShell";

export interface ConfirmDialogProps {
  open: boolean;
  title: ReactNode;
  description?: ReactNode;
  confirmLabel?: string;
  cancelLabel?: string;
  // Not yet confirmable: what it would confirm is still being worked out.
  confirmDisabled?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}

// Never closes itself: the caller owns `open`.
export function ConfirmDialog(props: ConfirmDialogProps) {
  if (!props.open) return null;
  return <OpenConfirmDialog {...props} />;
}

function OpenConfirmDialog({
  title,
  description,
  confirmLabel = "Confirm",
  cancelLabel = "Cancel",
  confirmDisabled = false,
  onConfirm,
  onCancel,
}: ConfirmDialogProps) {
  const titleId = useId();
  const descriptionId = useId();

  return (
    <DialogShell
      overlayClassName="modal-overlay--confirm"
      className="confirm-dialog"
      role="alertdialog"
      labelledBy={titleId}
      describedBy={description !== undefined ? descriptionId : undefined}
      onDismiss={onCancel}
    >
      <DialogTitleBar block="confirm-dialog" titleId={titleId} title={title} onClose={onCancel} />
      {description !== undefined && (
        <div id={descriptionId} className="confirm-dialog__description">
          {description}
        </div>
      )}
      <div className="confirm-dialog__actions">
        <button type="button" className="button button--secondary" onClick={onCancel}>
          {cancelLabel}
        </button>
        <button type="button" className="button button--rose" onClick={onConfirm} disabled={confirmDisabled}>
          {confirmLabel}
        </button>
      </div>
    </DialogShell>
  );
}
