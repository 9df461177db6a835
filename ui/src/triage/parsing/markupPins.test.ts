// Pins the HTML and body-text renderings on the core's mail fixtures and on
// hostile markup (openings that never close): the outputs recorded in
// markupPins.json are those of the pattern-based code the scanner replaced.
import { describe, expect, it } from "vitest";
import { deriveBriefingBlocks, deriveBriefingBlocksInTasks, htmlToBriefingBlocks } from "../../briefings/bodies/blocks";
import {
  classifierBodyText,
  classifierBodyTextInTasks,
  htmlBodyForStructure,
  readableBodyText,
  readableBodyTextInTasks,
  visibleHtmlLength,
} from "./bodyText";
import { HOSTILE_UNITS, HTML_SNIPPETS, hostileBody, markupMessages } from "./markupCases";
import pins from "./markupPins.json";

const messages = pins.messages as Record<string, unknown>;
const html = pins.html as Record<string, unknown>;

describe("body renderings keep their outputs", () => {
  it.each(markupMessages())("%s", (name, raw) => {
    expect({
      classifier: classifierBodyText(raw),
      readable: readableBodyText(raw),
      structure: htmlBodyForStructure(raw),
      blocks: deriveBriefingBlocks(raw),
    }).toEqual(messages[name]);
  });

  const texts = [...HTML_SNIPPETS, ...HOSTILE_UNITS.map((u) => hostileBody(u, 40))];
  it.each(texts.map((t, i) => [i, t] as const))("html %i", (i, text) => {
    expect({ blocks: htmlToBriefingBlocks(text), visible: visibleHtmlLength(text) }).toEqual(html[String(i)]);
  });

  // Read a pass per task, as the triage reads a new message: the same outputs.
  it.each(markupMessages())("%s, in tasks", async (name, raw) => {
    const pinned = messages[name] as Record<string, unknown>;
    expect(await classifierBodyTextInTasks(raw)).toEqual(pinned.classifier);
    expect(await readableBodyTextInTasks(raw)).toEqual(pinned.readable);
    expect(await deriveBriefingBlocksInTasks(raw)).toEqual(pinned.blocks);
  });

  it("covers every fixture and case", () => {
    expect(Object.keys(messages).sort()).toEqual(markupMessages().map(([n]) => n).sort());
  });
});

describe("hostile bodies of the full size", () => {
  // 200 KB of each unit: the text around the markup is still found.
  it.each(HOSTILE_UNITS.map((u) => [u] as const))("%s", (unit) => {
    const body = hostileBody(unit, Math.ceil(200_000 / unit.length));
    const raw = `From: a@example.com\r\nSubject: s\r\nContent-Type: text/html\r\n\r\n${body}`;
    expect(classifierBodyText(raw).body).toContain("Hello");
    expect(readableBodyText(raw)).toContain("Hello");
    const blocks = htmlToBriefingBlocks(body);
    expect(JSON.stringify(blocks[0])).toContain("Hello");
  });
});
