// The notices of one place's store files. While a file that place shows
// cannot be read, its data is left out rather than shown as empty, and that
// notice stays until the file reads again.
import type { ReactNode } from "react";
import { dismissStoredFileProblem, placeOf, useStoredFileProblems, type ProblemPlace } from "./problems";

export function StoredFileNotices({ place, children }: { place: ProblemPlace | string; children?: ReactNode }) {
  const problems = useStoredFileProblems().filter((p) => placeOf(p.store).place === place);
  const unread = problems.some((p) => p.outcome === "read_failed" && placeOf(p.store).hides);
  return (
    <>
      {problems.map((p) => (
        <div
          key={p.id}
          className={`banner stored-file-notice stored-file-notice--${p.outcome} banner--${p.outcome === "read_failed" ? "danger" : "warning"}`}
          role="alert"
          data-store={p.store}
        >
          <span aria-hidden="true">⚠</span>
          <span className="banner__text">{p.message}</span>
          {!(p.outcome === "read_failed" && placeOf(p.store).hides) && (
            <button type="button" className="button button--small button--ghost" onClick={() => dismissStoredFileProblem(p.id)}>
              Dismiss
            </button>
          )}
        </div>
      ))}
      {!unread && children}
    </>
  );
}
