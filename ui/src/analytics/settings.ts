// Where product-analytics events go. Both values are build settings; the
// page's content policy admits only the configured host, and a test build
// points it at a local stand-in through the page-wide object below, which
// only a test build's policy lets reach anywhere else.

declare const __TANDREL_ANALYTICS_PROJECT_KEY__: string;
declare const __TANDREL_ANALYTICS_HOST__: string;

export interface ProductAnalyticsSettings {
  projectKey: string;
  host: string;
}

declare global {
  interface Window {
    __tandrel_product_analytics__?: Partial<ProductAnalyticsSettings>;
  }
}

const buildSettings = (): ProductAnalyticsSettings => ({
  projectKey: typeof __TANDREL_ANALYTICS_PROJECT_KEY__ === "string" ? __TANDREL_ANALYTICS_PROJECT_KEY__ : "",
  host: typeof __TANDREL_ANALYTICS_HOST__ === "string" ? __TANDREL_ANALYTICS_HOST__ : "",
});

let configured: Partial<ProductAnalyticsSettings> = {};

export function setProductAnalyticsSettings(next: Partial<ProductAnalyticsSettings>): void {
  configured = { ...next };
}

export function productAnalyticsSettings(): ProductAnalyticsSettings {
  const out = { ...buildSettings(), ...configured };
  const page = typeof window !== "undefined" ? window.__tandrel_product_analytics__ : undefined;
  if (page && typeof page === "object")
    for (const k of ["projectKey", "host"] as const) if (typeof page[k] === "string") out[k] = page[k]!;
  return out;
}
