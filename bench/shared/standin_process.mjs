// A stand-in served from a child process, so its work (parsing requests,
// answering) is not counted against the benchmark's own process.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const serve = join(resolve(dirname(fileURLToPath(import.meta.url)), "..", ".."), "tests", "peers", "standin", "serve.mjs");

export async function standinProcess(name) {
  const child = spawn(process.execPath, [serve, name, "--stdin"], { stdio: ["pipe", "pipe", "inherit"] });
  const line = await new Promise((resolveLine, reject) => {
    child.once("error", reject);
    child.once("exit", (code) => reject(new Error(`stand-in ${name} exited (${code})`)));
    createInterface({ input: child.stdout }).once("line", resolveLine);
  });
  const { origin } = JSON.parse(line);
  const control = async (path, body) => {
    const r = await fetch(`${origin}/__control/${path}`, body === undefined ? {} : { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });
    return r.json().catch(() => null);
  };
  return {
    origin,
    setState: (state) => control("state", state),
    reset: () => control("reset", {}),
    requests: async () => (await control("requests")) ?? [],
    close: () =>
      new Promise((done) => {
        child.once("exit", done);
        child.stdin.end();
      }),
  };
}
