// The overlay and card that both modal dialogs share: a click on the overlay
// dismisses, clicks inside stay inside, and the keyboard rules apply.
import { useRef, type ReactNode } from "react";
import { useDialogKeys } from "./useDialogKeys";
import { useOverlayOpen } from "./useOverlayOpen";

export interface DialogShellProps {
  overlayClassName: string;
  className: string;
  role: "dialog" | "alertdialog";
  labelledBy: string;
  describedBy?: string;
  onDismiss: () => void;
  children: ReactNode;
}

export function DialogShell({ overlayClassName, className, role, labelledBy, describedBy, onDismiss, children }: DialogShellProps) {
  const ref = useRef<HTMLDivElement>(null);
  useDialogKeys(ref, onDismiss);
  useOverlayOpen();
  return (
    <div className={`modal-overlay ${overlayClassName}`} onClick={onDismiss}>
      <div
        ref={ref}
        role={role}
        aria-modal="true"
        aria-labelledby={labelledBy}
        aria-describedby={describedBy}
        tabIndex={-1}
        className={className}
        onClick={(e) => e.stopPropagation()}
      >
        {children}
      </div>
    </div>
  );
}

// The title with its "✕" close button; `block` names the style block.
export function DialogTitleBar({ block, titleId, title, onClose }: { block: string; titleId: string; title: ReactNode; onClose: () => void }) {
  return (
    <div className={`${block}__header`}>
      <h2 id={titleId} className={`${block}__title`}>
        {title}
      </h2>
      <button type="button" className="icon-button" aria-label="Close" onClick={onClose}>
        ✕
      </button>
    </div>
  );
}
