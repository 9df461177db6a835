// Every stand-in by name. A new one adds its routes in a module of its own
// and one line here.
import { echoStandins } from "./echo.mjs";
import { feedbackStandins } from "./feedback.mjs";
import { googleStandins } from "./google.mjs";
import { microsoftStandins } from "./microsoft.mjs";
import { modelStandins } from "./model.mjs";
import { productAnalyticsStandins } from "./product_analytics.mjs";
import { releaseStandins } from "./release.mjs";

export const standins = { ...echoStandins, ...googleStandins, ...microsoftStandins, ...modelStandins, ...releaseStandins, ...productAnalyticsStandins, ...feedbackStandins };
