// RFC 2047 encoded words in header values, decoded with their declared
// charset (labels resolved the way the Encoding Standard resolves them).
import { base64ToBytes, qWordPieces, type WordPiece } from "./bytes";

const decoders = new Map<string, TextDecoder | null>();

function decoderFor(label: string): TextDecoder | null {
  // RFC 2231 allows a language after the charset: "us-ascii*en".
  const name = label.split("*")[0].trim().toLowerCase();
  if (!decoders.has(name)) {
    let d: TextDecoder | null = null;
    try {
      d = name ? new TextDecoder(name) : null;
    } catch {
      d = null;
    }
    if (decoders.size > 64) decoders.clear();
    decoders.set(name, d);
  }
  return decoders.get(name) ?? null;
}

interface Word {
  charset: string;
  decoder: TextDecoder;
  pieces: WordPiece[];
  end: number;
}

function readWord(s: string, i: number): Word | null {
  const q1 = s.indexOf("?", i + 2);
  if (q1 < 0) return null;
  const q2 = s.indexOf("?", q1 + 1);
  if (q2 < 0) return null;
  const q3 = s.indexOf("?=", q2 + 1);
  if (q3 < 0) return null;
  const encoding = s.slice(q1 + 1, q2);
  if (encoding.length !== 1) return null;
  const charset = s.slice(i + 2, q1);
  const decoder = decoderFor(charset);
  if (!decoder) return null;
  const payload = s.slice(q2 + 1, q3);
  let pieces: WordPiece[];
  if (encoding === "B" || encoding === "b") {
    const bytes = base64ToBytes(payload, true);
    if (!bytes) return null;
    pieces = [Array.from(bytes)];
  } else {
    pieces = qWordPieces(payload);
  }
  return { charset: charset.trim().toLowerCase(), decoder, pieces, end: q3 + 2 };
}

const isSpace = (c: string) => /\s/u.test(c);

export function decodeEncodedWords(value: string | null | undefined): string {
  const s = value ?? "";
  let out = "";
  let lastWasWord = false;
  // Adjacent words of one charset are read together: senders split a
  // multi-byte character across two words.
  let pending: number[] = [];
  let pendingDecoder: TextDecoder | null = null;
  let pendingCharset = "";
  const flush = () => {
    if (pendingDecoder) out += pendingDecoder.decode(new Uint8Array(pending));
    pending = [];
    pendingDecoder = null;
  };

  let i = 0;
  while (i < s.length) {
    if (s.startsWith("=?", i)) {
      const word = readWord(s, i);
      if (word) {
        const onlyBytes = word.pieces.every((p) => Array.isArray(p));
        if (onlyBytes && lastWasWord && pendingDecoder && word.charset === pendingCharset) {
          for (const p of word.pieces) pending.push(...(p as number[]));
        } else {
          flush();
          if (onlyBytes) {
            pendingDecoder = word.decoder;
            pendingCharset = word.charset;
            for (const p of word.pieces) pending.push(...(p as number[]));
          } else {
            for (const p of word.pieces) out += typeof p === "string" ? p : word.decoder.decode(new Uint8Array(p));
          }
        }
        lastWasWord = true;
        i = word.end;
        continue;
      }
    }
    if (isSpace(s[i])) {
      let j = i;
      while (j < s.length && isSpace(s[j])) j++;
      i = j;
      if (lastWasWord && s.startsWith("=?", i)) continue;
      flush();
      if (out !== "" && !out.endsWith(" ")) out += " ";
      lastWasWord = false;
      continue;
    }
    flush();
    out += s[i++];
    lastWasWord = false;
  }
  flush();
  return out.replace(/\s+/gu, " ").trim();
}
