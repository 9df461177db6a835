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

// The interface is handed text, never bytes: a file that is not valid UTF-8
// reaches it with U+FFFD in place of each bad byte (read_file, "mail:new"),
// so only the core can decode a raw 8-bit byte inside an encoded word.
const named = paths.map((p, i) => {
  const name = p.slice(p.lastIndexOf("/") + 1);
  return [name, i, !mailFixtures[name].includes("\uFFFD")] as const;
});

describe.skipIf(!program)("header fields agree with the core's analysis", () => {
  it.each(named.filter(([, , utf8]) => utf8))("%s", (name, i) => {
    expect(fields(parseRawMessage(mailFixtures[name]))).toEqual(coreAsRecord(core[i]));
  });
  it.each(named.filter(([, , utf8]) => !utf8))("%s keeps U+FFFD where the core decodes a raw byte", (name, i) => {
    const subject = parseRawMessage(mailFixtures[name]).subject ?? "";
    expect(subject).toContain("\uFFFD");
    expect(subject).not.toContain("\u00EF\u00BF\u00BD");
    expect(core[i].subject).not.toContain("\uFFFD");
  });
});
