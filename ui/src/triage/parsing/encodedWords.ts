// RFC 2047 encoded words in header values, decoded with their declared
// charset (labels resolved the way the Encoding Standard resolves them), as
// the core decodes them.
import { base64ToBytes, qWordPieces, type WordPiece } from "./bytes";
import { charsetDecoder, UNLABELLED, type CharsetDecoder } from "./charsets";

interface Word {
  charset: string;
  decoder: CharsetDecoder;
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
  if (!/^[BbQq]$/.test(encoding)) return null;
  const charset = s.slice(i + 2, q1);
  const decoder = charsetDecoder(charset) ?? UNLABELLED;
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
  // multi-byte character across two words. Not in a charset with a state
  // (ISO-2022-JP): each word there ends in its initial state, and joined
  // bytes would read the next word's escape as garbage at the join.
  let pending: number[] = [];
  let pendingDecoder: CharsetDecoder | null = null;
  let pendingCharset = "";
  const flush = () => {
    if (pendingDecoder) out += pendingDecoder.decode(Uint8Array.from(pending));
    pending = [];
    pendingDecoder = null;
  };
  const add = (pieces: WordPiece[]) => {
    for (const p of pieces) for (const b of p as number[]) pending.push(b);
  };

  let i = 0;
  while (i < s.length) {
    if (s.startsWith("=?", i)) {
      const word = readWord(s, i);
      if (word) {
        const onlyBytes = word.pieces.every((p) => Array.isArray(p));
        if (onlyBytes && lastWasWord && pendingDecoder && word.charset === pendingCharset && !word.decoder.stateful) {
          add(word.pieces);
        } else {
          flush();
          if (onlyBytes) {
            pendingDecoder = word.decoder;
            pendingCharset = word.charset;
            add(word.pieces);
          } else {
            for (const p of word.pieces) out += typeof p === "string" ? p : word.decoder.decode(Uint8Array.from(p));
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
