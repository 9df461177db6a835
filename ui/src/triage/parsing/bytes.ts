// Byte-level helpers of the mail parser: base64 and quoted-printable decoding
// and lenient UTF-8. Every decoding either succeeds or hands back nothing, so
// callers can keep the text they started from.

const utf8 = new TextDecoder("utf-8");

export const decodeUtf8 = (bytes: Uint8Array): string => utf8.decode(bytes);

const BASE64_ALPHABET = /^[A-Za-z0-9+/]*={0,2}$/;

// Standard alphabet, no white space; padding optional unless `canonical`.
export function base64ToBytes(text: string, canonical = false): Uint8Array | null {
  if (!BASE64_ALPHABET.test(text)) return null;
  const data = text.replace(/=+$/, "");
  if (canonical && text.length % 4 !== 0) return null;
  if (data.length % 4 === 1) return null;
  try {
    const bin = atob(data + "=".repeat((4 - (data.length % 4)) % 4));
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  } catch {
    return null;
  }
}

const isHex = (c: string) => /^[0-9A-Fa-f]$/.test(c);

// Every run of "=XX" sequences becomes the UTF-8 reading of its bytes.
export function decodeQuotedPrintableRuns(text: string, decoder?: TextDecoder): string {
  return text.replace(/(?:=[0-9A-Fa-f]{2})+/g, (run) => {
    const bytes = new Uint8Array(run.length / 3);
    for (let i = 0; i < bytes.length; i++) bytes[i] = parseInt(run.slice(i * 3 + 1, i * 3 + 3), 16);
    return decoder ? decoder.decode(bytes) : decodeUtf8(bytes);
  });
}

export const removeSoftLineBreaks = (text: string) => text.replace(/=\r?\n/g, "");

// A Q-encoded word as byte runs (to be read with the word's charset) and raw
// non-ASCII characters: those are sender text that skipped encoding and is
// already text, so it is kept as it stands rather than read as bytes.
export type WordPiece = number[] | string;

export function qWordPieces(text: string): WordPiece[] {
  const pieces: WordPiece[] = [];
  const push = (b: number) => {
    const last = pieces[pieces.length - 1];
    if (Array.isArray(last)) last.push(b);
    else pieces.push([b]);
  };
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === "_") push(0x20);
    else if (c === "=" && isHex(text[i + 1] ?? "") && isHex(text[i + 2] ?? "")) {
      push(parseInt(text.slice(i + 1, i + 3), 16));
      i += 2;
    } else if (c.charCodeAt(0) < 0x80) push(c.charCodeAt(0));
    else {
      const last = pieces[pieces.length - 1];
      if (typeof last === "string") pieces[pieces.length - 1] = last + c;
      else pieces.push(c);
    }
  }
  return pieces;
}
