#!/usr/bin/env node
// node bench/briefing_blocks/run.mjs [rounds]
// Times the briefing body converter in Node on generated HTML mail of three
// sizes up to the 200,000-character input cap: conversion to blocks, the
// capped JSON form, and reading that form back.
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
const rounds = Number(process.argv[2] ?? "20");

const vite = await import(pathToFileURL(join(root, "ui", "node_modules", "vite", "dist", "node", "index.js")).href);
const { module: blocks } = await vite.runnerImport(join(root, "ui", "src", "briefings", "bodies", "blocks.ts"), {
  root: join(root, "ui"),
  configFile: false,
  logLevel: "silent",
});

// A newsletter-like mix: headings, paragraphs with emphasis and links,
// nested lists, a quote and a table, repeated to the wanted length.
const unit = [
  "<h2>Weekly <em>update</em></h2>",
  '<p>Hello &amp; welcome, <b>reader</b>. Read <a href="https://example.com/story?id=1">the full story</a> or write to news@example.com.</p>',
  "<ul><li>First point</li><li>Second <i>point</i><ol><li>Inner one</li></ol></li></ul>",
  "<blockquote>Quoted text from an earlier mail</blockquote>",
  '<table><tr><td>Item</td><td>Price</td></tr><tr><td>Tea</td><td>&euro;3</td></tr></table><img alt="logo" src="x"><hr>',
].join("\n");
const sample = (chars) => `<!DOCTYPE html><html><head><style>p{}</style></head><body>${unit.repeat(Math.ceil(chars / unit.length)).slice(0, chars)}</body></html>`;

function time(fn) {
  fn();
  const start = process.hrtime.bigint();
  for (let i = 0; i < rounds; i++) fn();
  return Number(process.hrtime.bigint() - start) / 1e6 / rounds;
}

for (const size of [10_000, 50_000, 100_000, 200_000]) {
  const html = sample(size);
  const list = blocks.htmlToBriefingBlocks(html);
  const json = blocks.serializeBriefingBlocks(list);
  const convert = time(() => blocks.htmlToBriefingBlocks(html));
  const serialise = time(() => blocks.serializeBriefingBlocks(list));
  const read = time(() => blocks.parseBriefingBlocks(json));
  console.log(
    `${String(size).padStart(7)} chars HTML: ${String(list.length).padStart(5)} blocks, JSON ${String(json?.length ?? 0).padStart(6)} chars | ` +
      `convert ${convert.toFixed(2)} ms, serialise ${serialise.toFixed(2)} ms, read back ${read.toFixed(2)} ms`,
  );
}
