// The product-analytics client, packed as a script of its own and loaded only
// after the user opted in. It keeps everything in memory: events wait a
// moment so a burst goes out as one batch, and nothing is stored on disk.

export interface ClientOptions {
  api_host: string;
  autocapture: boolean;
  capture_pageleave: boolean;
  capture_pageview: boolean;
  persistence: "memory";
  person_profiles: "never";
}

export type EventProperties = Record<string, string | number | boolean>;

interface QueuedEvent {
  event: string;
  properties: Record<string, unknown>;
  timestamp: string;
}

type Send = (url: string, body: string, keepalive: boolean) => Promise<unknown>;

const FLUSH_DELAY_MS = 300;
const BATCH_LIMIT = 50;

const postJson: Send = (url, body, keepalive) =>
  fetch(url, { method: "POST", headers: { "content-type": "application/json" }, body, keepalive });

export class AnalyticsClient {
  private key = "";
  private host = "";
  private personProfiles = true;
  private optedIn = false;
  private distinctId: string | null = null;
  private superProperties: Record<string, unknown> = {};
  private queue: QueuedEvent[] = [];
  private timer: ReturnType<typeof setTimeout> | null = null;
  // A batch sent while the page goes away must outlive it.
  private readonly onHide = () => void this.flush(true);

  constructor(private readonly send: Send = postJson) {}

  init(projectKey: string, options: ClientOptions): void {
    this.key = projectKey;
    this.host = options.api_host.replace(/\/+$/, "");
    this.personProfiles = options.person_profiles !== "never";
    if (typeof window !== "undefined") window.addEventListener("pagehide", this.onHide);
  }

  opt_in_capturing(): void {
    this.optedIn = true;
  }

  // Drops whatever still waits: nothing leaves after the user said no.
  opt_out_capturing(): void {
    this.optedIn = false;
    this.queue = [];
    this.cancelTimer();
  }

  register(properties: Record<string, unknown>): void {
    this.superProperties = { ...this.superProperties, ...properties };
  }

  // Without person profiles an identity is only the id events carry.
  identify(distinctId: string, properties: Record<string, unknown> = {}): void {
    this.distinctId = distinctId;
    if (this.personProfiles) this.enqueue("$identify", { $set: properties });
  }

  capture(event: string, properties: EventProperties = {}): void {
    this.enqueue(event, properties);
  }

  reset(): void {
    this.distinctId = null;
    this.superProperties = {};
    this.queue = [];
    this.cancelTimer();
    if (typeof window !== "undefined") window.removeEventListener("pagehide", this.onHide);
  }

  // Sends what waits now; failures are dropped, never retried into a loop.
  async flush(unloading = false): Promise<void> {
    this.cancelTimer();
    if (!this.optedIn || this.queue.length === 0 || !this.key || !this.host) {
      this.queue = [];
      return;
    }
    const batch = this.queue.splice(0, this.queue.length);
    for (let i = 0; i < batch.length; i += BATCH_LIMIT) {
      const body = JSON.stringify({ api_key: this.key, batch: batch.slice(i, i + BATCH_LIMIT) });
      try {
        await this.send(`${this.host}/batch/`, body, unloading && body.length < 60_000);
      } catch (e) {
        console.debug("product analytics send failed:", e);
      }
    }
  }

  private enqueue(event: string, properties: Record<string, unknown>): void {
    if (!this.optedIn || !this.distinctId) return;
    const props: Record<string, unknown> = { ...this.superProperties, ...properties, distinct_id: this.distinctId };
    if (!this.personProfiles) props.$process_person_profile = false;
    this.queue.push({ event, properties: props, timestamp: new Date().toISOString() });
    if (this.queue.length >= BATCH_LIMIT) void this.flush();
    else this.timer ??= setTimeout(() => void this.flush(), FLUSH_DELAY_MS);
  }

  private cancelTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}

export function createAnalyticsClient(send?: Send): AnalyticsClient {
  return new AnalyticsClient(send);
}
