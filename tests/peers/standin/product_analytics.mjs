// The product-analytics ingestion endpoint: POST /batch/ with
// {api_key, batch: [{event, properties, timestamp}]}. It answers as the
// service does for a browser page (CORS for any origin, the JSON preflight
// included) and keeps every accepted event in its state:
//   events:  [{event, properties, timestamp}]   in arrival order
//   refused: number of bodies that were not a batch with a project key
const initialState = () => ({ events: [], refused: 0 });

const batch = (req, { state }) => {
  const body = req.json;
  if (!body || typeof body.api_key !== "string" || body.api_key === "" || !Array.isArray(body.batch)) {
    state.refused += 1;
    return { status: 400, json: { type: "validation_error", detail: "expected api_key and batch" } };
  }
  for (const e of body.batch) state.events.push(e);
  return { json: { status: "Ok" } };
};

const anyOrigin = { allowOrigin: () => "*", allowHeaders: "mirror", allowMethods: "POST, OPTIONS" };

export const productAnalyticsRoutes = [{ method: "POST", path: "/batch/", handle: batch }];

export const productAnalyticsStandins = {
  "product-analytics": () => ({ routes: productAnalyticsRoutes, cors: anyOrigin, initialState }),
};
