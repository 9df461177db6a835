// Raw MIME messages as real mail carries them, for the interface benchmarks:
// plain text, quoted-printable HTML alternatives, base64 parts, and
// attachments up to several megabytes. Deterministic for a given seed.
export function generator(seed = 7) {
  let s = seed;
  const next = () => (s = (s * 1103515245 + 12345) % 2147483648) / 2147483648;
  const pick = (xs) => xs[Math.floor(next() * xs.length)];
  return { next, pick };
}

const WORDS = "the order meeting invoice team update please review call week offer account payment link news garden roses bulbs".split(" ");

export function words(rng, n) {
  return Array.from({ length: n }, () => rng.pick(WORDS)).join(" ");
}

// Lines of at most 76 characters, as MIME writes base64.
function base64Lines(bytes) {
  const b64 = Buffer.from(bytes).toString("base64");
  const out = [];
  for (let i = 0; i < b64.length; i += 76) out.push(b64.slice(i, i + 76));
  return out.join("\r\n");
}

function quotedPrintable(text) {
  return text
    .replace(/=/g, "=3D")
    .replace(/(.{1,72})(?=.)/g, "$1=\r\n");
}

// Random-looking bytes (a compressed or image attachment does not repeat).
function attachmentBytes(rng, size) {
  const b = Buffer.alloc(size);
  for (let i = 0; i < size; i += 4) b.writeUInt32LE(Math.floor(rng.next() * 0xffffffff) >>> 0, Math.min(i, size - 4));
  return b;
}

// The body as transmitted (headers excluded) and its Content-Type header.
export function mimeBody(rng, i, { attachmentBytes: size = 0 } = {}) {
  const text = `Hello,\r\n\r\n${words(rng, 40 + Math.floor(rng.next() * 300))}\r\n\r\nRegards`;
  const html = `<html><body><p>${words(rng, 60 + Math.floor(rng.next() * 300))}</p><a href="https://shop.example/o/${i}">Your order</a></body></html>`;
  const alt = `alt-${i}`;
  const alternative = [
    `--${alt}`,
    "Content-Type: text/plain; charset=utf-8",
    "Content-Transfer-Encoding: quoted-printable",
    "",
    quotedPrintable(text),
    `--${alt}`,
    "Content-Type: text/html; charset=utf-8",
    "Content-Transfer-Encoding: base64",
    "",
    base64Lines(Buffer.from(html)),
    `--${alt}--`,
    "",
  ].join("\r\n");
  if (!size) return { contentType: `multipart/alternative; boundary="${alt}"`, body: alternative };
  const mixed = `mixed-${i}`;
  const body = [
    `--${mixed}`,
    `Content-Type: multipart/alternative; boundary="${alt}"`,
    "",
    alternative,
    `--${mixed}`,
    `Content-Type: application/pdf; name="statement-${i}.pdf"`,
    `Content-Disposition: attachment; filename="statement-${i}.pdf"`,
    "Content-Transfer-Encoding: base64",
    "",
    base64Lines(attachmentBytes(rng, size)),
    `--${mixed}--`,
    "",
  ].join("\r\n");
  return { contentType: `multipart/mixed; boundary="${mixed}"`, body };
}

// A whole message (headers and body), for delivery into a mailbox.
export function rawMessage(headers, { contentType, body }) {
  return [...headers, "MIME-Version: 1.0", `Content-Type: ${contentType}`, "", body].join("\r\n");
}

// The hostile message the window bench triages: an HTML body of 200 KB of
// openings that never close.
export function hostileHtmlMessage(to, extraHeaders = []) {
  return [
    "From: Garden Weekly <editor@garden-weekly.example>",
    `To: ${to}`,
    "Subject: Garden digest, the hostile one",
    ...extraHeaders,
    "MIME-Version: 1.0",
    "Content-Type: text/html; charset=utf-8",
    "",
    `<p>Issue 1: pruning roses.</p>${"<a '".repeat(50_000)}<p>The end.</p>`,
    "",
  ].join("\r\n");
}
