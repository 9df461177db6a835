// Runs the core's mime_matrix program for the interface's tests and reads
// back what it wrote: each case's line of cases.jsonl (or malformed.jsonl)
// and its file's bytes. The program's path comes from TANDREL_MIME_MATRIX
// (set by scripts/test).
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export function mimeMatrixProgram() {
  const configured = process.env.TANDREL_MIME_MATRIX;
  if (!configured) return null;
  if (!existsSync(configured)) throw new Error(`TANDREL_MIME_MATRIX names a missing program: ${configured}`);
  return configured;
}

export function mimeMatrixCases(program, layer = "generated") {
  const dir = mkdtempSync(join(tmpdir(), "tandrel-mime-matrix-"));
  try {
    execFileSync(program, [dir], { encoding: "utf8", maxBuffer: 1 << 26 });
    const file = layer === "malformed" ? "malformed.jsonl" : "cases.jsonl";
    return readFileSync(join(dir, file), "utf8")
      .split("\n")
      .filter((l) => l.trim() !== "")
      .map((l) => {
        const c = JSON.parse(l);
        return { ...c, bytes: new Uint8Array(readFileSync(join(dir, c.eml))) };
      });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
