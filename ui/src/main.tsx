// The entry holds only what must run first: the start-up reads leave while
// the rest of the interface (React, the frame and every screen's code, which
// index.html fetches beside this file) is still being read and compiled.
import { beginStartupReads } from "./app/startupReads";
import { showLoadFailure } from "./app/loadFailure";
import "./styles.css";

// The moment the page can reach the core; the frame marks its first
// render beside it (a bench reads the two).
performance.mark("tandrel:channel");
beginStartupReads();

const root = document.getElementById("root")!;
import("./app/boot")
  .then((frame) => frame.boot(root))
  .catch((error: unknown) => {
    console.error("Tandrel failed to load:", error);
    showLoadFailure(root, error);
  });
