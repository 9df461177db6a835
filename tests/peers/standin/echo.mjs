// A generic stand-in for tests of HTTP clients themselves:
//   ANY  /echo            answers {method, path, query, headers, body} of the request
//   GET  /redirect?to=/x  302 to the given location
//   GET  /big?bytes=n     n bytes of "x"
//   GET  /status?code=n   that status with a short text body
const echo = (req) => ({ json: { method: req.method, path: req.path, query: req.query, headers: req.headers, body: req.body } });
const param = (req, name) => new URLSearchParams(req.query).get(name);

export const echoRoutes = ["GET", "POST", "PUT", "PATCH", "DELETE"]
  .map((method) => ({ method, path: "/echo", handle: echo }))
  .concat([
    { method: "GET", path: "/redirect", handle: (req) => ({ status: 302, headers: { location: param(req, "to") ?? "/echo" } }) },
    { method: "GET", path: "/big", handle: (req) => ({ body: "x".repeat(Number(param(req, "bytes") ?? 0)) }) },
    {
      method: "GET",
      path: "/status",
      handle: (req) => ({ status: Number(param(req, "code") ?? 200), body: `status ${param(req, "code")}` }),
    },
  ]);

export const echoStandins = { echo: () => ({ routes: echoRoutes }) };
