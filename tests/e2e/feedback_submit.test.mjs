// submit_feedback from the real window's page against the feedback service
// stand-in over HTTPS: the answers the form receives, and nothing of the
// submission in the diagnostic log.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { Session, makeProfile } from "./harness.mjs";
import { startStandin } from "../peers/standin/harness.mjs";
import { standins } from "../peers/standin/standins.mjs";

const KEY = "0b6c3a52-61f4-4e0c-8f7e-3d1c2b9a4e55";
const MESSAGE = "The tray icon vanishes after resume, a distinctive sentence.";

let service;
let profile;
let s;

before(async () => {
  service = await startStandin({ ...standins.feedback(), tls: true });
  profile = makeProfile();
  Object.assign(profile.env, { SSL_CERT_FILE: service.caFile, TANDREL_TEST_FEEDBACK_URL: `${service.origin}/api/feedback` });
  s = await Session.start(profile);
});

after(async () => {
  await s?.stop();
  await service?.close();
});

const submission = (patch = {}) => ({
  category: "bug",
  message: MESSAGE,
  allowContact: true,
  contactEmail: "reporter@example.org",
  diagnosticsConsent: false,
  ...patch,
});

test("the page receives the receipt, the error records and the argument errors", async () => {
  assert.deepEqual(await s.invoke("submit_feedback", { submission: submission(), idempotencyKey: KEY }), { id: "fb_1" });
  const [token, post] = service.requests;
  assert.equal(token.path, "/api/feedback-token");
  assert.equal(post.headers["idempotency-key"], KEY);
  assert.deepEqual(post.json, {
    source: "app",
    category: "bug",
    message: MESSAGE,
    followUpRequested: true,
    email: "reporter@example.org",
    diagnosticsConsent: false,
  });

  service.reset();
  service.setState({ submissions: [{ status: 503, json: {} }, { status: 503, json: {} }] });
  const cases = [
    [{ submission: submission(), idempotencyKey: KEY },
      { code: "submission_failed", message: "Feedback could not be sent. Please try again.", retryable: true }],
    [{ submission: submission({ message: "too short" }), idempotencyKey: KEY },
      { code: "validation_error", message: "Feedback must be between 10 and 5,000 characters.", retryable: false }],
    [{ submission: submission(), idempotencyKey: "not-a-key" },
      { code: "validation_error", message: "Feedback request identifier is invalid.", retryable: false }],
    [{ submission: submission({ screenshot: "x" }), idempotencyKey: KEY },
      "invalid args `submission` for command `submit_feedback`: unknown field `screenshot`, expected one of `category`, `message`, `allowContact`, `contactEmail`, `diagnosticsConsent`, `diagnostics`"],
    [{ submission: submission() }, "command submit_feedback missing required key idempotencyKey"],
  ];
  for (const [args, error] of cases) {
    const r = await s.invokeRaw("submit_feedback", args);
    assert.equal(r.ok, false, JSON.stringify(args));
    assert.deepEqual(r.error, error, JSON.stringify(args));
  }
  const log = readFileSync(`${profile.dataDir}/logs/tandrel.log`, "utf8");
  assert.ok(!log.includes("distinctive sentence"), "the message reached the log");
  assert.ok(!log.includes("reporter@"), "the address reached the log");
});
