// The page's reading of generated mail in every shape, transfer encoding and
// charset, and of the same mail with the faults real mailers make, held
// against the reference readers' reading of the same messages (see
// matrixChecks). The corpus comes from the core's mime_matrix program, named
// by TANDREL_MIME_MATRIX (set by scripts/test); the window reads the same
// corpus with its own decoders (tests/e2e/mime_matrix_window.test.mjs).
import { describe, expect, it } from "vitest";
import { mimeMatrixCases, mimeMatrixProgram } from "../../../../tests/mime_matrix/cases.mjs";
import { MATRIX_PATHS, readingProblems, type MatrixCase } from "./matrixChecks";

const program = mimeMatrixProgram();
const generated = (program ? mimeMatrixCases(program) : []) as MatrixCase[];
// A program that writes the malformed layer marks each line with its layer.
const layered = generated.some((c) => c.layer !== undefined);
const malformed = (program && layered ? mimeMatrixCases(program, "malformed") : []) as MatrixCase[];

const rows = (cases: MatrixCase[]) => cases.flatMap((c) => MATRIX_PATHS.map((path) => [`${c.name} (${c.eml}), ${path}`, c, path] as const));

describe.skipIf(!program)("generated mail reads as the reference decoder reads it", () => {
  it("has cases", () => expect(generated.filter((c) => c.clean).length).toBeGreaterThan(0));
  it.each(rows(generated.filter((c) => c.clean)))("%s", (_name, c, path) => expect(readingProblems(c, path)).toEqual([]));
});

describe.skipIf(!program || !layered)("malformed mail reads as the sender wrote it wherever a reference does", () => {
  it("has cases", () => expect(malformed.length).toBeGreaterThan(0));
  it.each(rows(malformed))("%s", (_name, c, path) => expect(readingProblems(c, path)).toEqual([]));
});

describe.skipIf(program)("generated mail against the reference decoder", () => {
  it.skip("needs TANDREL_MIME_MATRIX: the path of the core's mime_matrix program (build/tests/mime_matrix/mime_matrix)", () => {});
});
