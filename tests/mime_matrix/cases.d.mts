// Types of cases.mjs for TypeScript tests.
export interface MimeMatrixCase {
  name: string;
  eml: string;
  reference: { subject: string; from: string; texts: string[]; plain: string | null; html: string | null };
  clean: boolean;
  event: { from: string; subject: string; body: string; contentHeaders?: string } | null;
  // The text the core answers for the file dropped on the window; null when it refused it.
  dropped: string | null;
  bytes: Uint8Array;
}
export function mimeMatrixProgram(): string | null;
export function mimeMatrixCases(program: string): MimeMatrixCase[];
