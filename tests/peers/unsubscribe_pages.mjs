// Unsubscribe pages on port 80 of a "public" address (the one netns.sh puts
// on loopback), one list a path, counting every request each list gets:
//   POST /u/<list>          a one-click unsubscribe (RFC 8058)
//   GET  /u/<list>          the list's page: on news.test it may redirect to
//                           prefs.test first; the page asks to confirm with a
//                           button that posts its form
//   POST /u/<list>/confirm  the confirmation, answered "unsubscribed"
// A list's behaviour is set with lists.set(name, { delayMs, redirect,
// scripts, padKb }): answers that take seconds, a redirect to another host,
// a page busy with scripts, a page padded to padKb kilobytes.
//   const pages = await startUnsubscribePages(address);
//   pages.url(list) / pages.oneClickUrl(list); pages.hits(list);
//   pages.visits(list) (page loads and one-click posts); pages.confirms(list);
//   await pages.close();
import { createServer } from "node:http";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function page(list, options) {
  const scripts = options.scripts
    ? `<script>
         let n = 0;
         setInterval(() => { const p = document.createElement("p"); p.textContent = "tick " + n++; document.getElementById("log").append(p); if (n % 20 === 0) document.getElementById("log").replaceChildren(); }, 30);
         for (let i = 0; i < 200000; i++) Math.sqrt(i);
         setInterval(() => fetch("/u/${list}/beacon", { method: "POST", body: "seen" }).catch(() => {}), 500);
       </script>`
    : "";
  const pad = options.padKb ? `<div hidden>${"<span>preference</span>".repeat(Math.ceil((options.padKb * 1024) / 23))}</div>` : "";
  return `<!doctype html><html><head><meta charset=utf-8><title>Email preferences</title></head><body>
    <h1>Email preferences</h1><p>Stop receiving the ${list} list?</p>
    <form method=post action="/u/${list}/confirm"><button type=submit>Unsubscribe</button></form>
    <div id=log></div>${pad}${scripts}</body></html>`;
}

const done = (list) =>
  `<!doctype html><html><head><meta charset=utf-8><title>Unsubscribed</title></head><body><p>You have been unsubscribed from the ${list} list.</p></body></html>`;

export async function startUnsubscribePages(address) {
  const requests = [];
  const lists = new Map();
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", async () => {
      const host = (req.headers.host ?? "").replace(/:80$/, "");
      const m = /^\/u\/([\w-]+)(\/[\w-]+)?$/.exec(new URL(req.url, "http://x").pathname);
      if (!m) {
        res.writeHead(404).end();
        return;
      }
      const [, list, tail = ""] = m;
      const options = lists.get(list) ?? {};
      requests.push({ list, method: req.method, host, tail, body });
      if (options.delayMs) await sleep(options.delayMs);
      if (req.method === "POST" && tail === "") {
        res.writeHead(200, { "content-type": "text/plain" }).end("unsubscribed");
      } else if (req.method === "GET" && tail === "" && options.redirect && host !== "prefs.test") {
        res.writeHead(302, { location: `http://prefs.test/u/${list}` }).end();
      } else if (req.method === "GET" && tail === "") {
        res.writeHead(200, { "content-type": "text/html; charset=utf-8" }).end(page(list, options));
      } else if (req.method === "POST" && tail === "/confirm") {
        res.writeHead(200, { "content-type": "text/html; charset=utf-8" }).end(done(list));
      } else {
        res.writeHead(204).end();
      }
    });
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(80, address, resolve);
  });
  const of = (list) => requests.filter((r) => r.list === list);
  return {
    lists,
    url: (list, host = "news.test") => `http://${host}/u/${list}`,
    hits: of,
    // Loads of the list's page where it is served, and one-click posts.
    visits: (list) => of(list).filter((r) => r.tail === "" && (r.method === "POST" || !lists.get(r.list)?.redirect || r.host === "prefs.test")).length,
    confirms: (list) => of(list).filter((r) => r.tail === "/confirm").length,
    close: () => new Promise((r) => { server.close(r); server.closeAllConnections(); }),
  };
}
