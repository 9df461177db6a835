import { useId, type ReactNode } from "react";
import { DialogShell } from "./DialogShell";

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
      <div className="modal-frame__header">
        <h2 id={titleId} className="modal-frame__title">
          {title}
        </h2>
        <button type="button" className="icon-button" aria-label="Close" onClick={onClose}>
          ✕
        </button>
      </div>
      <div className="modal-frame__body">{children}</div>
      {footer !== undefined && (
        <div className={`modal-frame__footer${noFooterBorder ? "" : " modal-frame__footer--border"}`}>{footer}</div>
      )}
    </DialogShell>
  );
}
