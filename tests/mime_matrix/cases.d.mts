// Types of cases.mjs for TypeScript tests.
export interface MimeMatrixReading {
  subject: string;
  from: string;
  texts: string[];
  plain: string | null;
  html: string | null;
  // The text leaves of attached messages, in order; no part of `texts`.
  attached: string[];
  // File names of the non-text parts and attachments of the message's own body, in order.
  attachments: string[];
  clean: boolean;
}
export interface MimeMatrixCase {
  name: string;
  eml: string;
  // "generated": well-formed mail; "malformed": a generated message with one or two of `faults` applied to it.
  layer: "generated" | "malformed";
  base?: string;
  faults: string[];
  // GMime's reading (its `clean` is the line's `clean`).
  reference: Omit<MimeMatrixReading, "clean">;
  clean: boolean;
  // Python's email package (policy.default) reading the same file.
  python: MimeMatrixReading;
  // What the sender wrote; `links` are the message's own unsubscribe links
  // among those the body carries (never an attached message's).
  intended: Omit<MimeMatrixReading, "clean"> & { links: string[] };
  // The references that read the message as `intended` (texts compared after
  // white space normalisation): where one does, the product must read
  // `intended`; where none does, it must read `intended` or what one of them read.
  readers: ("gmime" | "python")[];
  event: { from: string; subject: string; body: string; contentHeaders?: string; unsubscribeLinks?: string[] } | null;
  // The text the core answers for the file dropped on the window; null when it refused it.
  dropped: string | null;
  bytes: Uint8Array;
}
export function mimeMatrixProgram(): string | null;
// Every line of cases.jsonl (the generated layer) or, with "malformed", of malformed.jsonl.
export function mimeMatrixCases(program: string, layer?: "generated" | "malformed"): MimeMatrixCase[];
