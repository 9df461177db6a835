import { useId, type ReactNode } from "react";
import { DialogShell, DialogTitleBar } from "./DialogShell";

export interface ModalFrameProps {
  title: ReactNode;
  onClose: () => void;
  children?: ReactNode;
  footer?: ReactNode;
  maxWidthClassName?: string;
  noFooterBorder?: boolean;
  compact?: boolean;
}

export function ModalFrame({
  title,
  onClose,
  children,
  footer,
  maxWidthClassName = "max-w-48rem",
  noFooterBorder = false,
  compact = false,
}: ModalFrameProps) {
  const titleId = useId();

  return (
    <DialogShell
      overlayClassName="modal-overlay--frame"
      className={`modal-frame ${maxWidthClassName}${compact ? " modal-frame--compact" : ""}`}
      role="dialog"
      labelledBy={titleId}
      onDismiss={onClose}
    >
      <DialogTitleBar block="modal-frame" titleId={titleId} title={title} onClose={onClose} />
      <div className="modal-frame__body">{children}</div>
      {footer !== undefined && (
        <div className={`modal-frame__footer${noFooterBorder ? "" : " modal-frame__footer--border"}`}>{footer}</div>
      )}
    </DialogShell>
  );
}
