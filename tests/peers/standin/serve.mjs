#!/usr/bin/env node
// node serve.mjs <stand-in name> [--tls] [--stdin]
// Starts one stand-in on 127.0.0.1 and prints {"port","origin","caFile"} as
// one line; it runs until SIGTERM, or with --stdin also until its standard
// input closes, so a test program that dies takes its stand-in with it.
import { startStandin } from "./harness.mjs";
import { standins } from "./standins.mjs";

const [name, ...flags] = process.argv.slice(2);
const make = standins[name];
if (!make) {
  process.stderr.write(`unknown stand-in '${name}'; known: ${Object.keys(standins).join(", ")}\n`);
  process.exit(2);
}
const s = await startStandin({ ...make(), tls: flags.includes("--tls") });
process.stdout.write(JSON.stringify({ port: s.port, origin: s.origin, caFile: s.caFile }) + "\n");
const stop = () => s.close().then(() => process.exit(0));
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
if (flags.includes("--stdin")) {
  process.stdin.on("end", stop);
  process.stdin.resume();
}
