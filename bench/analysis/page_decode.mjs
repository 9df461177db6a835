#!/usr/bin/env node
// node bench/analysis/page_decode.mjs <folder> <rounds>: the page's decoding of
// the bodies the core hands it (classifierBodyText, as the triage prompt
// takes them), over the files <folder>/<class>/*; prints {"<class>": CPU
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
  const bodies = readdirSync(dir)
    .sort()
    .map((f) => readFileSync(join(dir, f), "utf8"));
  let sink = 0;
  for (const body of bodies.slice(0, 50)) sink += parsing.classifierBodyText(body).body.length; // warm-up
  let best = Infinity;
  for (let r = 0; r < rounds; r++) {
    const start = cpuSeconds();
    for (const body of bodies) sink += parsing.classifierBodyText(body).body.length;
    best = Math.min(best, cpuSeconds() - start);
  }
  out[kind] = best;
  if (sink < 0) console.error(sink);
}
console.log(JSON.stringify(out));
