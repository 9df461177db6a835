// Runs the core's analysis_fields program over raw message files for the
// interface's tests. The program's path comes from TANDREL_ANALYSIS_FIELDS
// (set by scripts/test), else the default build folder.
import { execFileSync } from "node:child_process";
import { existsSync, readdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");

export function mailFixturePaths() {
  const dir = join(root, "tests", "fixtures", "mail");
  return readdirSync(dir)
    .filter((f) => f.endsWith(".eml"))
    .sort()
    .map((f) => join(dir, f));
}

export function analysisFieldsProgram() {
  const configured = process.env.TANDREL_ANALYSIS_FIELDS;
  if (configured) {
    if (!existsSync(configured)) throw new Error(`TANDREL_ANALYSIS_FIELDS names a missing program: ${configured}`);
    return configured;
  }
  const built = join(root, "build", "tests", "analysis_fields", "analysis_fields");
  return existsSync(built) ? built : null;
}

export function coreAnalysisFields(program, paths) {
  return JSON.parse(execFileSync(program, paths, { encoding: "utf8", maxBuffer: 256 << 20 }));
}
