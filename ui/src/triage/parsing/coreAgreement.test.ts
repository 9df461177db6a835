// @vitest-environment node
// The interface's parser and the core's analysis over the same raw files:
// every header field both derive must agree; a difference is a fault on one side.
import { describe, expect, it } from "vitest";
import {
  analysisFieldsProgram,
  coreAnalysisFields,
  mailFixturePaths,
  type CoreFields,
} from "../../../../tests/analysis_fields/core_fields.mjs";
import { parseRawMessage, type ParsedMessage } from ".";
import { mailFixtures } from "./fixtures";

const program = analysisFieldsProgram();
const paths = mailFixturePaths();
const core = program ? coreAnalysisFields(program, paths) : [];

const unbracket = (v: string | null) => (v === null ? undefined : v.replace(/^</, "").replace(/>$/, ""));

// The same fields in the interface's record shape: the interface stores
// Message-ID and In-Reply-To without brackets and List-Id lower-cased.
const coreAsRecord = (c: CoreFields): Partial<ParsedMessage> => ({
  from: c.from,
  sender: c.sender ?? undefined,
  subject: c.subject,
  to: c.to,
  cc: c.cc ?? undefined,
  listId: c.listId?.toLowerCase() ?? undefined,
  messageId: unbracket(c.messageId),
  inReplyTo: unbracket(c.inReplyTo),
  references: c.references ?? undefined,
});

const fields = (m: ParsedMessage): Partial<ParsedMessage> => ({
  from: m.from,
  sender: m.sender,
  subject: m.subject,
  to: m.to,
  cc: m.cc,
  listId: m.listId,
  messageId: m.messageId,
  inReplyTo: m.inReplyTo,
  references: m.references,
});

describe.skipIf(!program)("header fields agree with the core's analysis", () => {
  it.each(paths.map((p, i) => [p.slice(p.lastIndexOf("/") + 1), i] as const))("%s", (name, i) => {
    expect(fields(parseRawMessage(mailFixtures[name]))).toEqual(coreAsRecord(core[i]));
  });
});
