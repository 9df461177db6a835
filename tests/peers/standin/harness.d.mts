// Types of harness.mjs for TypeScript tests.
export interface RecordedRequest {
  method: string;
  path: string;
  query: string;
  headers: Record<string, string>;
  body: string;
  json: any;
  at: number;
}
export interface Fault {
  path?: string;
  method?: string;
  times?: number;
  status?: number;
  retryAfter?: number | string;
  body?: string;
  json?: unknown;
  delayMs?: number;
  hold?: string;
  stall?: "before-headers" | "headers-only" | "after-headers" | "truncate";
  malformed?: boolean;
  skip?: number;
}
export interface Standin {
  port: number;
  origin: string;
  caFile: string | null;
  requests: RecordedRequest[];
  readonly state: Record<string, any>;
  setState(patch: Record<string, unknown>): void;
  fault(...faults: Fault[]): void;
  release(hold: string, count?: number): void;
  reset(): void;
  close(): Promise<void>;
}
export interface StandinDefinition {
  routes: unknown[];
  cors?: unknown;
  initialState?: () => Record<string, unknown>;
}
export function startStandin(def: StandinDefinition & { tls?: boolean; port?: number }): Promise<Standin>;
export function testCa(dir?: string): { dir: string; caFile: string; certFile: string; keyFile: string };
export const corsAnyOrigin: unknown;
