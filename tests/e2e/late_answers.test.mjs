// Calls answered long after they were made, with the page quiet meanwhile:
// the web view lets go of the script context their messages came in, and
// the answers must still reach the page whole, with the program alive.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { Session, makeProfile } from "./harness.mjs";

let s;
after(() => s?.stop());

test("answers that come after the page was quiet for seconds reach it, round after round, and the program lives on", async () => {
  const profile = makeProfile();
  // The system allocator, filling what it frees: memory still used after it
  // was freed then fails at once rather than now and then.
  Object.assign(profile.env, { Malloc: "1", MALLOC_PERTURB_: "165" });
  s = await Session.start(profile);
  const sizes = [1, 1000, 1 << 20];
  for (let round = 1; round <= 3; round++) {
    // Longer than the web view keeps an unused script context (10 s).
    const got = await s.execAsync(
      `const [sizes, done] = arguments;
       Promise.all(sizes.map((n, i) => window.__TANDREL_IPC__.invoke("__test_echo_later", { ms: 11000 + 300 * i, value: "x".repeat(n) })))
         .then((a) => done(a.map((v) => v.length)), (e) => done(String(e && e.message || e)));`,
      [sizes],
    );
    assert.deepEqual(got, sizes, `round ${round}`);
  }
  assert.equal(await s.invoke("__test_pid"), s.pid);
});
