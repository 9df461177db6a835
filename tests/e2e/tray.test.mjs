// The tray, the global shortcut and the tray hint with the real executable,
// started directly (not through WebDriver) so that its exit status is ours.
// A test StatusNotifierWatcher lets the indicator register and reads its
// menu over D-Bus; xdotool sends the keys.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { EXE, makeProfile } from "./harness.mjs";
import { startWatcher, waitFor } from "./tray_watcher.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function startApp(profile) {
  const app = spawn(EXE, [], { env: profile.env, stdio: ["ignore", "ignore", "pipe"] });
  let log = "";
  app.stderr.on("data", (d) => (log += d));
  const exited = new Promise((r) => app.on("exit", (code, signal) => r({ code, signal })));
  return { app, exited, log: () => log };
}

// Visible top-level windows of the program, by X window id.
function visibleWindows(pid) {
  try {
    return execFileSync("xdotool", ["search", "--onlyvisible", "--pid", String(pid)], { encoding: "utf8" })
      .split("\n")
      .filter(Boolean);
  } catch {
    return [];
  }
}
function windowName(id) {
  try {
    return execFileSync("xdotool", ["getwindowname", id], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }).trim();
  } catch {
    return "";  // the hint has no title at all
  }
}
const mainVisible = (pid) => visibleWindows(pid).some((id) => windowName(id) === "Tandrel");
const hintVisible = (pid) => visibleWindows(pid).some((id) => windowName(id) !== "Tandrel");

// With no window manager under Xvfb, hiding the focused window can leave
// the keyboard focus nowhere, where no key reaches even a grab; a desktop
// gives it to the root window.
function pressShortcut() {
  const root = execFileSync("xdotool", ["search", "--maxdepth", "0", "--name", ""], { encoding: "utf8" }).trim();
  execFileSync("xdotool", ["windowfocus", root]);
  execFileSync("xdotool", ["key", "ctrl+super+p"]);
}

function labels(node, depth = 0, out = []) {
  for (const c of node.children) {
    const label = c.type === "separator" ? "-" : c.label;
    const mark = c["toggle-type"] === "checkmark" ? (c["toggle-state"] === 1 ? "[x] " : "[ ] ") : "";
    out.push("  ".repeat(depth) + mark + label);
    labels(c, depth + 1, out);
  }
  return out;
}

test("the indicator registers, shows its menu over D-Bus, and Quit ends with status 0", async () => {
  const watcher = startWatcher();
  await watcher.next((m) => m.ready);
  const profile = makeProfile();
  const { app, exited, log } = startApp(profile);
  try {
    await watcher.next((m) => m.registered);
    const { layout, title } = await waitFor(async () => {
      const r = await watcher.ask("layout", "layout");
      return r.layout && r.layout.children.length ? r : null;
    });
    assert.equal(title, "Tandrel");
    assert.deepEqual(labels(layout), [
      "Briefings…",
      "-",
      "Open Tandrel",
      "Send Feedback",
      "[x] Start at Login", // switched on at first start
      "-",
      "Quit",
    ]);
    assert.match(log(), /\[tandrel:tray\] stage=build status=ok backend=appindicator/);
    assert.ok((await watcher.ask("click Quit", "clicked")).clicked);
    const end = await exited;
    assert.deepEqual(end, { code: 0, signal: null });
  } finally {
    if (app.exitCode === null) app.kill("SIGKILL");
    watcher.stop();
  }
});

async function hideWithCtrlW(pid) {
  const main = await waitFor(() => visibleWindows(pid).find((id) => windowName(id) === "Tandrel"));
  await sleep(1000); // the page and its key bindings are in place
  execFileSync("xdotool", ["windowfocus", "--sync", main]);
  // Not "key --window": once the window hides on the press, xdotool sends
  // the releases as synthetic events, and the server keeps Ctrl and W held
  // down for every later program on the display.
  execFileSync("xdotool", ["key", "ctrl+w"]);
  await waitFor(() => !mainVisible(pid));
}

test("Ctrl+W hides with a hint that is saved as shown and gone after about 6 s; the global shortcut brings the window back", async () => {
  const profile = makeProfile();
  const state = join(profile.dataDir, "window-state.json");
  const run = startApp(profile);
  try {
    await hideWithCtrlW(run.app.pid);
    await waitFor(() => hintVisible(run.app.pid));
    await waitFor(() => existsSync(state) && JSON.parse(readFileSync(state, "utf8")).tray_hint_v2_shown === true);
    const shownAt = Date.now();
    await waitFor(() => !hintVisible(run.app.pid), 10000);
    const lived = Date.now() - shownAt;
    assert.ok(lived > 4000, `the hint lived ${lived} ms`);

    pressShortcut();
    await waitFor(() => mainVisible(run.app.pid));
    run.app.kill("SIGTERM");
    assert.deepEqual(await run.exited, { code: 0, signal: null });
  } catch (e) {
    console.error(run.log());
    throw e;
  } finally {
    if (run.app.exitCode === null) run.app.kill("SIGKILL");
  }
});

test("a second start with the same profile hides on Ctrl+W again, without a second hint", async () => {
  const profile = makeProfile();
  const first = startApp(profile);
  try {
    await hideWithCtrlW(first.app.pid);
    await waitFor(() => hintVisible(first.app.pid));
    first.app.kill("SIGTERM");
    assert.deepEqual(await first.exited, { code: 0, signal: null });
  } finally {
    if (first.app.exitCode === null) first.app.kill("SIGKILL");
  }
  const second = startApp(profile);
  try {
    await hideWithCtrlW(second.app.pid);
    await sleep(1500);
    assert.ok(!hintVisible(second.app.pid), "the hint is shown only once");
    assert.equal(second.app.exitCode, null, "still running");
    second.app.kill("SIGTERM");
    assert.deepEqual(await second.exited, { code: 0, signal: null });
  } catch (e) {
    console.error(second.log());
    throw e;
  } finally {
    if (second.app.exitCode === null) second.app.kill("SIGKILL");
  }
});

// Three schedules whose times passed one, two and three hours ago (local
// time): the latest at the top level, the other two under "Recent Briefings",
// a disabled one included.
function scheduleFile() {
  const now = new Date();
  const back = (h) => {
    const d = new Date(now.getTime() - h * 3600 * 1000);
    return { hour: d.getHours(), minute: d.getMinutes() };
  };
  const label12 = ({ hour, minute }) =>
    `${hour % 12 === 0 ? 12 : hour % 12}:${String(minute).padStart(2, "0")} ${hour < 12 ? "AM" : "PM"}`;
  const rows = [
    ["b", "Weekly briefing", 2, true],
    ["a", "Morning", 1, true],
    ["c", "  ", 3, false],
  ].map(([id, label, hoursAgo, enabled]) => ({ id, label, ...back(hoursAgo), enabled, trayStatusEnabled: true,
    desktopNotificationsEnabled: false, createdAt: 1, updatedAt: 1 }));
  const text = JSON.stringify({ version: 1, schedules: rows }, null, 2);
  const [b, a, c] = rows;
  return { text, expected: [`Morning Briefing (${label12(a)})`, "Recent Briefings",
    `  Weekly briefing (${label12(b)})`, `  Briefing (${label12(c)})`] };
}

test("the tray shows a row per briefing schedule, the older ones under Recent Briefings; a row opens the window", async () => {
  const watcher = startWatcher();
  await watcher.next((m) => m.ready);
  const profile = makeProfile();
  mkdirSync(profile.dataDir, { recursive: true });
  const { text, expected } = scheduleFile();
  writeFileSync(join(profile.dataDir, "schedules.json"), text);
  const run = startApp(profile);
  try {
    await watcher.next((m) => m.registered);
    const { layout } = await waitFor(async () => {
      const r = await watcher.ask("layout", "layout");
      return r.layout && r.layout.children.length ? r : null;
    });
    assert.deepEqual(labels(layout).slice(0, 5), [...expected, "-"]);
    await hideWithCtrlW(run.app.pid);
    // Once the page is up its scheduler may restate the row (its status),
    // also between a read and the click: the click takes the row as it is
    // now, and again if the menu changed under it.
    await waitFor(async () => {
      const now = labels((await watcher.ask("layout", "layout")).layout);
      const row = now.find((l) => l.startsWith("Morning Briefing"));
      return row ? (await watcher.ask(`click ${row}`, "clicked")).clicked !== undefined : false;
    });
    await waitFor(() => mainVisible(run.app.pid));
    run.app.kill("SIGTERM");
    assert.deepEqual(await run.exited, { code: 0, signal: null });
  } catch (e) {
    console.error(run.log());
    throw e;
  } finally {
    if (run.app.exitCode === null) run.app.kill("SIGKILL");
    watcher.stop();
  }
});
