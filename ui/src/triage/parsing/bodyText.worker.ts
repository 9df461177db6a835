// Beside the page's thread during a scan: the classifier's body text of
// each raw body the page sends, answered in the order sent.
import { classifierBodyText, type ClassifierBodyText } from "./bodyText";

export interface BodyTextRequest {
  from: number;
  raws: string[];
  // Each body's top-level content header fields, "" for none.
  headers?: string[];
}

export interface BodyTextReply {
  from: number;
  results: (ClassifierBodyText | null)[];
}

export function bodyTextReply(request: unknown): BodyTextReply | null {
  const r = request as Partial<BodyTextRequest> | null;
  if (!r || !Number.isInteger(r.from) || !Array.isArray(r.raws)) return null;
  return {
    from: r.from as number,
    results: r.raws.map((raw, i) => {
      if (typeof raw !== "string") return null;
      const headers = Array.isArray(r.headers) && typeof r.headers[i] === "string" ? r.headers[i] : "";
      try {
        return classifierBodyText(raw, headers);
      } catch {
        return null;
      }
    }),
  };
}

const scope = globalThis as unknown as { onmessage: ((e: MessageEvent) => void) | null; postMessage(message: unknown): void };
if (typeof window === "undefined") {
  scope.onmessage = (e) => {
    const reply = bodyTextReply(e.data);
    if (reply) scope.postMessage(reply);
  };
}
