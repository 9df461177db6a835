// A stand-in for the body-text worker: answers each request a task later
// with what `answer` gives (by default a marked text per body) and keeps
// what the page sent it.
export class FakeWorker {
  static last: FakeWorker | null = null;
  static answer: (request: unknown) => unknown = (request) => {
    const r = request as { from: number; raws: string[] };
    return { from: r.from, results: r.raws.map((raw) => ({ body: `worker: ${raw}`, attachments: [], imageOnly: false, emptyBody: false })) };
  };
  onmessage: ((e: MessageEvent) => void) | null = null;
  onerror: (() => void) | null = null;
  onmessageerror: (() => void) | null = null;
  sent: { from: number; raws: string[] }[] = [];
  terminated = false;
  constructor() {
    FakeWorker.last = this;
  }
  postMessage(request: { from: number; raws: string[] }) {
    this.sent.push(request);
    setTimeout(() => {
      if (!this.terminated) this.onmessage?.({ data: FakeWorker.answer(request) } as MessageEvent);
    }, 0);
  }
  terminate() {
    this.terminated = true;
  }
  highestSent() {
    return Math.max(...this.sent.map((s) => s.from + s.raws.length - 1));
  }
}
