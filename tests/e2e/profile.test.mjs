// Start-up from prepared profiles: the remembered geometry, damaged files,
// leftovers of interrupted saves, and the last move saved at quit.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync, readFileSync, readdirSync, existsSync, statSync } from "node:fs";
import { join } from "node:path";
import { Session, makeProfile } from "./harness.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function profileWith(files) {
  const profile = makeProfile();
  mkdirSync(profile.dataDir, { recursive: true, mode: 0o700 });
  for (const [name, make] of Object.entries(files)) make(join(profile.dataDir, name));
  return profile;
}

async function withSession(profile, fn) {
  const s = await Session.start(profile);
  try {
    return await fn(s);
  } finally {
    await s.stop();
  }
}

const rect = (s) => s.raw("GET", `/session/${s.id}/window/rect`);

// The Xvfb screen is 1600 x 1200 with no window manager.
test("the remembered geometry is restored through the real window", async () => {
  const cases = [
    { name: "off-screen position: centred at the restored size", state: { width: 1000, height: 700, x: -5000, y: -5000 },
      size: [1000, 700], at: [300, 250] },
    { name: "on-screen position kept", state: { width: 1000, height: 700, x: 100, y: 50 }, size: [1000, 700], at: [100, 50] },
    { name: "a saturated width is held to the screen", state: { width: 4294967295, height: 700, x: 0, y: 0 },
      size: [1600, 700], at: [0, 0] },
    { name: "a width given as text is ignored", state: { width: "1000", height: 700 }, size: [920, 760] },
  ];
  for (const c of cases) {
    const profile = profileWith({ "window-state.json": (p) => writeFileSync(p, JSON.stringify(c.state)) });
    await withSession(profile, async (s) => {
      const w = await s.waitFor(async () => {
        const v = await s.invoke("__test_window");
        return v.width === c.size[0] && v.height === c.size[1] ? v : null;
      }, 5000).catch(async () => s.invoke("__test_window"));
      assert.deepEqual([w.width, w.height], c.size, c.name);
      if (c.at) {
        const r = await rect(s);
        assert.deepEqual([r.x, r.y], c.at, c.name);
      }
      await sleep(600); // any save after the restore has happened
      const saved = JSON.parse(readFileSync(join(profile.dataDir, "window-state.json"), "utf8"));
      if (typeof c.state.width === "number") assert.equal(saved.width, c.size[0], c.name);
    });
  }
});

test("the last move before quitting is saved", async () => {
  const profile = makeProfile();
  const s = await Session.start(profile);
  try {
    await sleep(500);
    await s.raw("POST", `/session/${s.id}/window/rect`, { x: 123, y: 45 });
    await s.waitFor(async () => (await rect(s)).x === 123);
  } finally {
    await s.stop(); // SIGTERM at once: well within the settling delay
  }
  const saved = JSON.parse(readFileSync(join(profile.dataDir, "window-state.json"), "utf8"));
  assert.deepEqual([saved.x, saved.y], [123, 45]);
});

const deep = (n) => `{"a":${"[".repeat(n)}${"]".repeat(n)}}`;
const kinds = {
  "nested 100,000 deep": (p) => writeFileSync(p, deep(100000)),
  "over the size limit": (p) => writeFileSync(p, `{"a":"${"x".repeat(17 << 20)}"}`),
  "a folder in its place": (p) => mkdirSync(p),
};
// Every file the program reads at start.
const startFiles = ["accounts.json", "window-state.json", "settings.json"];

test("damaged files read at start are set aside and reported; the program starts", async () => {
  for (const [kind, make] of Object.entries(kinds)) {
    const files = Object.fromEntries(startFiles.map((f) => [f, make]));
    // Left by a save that was cut short, possibly with a password in it.
    files["accounts.json.tmp-999999-3"] = (p) => writeFileSync(p, `[{"password":"hunter2"}]`);
    const profile = profileWith(files);
    await withSession(profile, async (s) => {
      assert.deepEqual(await s.invoke("get_accounts"), [], kind);
      await sleep(600);
      const names = readdirSync(profile.dataDir);
      for (const f of startFiles) {
        assert.ok(names.some((n) => n.startsWith(`${f}.bad-`)), `${kind}: ${f} set aside (${names})`);
        if (existsSync(join(profile.dataDir, f)))
          assert.ok(statSync(join(profile.dataDir, f)).isFile(), `${kind}: ${f} is a file again`);
      }
      assert.ok(!names.includes("accounts.json.tmp-999999-3"), `${kind}: stale temporary file removed`);
      const log = readFileSync(join(profile.dataDir, "logs", "tandrel.log"), "utf8");
      assert.match(log, /\[tandrel:accounts\] stage=load status=error .*moved_to=accounts\.json\.bad-/, kind);
      assert.match(log, /\[tandrel:window-state\] stage=load status=error .*moved_to=window-state\.json\.bad-/, kind);
      assert.match(log, /\[tandrel:store\] stage=open status=set_aside err=.*settings\.json.*moved to/, `${kind}: settings.json`);
    });
  }
});
