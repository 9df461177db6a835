// The window menu in the real window, driven with the keyboard the way a
// user reaches it (xdotool): its Edit items act on the page's text fields,
// and its Quit item ends the program with status 0.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { EXE, Session, makeProfile } from "./harness.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function mainWindow(pid) {
  const ids = execFileSync("xdotool", ["search", "--onlyvisible", "--pid", String(pid), "--name", "^Tandrel$"], {
    encoding: "utf8",
  });
  return ids.split("\n").filter(Boolean)[0];
}

// Focus the window and send keys to the focus (see tray.test.mjs for why
// not "key --window").
function keys(window, ...sequence) {
  execFileSync("xdotool", ["windowfocus", "--sync", window]);
  for (const k of sequence) {
    execFileSync("xdotool", ["key", k]);
    execFileSync("sleep", ["0.3"]);
  }
}

test("Edit > Copy and Edit > Paste move text between two fields", async () => {
  const s = await Session.start(makeProfile());
  try {
    // A first start shows the wizard, and everything outside it is inert:
    // the fields go inside it once it is drawn and has taken the focus.
    await s.waitFor(() => s.exec(`return document.activeElement?.closest('[aria-modal="true"]') ? true : null`), 10000);
    await s.exec(`
      const modal = [...document.querySelectorAll('[aria-modal="true"]')].filter((m) => !m.closest("[hidden]")).pop();
      for (const [id, value] of [["from", "copied through the menu"], ["to", ""]]) {
        const el = document.createElement("input");
        el.id = id; el.value = value;
        el.style.cssText = "position:fixed;left:0;z-index:99999;top:" + (id === "from" ? 0 : 40) + "px";
        (modal ?? document.body).append(el);
      }
      document.getElementById("from").focus();
      document.getElementById("from").select();`);
    const win = mainWindow(s.pid);
    keys(win, "alt+e", "c");
    await s.exec(`document.getElementById("to").focus();`);
    keys(win, "alt+e", "p");
    const value = await s.waitFor(() => s.exec(`return document.getElementById("to").value || null`), 5000);
    assert.equal(value, "copied through the menu");
  } finally {
    await s.stop();
  }
});

test("Tandrel > Quit Tandrel ends the program with status 0", async () => {
  const profile = makeProfile();
  const app = spawn(EXE, [], { env: profile.env, stdio: "ignore" });
  const exited = new Promise((r) => app.on("exit", (code, signal) => r({ code, signal })));
  try {
    let win;
    for (let i = 0; i < 100 && !win; i++) {
      await sleep(100);
      try {
        win = mainWindow(app.pid);
      } catch {}
    }
    assert.ok(win, "the main window appeared");
    await sleep(1000);
    keys(win, "alt+t", "q");
    assert.deepEqual(await exited, { code: 0, signal: null });
  } finally {
    if (app.exitCode === null) app.kill("SIGKILL");
  }
});
