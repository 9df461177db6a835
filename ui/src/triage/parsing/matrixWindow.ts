// Test use only: what the window test runs inside the real window, with the
// engine's own decoders: the corpus checks of matrixChecks over every case in
// one call, the shared table of mail readings, and stateful texts decoded twice.
import { classifierBodyText, decodeEncodedWords } from ".";
import { MATRIX_PATHS, readingProblems, type MatrixCase } from "./matrixChecks";
import { bytesOfBase64, tableReadingProblems, type TableReading } from "./readingChecks";

export function readCorpus(cases: MatrixCase[]): { compared: number; problems: string[] } {
  const problems: string[] = [];
  let compared = 0;
  for (const c of cases)
    for (const path of MATRIX_PATHS) {
      compared++;
      for (const p of readingProblems(c, path)) problems.push(`${c.name} (${c.eml}): ${p}`);
    }
  return { compared, problems };
}

export function readTable(readings: TableReading[]): { compared: number; problems: string[] } {
  const problems: string[] = [];
  for (const r of readings) for (const p of tableReadingProblems(r, bytesOfBase64(r.raw))) problems.push(`${r.name}: ${p}`);
  return { compared: readings.length, problems };
}

// Each header value and each body (with its content headers) read twice, in
// turn, as the page reads one message after another: the readings of each.
export function readTwice(headers: string[], bodies: [string, string][]): { headers: string[][]; bodies: string[][] } {
  const round = (n: number) => ({
    headers: headers.map((h) => decodeEncodedWords(h)),
    // A body is told apart from the last one read by a trailing line of its round.
    bodies: bodies.map(([body, contentHeaders]) => classifierBodyText(`${body}\r\n${"-".repeat(n + 1)}`, contentHeaders).body),
  });
  const first = round(0);
  const second = round(1);
  return {
    headers: headers.map((_, i) => [first.headers[i], second.headers[i]]),
    bodies: bodies.map((_, i) => [first.bodies[i], second.bodies[i]]),
  };
}
