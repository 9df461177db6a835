// Where the interface's model requests go. The bases are settings: the
// page's content policy admits exactly the three default origins, and tests
// point them at a local stand-in (in the window, through the page-wide
// object below, which only a test build's policy lets reach anywhere else).

export interface ModelEndpoints {
  anthropic: string;
  openai: string;
  ollama: string;
}

export const defaultModelEndpoints: ModelEndpoints = {
  anthropic: "https://api.anthropic.com",
  openai: "https://api.openai.com",
  ollama: "http://127.0.0.1:11434",
};

declare global {
  interface Window {
    __tandrel_model_endpoints__?: Partial<ModelEndpoints>;
  }
}

let configured: Partial<ModelEndpoints> = {};

export function setModelEndpoints(next: Partial<ModelEndpoints>): void {
  configured = { ...next };
}

export function modelEndpoints(): ModelEndpoints {
  const page = typeof window !== "undefined" ? window.__tandrel_model_endpoints__ : undefined;
  const out = { ...defaultModelEndpoints, ...configured };
  if (page && typeof page === "object")
    for (const k of ["anthropic", "openai", "ollama"] as const) if (typeof page[k] === "string") out[k] = page[k]!;
  return out;
}
