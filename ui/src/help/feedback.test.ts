import { describe, expect, it } from "vitest";
import {
  FEEDBACK_FALLBACK_ERROR,
  buildSubmission,
  checkFeedbackFields,
  diagnosticsHint,
  feedbackDiagnostics,
  feedbackErrorText,
  feedbackPlatform,
  idempotencyRecordFor,
  type FeedbackFields,
} from "./feedback";
import { APP_VERSION } from "../shared/appVersion";

const fields = (over: Partial<FeedbackFields> = {}): FeedbackFields => ({
  category: "general",
  message: "The sidebar badge is wrong.",
  allowContact: false,
  contactEmail: "",
  diagnosticsConsent: false,
  ...over,
});

const LINUX_UA = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15";

describe("field checks", () => {
  const SHORT = "Please enter at least 10 characters.";
  const LONG = "Feedback must be 5,000 characters or fewer.";
  const ADDRESS = "Enter a valid email address for follow-up.";
  it.each([
    ["9 characters after trimming", { message: "   123456789   " }, { message: SHORT }],
    ["10 characters inside white space", { message: "   1234567890   " }, {}],
    ["exactly 5,000", { message: "x".repeat(5000) }, {}],
    ["5,001", { message: "x".repeat(5001) }, { message: LONG }],
    // Counted in UTF-16 units: 2,501 astral characters are 5,002 units.
    ["2,501 astral characters", { message: "😀".repeat(2501) }, { message: LONG }],
    ["permission on, empty address", { allowContact: true, contactEmail: "" }, { email: ADDRESS }],
    ["permission on, padded good address", { allowContact: true, contactEmail: "  a@b.c  " }, {}],
    ["no full stop after the at sign", { allowContact: true, contactEmail: "a@bc" }, { email: ADDRESS }],
    ["nothing before the at sign", { allowContact: true, contactEmail: "@b.c" }, { email: ADDRESS }],
    ["a blank inside", { allowContact: true, contactEmail: "a b@c.d" }, { email: ADDRESS }],
    ["two at signs", { allowContact: true, contactEmail: "a@b@c.d" }, { email: ADDRESS }],
    ["nothing after the last full stop", { allowContact: true, contactEmail: "a@b." }, { email: ADDRESS }],
    ["permission off, bad address ignored", { allowContact: false, contactEmail: "nonsense" }, {}],
    ["both wrong at once", { message: "short", allowContact: true, contactEmail: "x" }, { message: SHORT, email: ADDRESS }],
  ])("%s", (_name, over, expected) => {
    expect(checkFeedbackFields(fields(over))).toEqual(expected);
  });
});

describe("the submission record", () => {
  const diagnostics = feedbackDiagnostics([{ provider: "gmail" }], "anthropic", LINUX_UA);

  it.each([
    [
      "nothing optional",
      fields({ message: "  trimmed text here  ", contactEmail: "typed@but.unsent" }),
      { category: "general", message: "trimmed text here", allowContact: false, diagnosticsConsent: false },
    ],
    [
      "contact and technical information",
      fields({ category: "bug", allowContact: true, contactEmail: " me@home.example ", diagnosticsConsent: true }),
      {
        category: "bug",
        message: "The sidebar badge is wrong.",
        allowContact: true,
        contactEmail: "me@home.example",
        diagnosticsConsent: true,
        diagnostics,
      },
    ],
  ])("%s: absent keys are absent and the order is fixed", (_name, input, expected) => {
    const submission = buildSubmission(input, diagnostics);
    expect(submission).toEqual(expected);
    expect(Object.keys(submission)).toEqual(Object.keys(expected));
  });
});

describe("technical information", () => {
  it.each([
    ["Windows", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36", "windows"],
    ["Linux", LINUX_UA, "linux"],
    ["Linux in upper case", "MOZILLA/5.0 (X11; LINUX X86_64)", "linux"],
    ["a phone naming Linux", "Mozilla/5.0 (Linux; Android 14)", "linux"],
    ["a Mac", "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15", "macos"],
    ["neither named", "SomethingElse/1.0", "macos"],
    ["empty", "", "macos"],
  ])("platform of %s", (_name, ua, expected) => {
    expect(feedbackPlatform(ua)).toBe(expected);
  });

  it("lists each mail provider once, sorted, and the model provider", () => {
    const d = feedbackDiagnostics([{ provider: "outlook" }, { provider: "icloud" }, { provider: "outlook" }, { provider: "gmail" }], "ollama", LINUX_UA);
    expect(d).toEqual({
      schemaVersion: 1,
      appVersion: APP_VERSION,
      platform: "linux",
      emailProviders: ["gmail", "icloud", "outlook"],
      aiProviders: ["ollama"],
    });
    expect(Object.keys(d)).toEqual(["schemaVersion", "appVersion", "platform", "emailProviders", "aiProviders"]);
    expect(diagnosticsHint(d)).toBe(
      `Optional. Includes Tandrel version (${APP_VERSION}), platform (linux), email provider types (gmail, icloud, outlook), ` +
        "and AI provider type (ollama). It never includes email content, addresses, credentials, keys, or logs.",
    );
  });

  it("names the provider types as none without accounts", () => {
    const d = feedbackDiagnostics([], "anthropic", LINUX_UA);
    expect(d.emailProviders).toEqual([]);
    expect(diagnosticsHint(d)).toContain("email provider types (none), and AI provider type (anthropic)");
  });

  it("carries the interface's version", () => {
    expect(APP_VERSION).toMatch(/^\d+\.\d+\.\d+/);
  });
});

describe("the idempotency key", () => {
  const diagnostics = feedbackDiagnostics([], "anthropic", LINUX_UA);
  const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

  it("is kept for an unchanged submission and replaced after any edit", () => {
    const first = idempotencyRecordFor(buildSubmission(fields(), diagnostics), null);
    expect(first.key).toMatch(UUID_V4);
    const again = idempotencyRecordFor(buildSubmission(fields(), diagnostics), first);
    expect(again.key).toBe(first.key);
    const edited = idempotencyRecordFor(buildSubmission(fields({ message: "The sidebar badge is wrong!" }), diagnostics), again);
    expect(edited.key).toMatch(UUID_V4);
    expect(edited.key).not.toBe(first.key);
    // Going back to the first text is a change from the last record too.
    const back = idempotencyRecordFor(buildSubmission(fields(), diagnostics), edited);
    expect(back.key).not.toBe(edited.key);
  });

  it("changes when only the category or a tick changes", () => {
    const base = idempotencyRecordFor(buildSubmission(fields(), diagnostics), null);
    for (const over of [{ category: "bug" as const }, { diagnosticsConsent: true }]) {
      expect(idempotencyRecordFor(buildSubmission(fields(over), diagnostics), base).key).not.toBe(base.key);
    }
  });
});

describe("the error box", () => {
  it.each([
    ["a text", "Feedback is temporarily unavailable. Please try again.", "Feedback is temporarily unavailable. Please try again."],
    ["a blank text", "   ", FEEDBACK_FALLBACK_ERROR],
    ["the core's record", { code: "network_error", message: "The feedback service could not be reached.", retryable: true }, "The feedback service could not be reached."],
    ["a nested error record first", { message: "outer", error: { message: "inner" } }, "inner"],
    ["a nested error without text", { message: "outer", error: { code: 3 } }, "outer"],
    ["an Error", new Error("Failed in transport"), "Failed in transport"],
    ["an empty message is still text", { message: "" }, ""],
    ["a record without text", { code: "x" }, FEEDBACK_FALLBACK_ERROR],
    ["nothing", undefined, FEEDBACK_FALLBACK_ERROR],
    ["a number", 42, FEEDBACK_FALLBACK_ERROR],
  ])("%s", (_name, error, expected) => {
    expect(feedbackErrorText(error)).toBe(expected);
  });
});
