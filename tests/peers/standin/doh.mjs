// A DNS-over-HTTPS resolver's JSON API (GET /dns-query and GET /resolve with
// `name` and `type`), answering A queries from its state as a public
// resolver relays a DNS block list:
//   listed:  { "<queried name>": "127.0.1.2", ... }   A records of listed names
//   refuse:  true   every A query gets 127.255.255.254, the list's answer to
//                   queries it refuses (for example from a large public resolver)
// Any other name is NXDOMAIN (Status 3). /dns-query asks for the JSON media
// type in Accept, as the JSON resolvers do; /resolve does not.
const initialState = () => ({ listed: {}, refuse: false });

const answer = (req, state) => {
  const q = new URLSearchParams(req.query);
  const name = (q.get("name") ?? "").replace(/\.$/, "").toLowerCase();
  const type = (q.get("type") ?? "A").toUpperCase();
  if (!name) return { status: 400, json: { error: "missing name" } };
  const question = [{ name: `${name}.`, type: 1 }];
  const data = type === "A" || type === "1" ? (state.refuse ? "127.255.255.254" : state.listed[name]) : undefined;
  const headers = { "content-type": "application/dns-json" };
  if (!data) return { headers, json: { Status: 3, TC: false, RD: true, RA: true, AD: false, CD: false, Question: question } };
  return {
    headers,
    json: {
      Status: 0,
      TC: false,
      RD: true,
      RA: true,
      AD: false,
      CD: false,
      Question: question,
      Answer: [{ name: `${name}.`, type: 1, TTL: 60, data }],
    },
  };
};

const anyOrigin = { allowOrigin: () => "*", allowHeaders: "mirror", allowMethods: "GET, OPTIONS" };

export const dohRoutes = [
  {
    method: "GET",
    path: "/dns-query",
    handle: (req, { state }) =>
      (req.headers.accept ?? "").includes("application/dns-json") || new URLSearchParams(req.query).get("ct")
        ? answer(req, state)
        : { status: 400, body: "Bad Request" },
  },
  { method: "GET", path: "/resolve", handle: (req, { state }) => answer(req, state) },
];

export const dohStandins = { doh: () => ({ routes: dohRoutes, cors: anyOrigin, initialState }) };
