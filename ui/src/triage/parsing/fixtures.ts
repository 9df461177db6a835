// The core's raw mail fixtures (tests/fixtures/mail), the same files its own
// tests read, keyed by file name. Test use only.
const files = import.meta.glob("../../../../tests/fixtures/mail/*.eml", {
  query: "?raw",
  import: "default",
  eager: true,
}) as Record<string, string>;

export const mailFixtures: Record<string, string> = Object.fromEntries(
  Object.entries(files).map(([path, raw]) => [path.slice(path.lastIndexOf("/") + 1), raw]),
);
