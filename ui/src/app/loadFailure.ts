// The start-up failure notice, shared by the frame's error boundary and by
// the entry when the frame's own code cannot be loaded (then there is no
// React to draw it: it is built from plain elements, text only).
export const LOAD_FAILURE_HEADING = "Tandrel failed to load";
export const LOAD_FAILURE_TEXT = "The app hit an unexpected error during startup.";

export function loadFailureMessage(e: unknown): string {
  return e instanceof Error && e.message ? e.message : typeof e === "string" && e ? e : "Unknown error";
}

export function showLoadFailure(root: HTMLElement, e: unknown): void {
  const notice = document.createElement("div");
  notice.className = "load-failure";
  notice.setAttribute("role", "alert");
  const heading = document.createElement("h1");
  heading.textContent = LOAD_FAILURE_HEADING;
  const text = document.createElement("p");
  text.textContent = LOAD_FAILURE_TEXT;
  const message = document.createElement("pre");
  message.textContent = loadFailureMessage(e);
  notice.append(heading, text, message);
  root.replaceChildren(notice);
}
