import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AHEAD, BATCH, BEHIND, classifierBodiesAhead } from "./bodyTextAhead";
import { classifierBodyText } from "./bodyText";
import { bodyTextReply } from "./bodyText.worker";
import { FakeWorker } from "../../testing/fakeWorker";

const settle = () => vi.waitFor(() => expect(FakeWorker.last!.sent.length).toBeGreaterThan(0)).then(() => new Promise((r) => setTimeout(r, 20)));
const raws = (n: number, tag = "") => Array.from({ length: n }, (_, i) => `Content-Type: text/plain\r\n\r\nmessage ${tag}${i} with some words of text`);

beforeEach(() => {
  FakeWorker.last = null;
  vi.stubGlobal("Worker", FakeWorker);
});
afterEach(() => vi.unstubAllGlobals());

describe("bodies walked ahead of a scan", () => {
  it("hands the page the worker's result in place of its own walk, once", async () => {
    const list = raws(3, "once-");
    const ahead = classifierBodiesAhead(list);
    await settle();
    expect(classifierBodyText(list[1]).body).toBe(`worker: ${list[1]}`);
    ahead.stop();
    expect(FakeWorker.last!.terminated).toBe(true);
    // Taken results are not held for a later scan: after the stop the page walks.
    expect(classifierBodyText(list[2]).body).toBe(`message once-2 with some words of text`);
  });

  it("asks only a window ahead of the scan and moves it as the scan goes", async () => {
    const list = raws(1000, "window-");
    const ahead = classifierBodiesAhead(list);
    await settle();
    const first = FakeWorker.last!.highestSent();
    expect(first).toBeLessThan(AHEAD + BATCH);
    ahead.reach(500);
    await new Promise((r) => setTimeout(r, 50));
    expect(FakeWorker.last!.highestSent()).toBeGreaterThanOrEqual(500 + AHEAD - BATCH);
    expect(FakeWorker.last!.highestSent()).toBeLessThan(500 + AHEAD + BATCH);
    // Nothing between the first window and the place the scan jumped to was asked for again.
    expect(FakeWorker.last!.sent.every((s) => s.from <= first || s.from + s.raws.length > 500 - BEHIND)).toBe(true);
    // A result the scan has long passed is dropped, not kept in memory.
    expect(classifierBodyText(list[0]).body).toBe("message window-0 with some words of text");
    expect(classifierBodyText(list[500]).body).toBe(`worker: ${list[500]}`);
    ahead.stop();
  });

  const failures: [string, string, (w: FakeWorker) => void, (request: unknown) => unknown][] = [
    ["the worker fails", "error-", (w) => w.onerror?.(), FakeWorker.answer],
    ["the worker answers in another shape", "reply-", () => {}, () => ({ results: "no" })],
    ["a result has another shape", "result-", () => {}, (request) => ({ from: (request as { from: number }).from, results: [{ body: 1 }] })],
  ];
  it.each(failures)("leaves every body to the page when %s", async (_name, tag, fail, answer) => {
    const original = FakeWorker.answer;
    FakeWorker.answer = answer;
    try {
      const list = raws(40, tag);
      const ahead = classifierBodiesAhead(list);
      fail(FakeWorker.last!);
      await new Promise((r) => setTimeout(r, 20));
      for (const i of [0, 5, 39]) expect(classifierBodyText(list[i]).body).toBe(`message ${tag}${i} with some words of text`);
      ahead.stop();
    } finally {
      FakeWorker.answer = original;
    }
  });

  it("starts no worker where the page has none", () => {
    vi.stubGlobal("Worker", undefined);
    const ahead = classifierBodiesAhead(raws(5));
    ahead.reach(3);
    ahead.stop();
    expect(FakeWorker.last).toBeNull();
  });
});

describe("the worker's answer", () => {
  const plain = "Content-Type: text/plain\r\n\r\nHello there, this is the text of a message.";
  const html = 'Content-Type: multipart/alternative; boundary="b"\r\n\r\n--b\r\nContent-Type: text/html\r\n\r\n<p>Hi <a href="https://x.example/">link</a></p>\r\n--b--';
  const cases: [string, unknown, ReturnType<typeof bodyTextReply>][] = [
    ["each body as the page would walk it", { from: 7, raws: [plain, html] }, { from: 7, results: [classifierBodyText(plain), classifierBodyText(html)] }],
    ["nothing for a body that is not text", { from: 0, raws: [plain, 3] }, { from: 0, results: [classifierBodyText(plain), null] }],
    ["no answer to a request of another shape", { raws: [plain] }, null],
    ["no answer to no request", null, null],
  ];
  it.each(cases)("%s", (_name, request, expected) => {
    expect(bodyTextReply(request)).toEqual(expected);
  });
});
