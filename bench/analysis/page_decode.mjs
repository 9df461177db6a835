#!/usr/bin/env node
// node bench/analysis/page_decode.mjs <folder> <rounds>: the page's decoding of
// the bodies the core hands it (classifierBodyText, as the triage prompt
// takes them, with the content fields in <file>.headers beside a body that
// has them), over the files <folder>/<class>/*; prints {"<class>": CPU
// seconds of the best round} as JSON. Run by bench_analysis.
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
const [folder, roundsText] = process.argv.slice(2);
const rounds = Number(roundsText ?? 3);

const vite = await import(pathToFileURL(join(root, "ui", "node_modules", "vite", "dist", "node", "index.js")).href);
const { module: parsing } = await vite.runnerImport(join(root, "ui", "src", "triage", "parsing", "index.ts"), {
  root: join(root, "ui"),
  configFile: false,
  logLevel: "silent",
});

const cpuSeconds = () => {
  const u = process.cpuUsage();
  return (u.user + u.system) / 1e6;
};

const out = {};
for (const kind of readdirSync(folder).sort()) {
  const dir = join(folder, kind);
  const names = readdirSync(dir).sort();
  const present = new Set(names);
  const bodies = names
    .filter((f) => !f.endsWith(".headers"))
    .map((f) => ({
      body: readFileSync(join(dir, f), "utf8"),
      headers: present.has(`${f}.headers`) ? readFileSync(join(dir, `${f}.headers`), "utf8") : undefined,
    }));
  const decode = ({ body, headers }) => parsing.classifierBodyText(body, headers).body.length;
  let sink = 0;
  for (const b of bodies.slice(0, 50)) sink += decode(b); // warm-up
  let best = Infinity;
  for (let r = 0; r < rounds; r++) {
    const start = cpuSeconds();
    for (const b of bodies) sink += decode(b);
    best = Math.min(best, cpuSeconds() - start);
  }
  out[kind] = best;
  if (sink < 0) console.error(sink);
}
console.log(JSON.stringify(out));
