// The test StatusNotifierWatcher (sni_watcher.py) seen from a test: the
// program's tray item registers with it, and it reads and clicks the item's
// menu over D-Bus on the session bus the test runs in.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(fn, timeoutMs = 15000) {
  const start = Date.now();
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() - start > timeoutMs) throw new Error("timed out waiting");
    await sleep(100);
  }
}

export function startWatcher() {
  const proc = spawn("/usr/bin/python3", [join(here, "sni_watcher.py")], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = [];
  createInterface({ input: proc.stdout }).on("line", (l) => {
    const msg = JSON.parse(l);
    lines.push(msg);
  });
  const next = (pred) => waitFor(() => lines.find(pred));
  return {
    proc,
    next,
    async ask(cmd, key) {
      const seen = lines.length;
      proc.stdin.write(cmd + "\n");
      return waitFor(() => lines.slice(seen).find((m) => key in m || "error" in m));
    },
    stop() {
      proc.stdin.end();
      proc.kill();
    },
  };
}
