// The model key travels in a backup only sealed with the user's passphrase:
// PBKDF2-SHA-256 derives an AES-GCM-256 key, so the file never holds it in clear.

export const KEY_ENVELOPE_ALG = "PBKDF2-SHA256+AES-256-GCM";
export const KEY_ENVELOPE_ITERATIONS = 600_000;
// Bounds on a file's own count: below it the seal is weak, above it opening stalls the window.
const MIN_ITERATIONS = 100_000;
const MAX_ITERATIONS = 10_000_000;

export interface KeyEnvelope {
  alg: string;
  iterations: number;
  salt: string;
  iv: string;
  ciphertext: string;
}

export class KeyEnvelopeError extends Error {}

const toBase64 = (bytes: Uint8Array) => btoa(String.fromCharCode(...bytes));
function fromBase64(text: string, expectedLength?: number): Uint8Array {
  let raw: string;
  try {
    raw = atob(text);
  } catch {
    throw new KeyEnvelopeError("The backup's encrypted API key is damaged.");
  }
  const bytes = Uint8Array.from(raw, (c) => c.charCodeAt(0));
  if (expectedLength !== undefined && bytes.length !== expectedLength) throw new KeyEnvelopeError("The backup's encrypted API key is damaged.");
  return bytes;
}

async function deriveKey(passphrase: string, salt: Uint8Array, iterations: number): Promise<CryptoKey> {
  const material = await crypto.subtle.importKey("raw", new TextEncoder().encode(passphrase), "PBKDF2", false, ["deriveKey"]);
  return crypto.subtle.deriveKey(
    { name: "PBKDF2", hash: "SHA-256", salt: salt as BufferSource, iterations },
    material,
    { name: "AES-GCM", length: 256 },
    false,
    ["encrypt", "decrypt"],
  );
}

export async function sealApiKey(apiKey: string, passphrase: string, iterations = KEY_ENVELOPE_ITERATIONS): Promise<KeyEnvelope> {
  if (!passphrase) throw new KeyEnvelopeError("Enter a passphrase to protect the API key.");
  const salt = crypto.getRandomValues(new Uint8Array(16));
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const key = await deriveKey(passphrase, salt, iterations);
  const sealed = new Uint8Array(await crypto.subtle.encrypt({ name: "AES-GCM", iv }, key, new TextEncoder().encode(apiKey)));
  return { alg: KEY_ENVELOPE_ALG, iterations, salt: toBase64(salt), iv: toBase64(iv), ciphertext: toBase64(sealed) };
}

// Shape check without the passphrase, so a damaged file is refused before the dialog.
export function isKeyEnvelope(v: unknown): v is KeyEnvelope {
  if (!v || typeof v !== "object" || Array.isArray(v)) return false;
  const e = v as Record<string, unknown>;
  return (
    e.alg === KEY_ENVELOPE_ALG &&
    typeof e.iterations === "number" &&
    Number.isInteger(e.iterations) &&
    e.iterations >= MIN_ITERATIONS &&
    e.iterations <= MAX_ITERATIONS &&
    typeof e.salt === "string" &&
    typeof e.iv === "string" &&
    typeof e.ciphertext === "string" &&
    e.ciphertext.length > 0
  );
}

export async function openApiKey(envelope: KeyEnvelope, passphrase: string): Promise<string> {
  const salt = fromBase64(envelope.salt, 16);
  const iv = fromBase64(envelope.iv, 12);
  const sealed = fromBase64(envelope.ciphertext);
  const key = await deriveKey(passphrase, salt, envelope.iterations);
  try {
    return new TextDecoder().decode(await crypto.subtle.decrypt({ name: "AES-GCM", iv: iv as BufferSource }, key, sealed as BufferSource));
  } catch {
    throw new KeyEnvelopeError("Wrong passphrase for the API key in this backup.");
  }
}
