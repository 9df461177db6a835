import { useId, useRef, type ReactNode } from "react";
import { useDialogKeys } from "./useDialogKeys";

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
  const dialogRef = useRef<HTMLDivElement>(null);
  const titleId = useId();
  useDialogKeys(dialogRef, onClose);

  return (
    <div className="modal-overlay modal-overlay--frame" onClick={onClose}>
      <div
        ref={dialogRef}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        className={`modal-frame ${maxWidthClassName}${compact ? " modal-frame--compact" : ""}`}
        onClick={(e) => e.stopPropagation()}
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
      </div>
    </div>
  );
}
