// The window's web process ending again and again: the program loads the page
// anew a few times, then stops reloading and goes on running.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { Session, makeProfile, webProcessesUnder } from "./harness.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let s;
after(() => s?.stop());

test("a web process that keeps ending is loaded again twice, then the window stops and the program runs on", async () => {
  s = await Session.start(makeProfile());
  const ended = (n, action) => new RegExp(`stage=web_process window=settings status=ended reason=crashed recent=${n} action=${action}\\n`);
  const log = join(s.profile.dataDir, "logs", "tandrel.log");
  const readys = () => (existsSync(log) ? readFileSync(log, "utf8").match(/stage=frontend_ready/g)?.length ?? 0 : 0);
  const killed = [];
  for (const [n, action] of [
    [1, "reload"],
    [2, "reload"],
    [3, "stopped"],
  ]) {
    // Each end once the page has loaded again and told the core it is up.
    await s.waitFor(() => readys() >= n && webProcessesUnder(s.pid).some((p) => !killed.includes(p)), 20000);
    const now = webProcessesUnder(s.pid).filter((p) => !killed.includes(p));
    // An abort: the script engine takes a sent SIGSEGV as not its own.
    for (const p of now) process.kill(p, "SIGABRT");
    killed.push(...now);
    await s.waitFor(() => ended(n, action).test(s.log()), 20000).catch(() => {
      throw new Error(`no "recent=${n} action=${action}" line; killed ${killed}, now ${webProcessesUnder(s.pid)}; the log: ${s.log().split("\n").filter((l) => l.includes("web_process")).join(" | ")}`);
    });
  }
  await sleep(3000);
  assert.deepEqual(webProcessesUnder(s.pid).filter((p) => !killed.includes(p)), [], "a page loaded again after the window stopped");
  assert.equal(s.log().match(/stage=web_process/g).length, 3);
  process.kill(s.pid, 0);
});
