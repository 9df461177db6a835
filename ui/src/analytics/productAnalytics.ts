// Product analytics seen from the rest of the interface: nothing leaves the
// page unless the user opted in, and the client is fetched only then.
import { loadAnalyticsModule } from "./loadModule";
import { readStoredText, removeStored, writeStoredText } from "../shared/storage/localJson";

export const PRODUCT_ANALYTICS_KEY = "tandrel:privacy:productAnalytics";
export const PRODUCT_ANALYTICS_CHOICE_EVENT = "tandrel:product-analytics-choice";

export type ProductEventProps = Record<string, string | number | boolean | null>;

export function isProductAnalyticsEnabled(): boolean {
  return readStoredText(PRODUCT_ANALYTICS_KEY) === "enabled";
}

type Client = { capture?: (event: string, props: ProductEventProps) => void };

async function withClient(fn: (client: Client) => void) {
  if (!isProductAnalyticsEnabled()) return;
  try {
    fn((await loadAnalyticsModule()) as Client);
  } catch (e) {
    console.warn("Product analytics unavailable:", e);
  }
}

let initialised = false;

export function initProductAnalytics(): void {
  if (initialised) return;
  initialised = true;
  void withClient(() => {});
}

export function trackProductEvent(event: string, props: ProductEventProps): void {
  void withClient((client) => client.capture?.(event, props));
}

// Sent once ever, when the first account goes live with analytics on.
const FILTERING_MARK = "tandrel:analytics:filteringEnabled";

export function noteFilteringEnabled(liveAccountCount: number): void {
  if (liveAccountCount < 1 || readStoredText(FILTERING_MARK) !== null) return;
  void withClient((client) => {
    if (readStoredText(FILTERING_MARK) !== null) return;
    writeStoredText(FILTERING_MARK, new Date().toISOString());
    client.capture?.("filtering_enabled", { account_count: liveAccountCount });
  });
}

export function hasProductAnalyticsChoice(): boolean {
  const v = readStoredText(PRODUCT_ANALYTICS_KEY);
  return v === "enabled" || v === "disabled";
}

// Turning capture off also forgets what identified this installation.
export function setProductAnalyticsChoice(enabled: boolean): void {
  writeStoredText(PRODUCT_ANALYTICS_KEY, enabled ? "enabled" : "disabled");
  if (!enabled) removeStored(FILTERING_MARK);
  try {
    window.dispatchEvent(new Event(PRODUCT_ANALYTICS_CHOICE_EVENT));
  } catch {
    // no window to tell
  }
}

// One decided message; the first ever and the first that did something for
// the user are also remembered, once each.
const FIRST_PROCESSED_MARK = "tandrel:analytics:firstMessageProcessed";
const FIRST_VALUE_MARK = "tandrel:analytics:firstValue";

export function trackMessageProcessed(outcome: "success" | "failure", action: string | null): void {
  void withClient((client) => {
    client.capture?.("message_processed", { outcome, action });
    const now = new Date().toISOString();
    if (readStoredText(FIRST_PROCESSED_MARK) === null) {
      writeStoredText(FIRST_PROCESSED_MARK, now);
      client.capture?.("first_message_processed", { outcome, action });
    }
    if (outcome === "success" && action && readStoredText(FIRST_VALUE_MARK) === null) {
      writeStoredText(FIRST_VALUE_MARK, now);
      client.capture?.("first_value_reached", { action });
    }
  });
}
