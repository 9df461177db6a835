// The address-book reads of the Google People API and of Graph, as the
// services page them:
//   GET /v1/people/me/connections   personFields, pageSize, pageToken; persons
//                                   from state.people, "nextPageToken" while more,
//                                   "totalPeople" on the pages listed in
//                                   state.peopleTotalOnPages (0-based; null: every page)
//   GET /v1.0/me/contacts           $select, $top, $skip; contacts from
//                                   state.graphContacts, "@odata.nextLink" while
//                                   more, on state.graphNextLinkOrigin when set
// Both answer 401 to a token their service did not issue (the accessTokens of
// google.mjs / microsoft.mjs).
const live = (req, state) => state.accessTokens.includes((req.headers.authorization ?? "").replace(/^Bearer /, ""));

export const addressBookState = () => ({
  people: [],
  peopleTotalOnPages: null,
  graphContacts: [],
  graphNextLinkOrigin: null,
});

function connections(req, { state }) {
  if (!live(req, state))
    return { status: 401, json: { error: { code: 401, message: "Request had invalid authentication credentials.", status: "UNAUTHENTICATED" } } };
  const q = new URLSearchParams(req.query);
  if (q.get("personFields") !== "names,emailAddresses,photos")
    return { status: 400, json: { error: { code: 400, message: "personFields mask is required", status: "INVALID_ARGUMENT" } } };
  const size = Math.min(Number(q.get("pageSize") ?? 100), 1000);
  const token = q.get("pageToken");
  const start = token === null ? 0 : Number(/^pt-(\d+)$/.exec(token)?.[1] ?? NaN);
  if (!Number.isInteger(start))
    return { status: 400, json: { error: { code: 400, message: "Invalid pageToken", status: "INVALID_ARGUMENT" } } };
  const pageIndex = Math.floor(start / size);
  const reply = { connections: state.people.slice(start, start + size) };
  if (start + size < state.people.length) reply.nextPageToken = `pt-${start + size}`;
  if (state.peopleTotalOnPages === null || state.peopleTotalOnPages.includes(pageIndex)) {
    reply.totalPeople = state.people.length;
    reply.totalItems = state.people.length;
  }
  return { json: reply };
}

function graphContacts(req, { state }) {
  if (!live(req, state))
    return { status: 401, json: { error: { code: "InvalidAuthenticationToken", message: "Access token has expired or is not yet valid." } } };
  const q = new URLSearchParams(req.query);
  const top = Number(q.get("$top") ?? 10);
  const skip = Number(q.get("$skip") ?? 0);
  const reply = { "@odata.context": "https://graph.microsoft.com/v1.0/$metadata#users('me')/contacts", value: state.graphContacts.slice(skip, skip + top) };
  if (skip + top < state.graphContacts.length) {
    const more = new URLSearchParams(q);
    more.set("$skip", String(skip + top));
    reply["@odata.nextLink"] = `${state.graphNextLinkOrigin ?? `https://${req.headers.host}`}${req.path}?${more}`;
  }
  return { json: reply };
}

export const peopleRoutes = [{ method: "GET", path: "/v1/people/me/connections", handle: connections }];
export const graphContactRoutes = [{ method: "GET", path: "/v1.0/me/contacts", handle: graphContacts }];
