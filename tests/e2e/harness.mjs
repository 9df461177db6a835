// End-to-end harness: starts the real executable through WebKitWebDriver with
// a private HOME and XDG folders, and speaks W3C WebDriver to it. The run
// script puts the whole test process under Xvfb and a private D-Bus session.
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, chmodSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { request as httpsRequest } from "node:https";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export const EXE = process.env.TANDREL_EXE;
export const OUT_DIR = process.env.TANDREL_E2E_OUT ?? tmpdir();

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on("error", reject);
  });
}

// A fresh profile: the program's data, config and runtime folders. With
// dataParent false there is no data folder parent at all (no XDG_DATA_HOME,
// no ~/.local), as on a fresh account.
export function makeProfile({ dataParent = true } = {}) {
  const home = mkdtempSync(join(tmpdir(), "tandrel-e2e-"));
  const dirs = { HOME: home };
  for (const [k, sub] of [["XDG_DATA_HOME", "data"], ["XDG_CONFIG_HOME", "config"], ["XDG_CACHE_HOME", "cache"], ["XDG_RUNTIME_DIR", "run"]]) {
    if (k === "XDG_DATA_HOME" && !dataParent) continue;
    dirs[k] = join(home, sub);
    mkdirSync(dirs[k], { recursive: true });
  }
  chmodSync(dirs.XDG_RUNTIME_DIR, 0o700);
  const openLog = join(home, "opened.txt");
  writeFileSync(openLog, "");
  return {
    home,
    openLog,
    dataDir: join(dirs.XDG_DATA_HOME ?? join(home, ".local", "share"), "com.hollisbrae.tandrel"),
    env: { ...withoutDataHome(process.env), ...dirs, TANDREL_AUTOMATION: "1", TANDREL_OPEN_LOG: openLog, NO_AT_BRIDGE: "1" },
  };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function withoutDataHome(env) {
  const { XDG_DATA_HOME, ...rest } = env;
  return rest;
}

// Hands a file input the file as a user would pick it.
export function chooseFile(session, selector, fileName, text) {
  return session.exec(
    `const input = document.querySelector(arguments[0]);
     const dt = new DataTransfer();
     dt.items.add(new File([arguments[2]], arguments[1], { type: "application/json" }));
     input.files = dt.files;
     input.dispatchEvent(new Event("change", { bubbles: true }));`,
    [selector, fileName, text],
  );
}

// Errors the page raised from its first script on (test builds record them).
export function pageErrors(session) {
  return session.exec("return [...(window.__TANDREL_PAGE_ERRORS__ || ['no error recorder'])]");
}

export class Session {
  static async start(profile) {
    const port = await freePort();
    const driver = spawn("/usr/bin/WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
      env: profile.env,
      stdio: ["ignore", "ignore", "pipe"],
    });
    let appLog = "";
    driver.stderr.on("data", (d) => (appLog += d));
    const base = `http://127.0.0.1:${port}`;
    for (let i = 0; ; i++) {
      try {
        const r = await fetch(`${base}/status`);
        if (r.ok) break;
      } catch {}
      if (i > 100) throw new Error("WebKitWebDriver did not start");
      await sleep(50);
    }
    const s = new Session(base, driver, profile);
    s.log = () => appLog;
    const res = await s.raw("POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: EXE, args: [] } } },
    });
    s.id = res.sessionId;
    await s.waitFor(() => s.exec("return document.readyState === 'complete' && !!window.__TANDREL_IPC__"));
    s.pid = await s.invoke("__test_pid");
    return s;
  }

  constructor(base, driver, profile) {
    this.base = base;
    this.driver = driver;
    this.profile = profile;
  }

  async raw(method, path, body) {
    const r = await fetch(this.base + path, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await r.json();
    if (!r.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
    return json.value;
  }

  exec(script, args = []) {
    return this.raw("POST", `/session/${this.id}/execute/sync`, { script, args });
  }

  execAsync(script, args = []) {
    return this.raw("POST", `/session/${this.id}/execute/async`, { script, args });
  }

  // Calls a command through the page's own channel; answers {ok, value}.
  invokeRaw(name, args = {}) {
    return this.execAsync(
      `const [name, args, done] = arguments;
       window.__TANDREL_IPC__.invoke(name, args).then(
         (value) => done({ ok: true, value }),
         (error) => done({ ok: false, error }));`,
      [name, args],
    );
  }

  async invoke(name, args = {}) {
    const r = await this.invokeRaw(name, args);
    if (!r.ok) throw new Error(`${name} failed: ${JSON.stringify(r.error)}`);
    return r.value;
  }

  // The page's journal of `name` as the core holds it, read on the same
  // lane as the page's writes, so after every write sent before.
  async pageStore(name) {
    const r = await this.invoke("page_store", { op: "read", names: [name] });
    return new Map(r[name].entries ?? []);
  }

  // The activity list, newest first.
  async storedActivity() {
    const rows = [...(await this.pageStore("activity")).values()].filter((v) => Array.isArray(v));
    return rows.sort((a, b) => b[0] - a[0]).map((v) => v[1]);
  }

  async storedMetrics() {
    return Object.fromEntries(await this.pageStore("metrics"));
  }

  async waitFor(fn, timeoutMs = 10000) {
    const start = Date.now();
    for (;;) {
      try {
        const v = await fn();
        if (v) return v;
      } catch {}
      if (Date.now() - start > timeoutMs) throw new Error("timed out waiting");
      await sleep(50);
    }
  }

  // Loads the page again after running `before` in the old one, and waits
  // until the new page is ready and `until` holds there. The marker goes with
  // the old page, so its state cannot satisfy the wait.
  async reload({ before = "", until = "true", args = [], timeoutMs = 20000 } = {}) {
    await this.exec(`${before}; window.__beforeReload = true; location.reload();`, args);
    await this.waitFor(
      () => this.exec(`return !window.__beforeReload && document.readyState === 'complete' && !!window.__TANDREL_IPC__ && (${until})`),
      timeoutMs,
    );
  }

  // The window draws without compositing, and then WebKit answers a
  // screenshot only after the page's next paint, which an idle page never
  // makes: one pixel flips between two fully transparent colours until the
  // picture is taken, so a paint comes and nothing it shows changes.
  async screenshot(name) {
    await this.exec(`
      const d = document.createElement("div");
      d.id = "__tandrel_shot_tick";
      d.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;background:rgb(0 0 0 / 0)";
      document.documentElement.appendChild(d);
      let n = 0;
      window.__tandrelShotTick = setInterval(() => { d.style.background = n++ % 2 ? "rgb(0 0 0 / 0)" : "rgb(255 255 255 / 0)"; }, 20);`);
    let b64;
    try {
      b64 = await this.raw("GET", `/session/${this.id}/screenshot`);
    } finally {
      await this.exec(`clearInterval(window.__tandrelShotTick); document.getElementById("__tandrel_shot_tick")?.remove();`);
    }
    const file = join(OUT_DIR, `${name}.png`);
    writeFileSync(file, Buffer.from(b64, "base64"));
    return file;
  }

  // Ends the program with SIGTERM (its clean quit) and the driver after it.
  async stop() {
    if (this.pid) {
      try {
        process.kill(this.pid, "SIGTERM");
      } catch {}
      for (let i = 0; i < 100; i++) {
        try {
          process.kill(this.pid, 0);
        } catch {
          break;
        }
        await sleep(50);
      }
    }
    this.driver.kill("SIGTERM");
    await new Promise((r) => (this.driver.exitCode !== null ? r() : this.driver.on("exit", r)));
  }
}

const peersDir = join(dirname(fileURLToPath(import.meta.url)), "..", "peers");

// A private Dovecot (as the iCloud IMAP server) with the given users;
// prepare(dir) may place mail before it starts. Answers its folder, port and
// the environment that points a profile at it.
export async function startDovecot(users, prefix, prepare = () => {}) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  writeFileSync(join(dir, "users"), users.map(([u, p]) => `${u}:{PLAIN}${p}::::::\n`).join(""));
  prepare(dir);
  const port = await freePort();
  execFileSync(join(peersDir, "dovecot.sh"), ["start", dir, String(port)], { stdio: "inherit" });
  return {
    dir,
    port,
    env: { SSL_CERT_FILE: join(dir, "tls", "ca.pem"), TANDREL_TEST_IMAP_HOST: "127.0.0.1", TANDREL_TEST_IMAP_PORT: String(port) },
    stop() {
      execFileSync(join(peersDir, "dovecot.sh"), ["stop", dir]);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A private Secret Service on its own D-Bus session; env holds its variables.
export function startKeyring(prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  execFileSync(join(peersDir, "keyring.sh"), ["start", dir, String(process.pid)], { stdio: "inherit" });
  const env = {};
  for (const line of readFileSync(join(dir, "env"), "utf8").split("\n")) {
    const eq = line.indexOf("=");
    if (eq > 0) env[line.slice(0, eq)] = line.slice(eq + 1);
  }
  return {
    dir,
    env,
    stop() {
      execFileSync(join(peersDir, "keyring.sh"), ["stop", dir]);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

// The WebDriver id of the element an XPath names, once it is there.
export async function findElement(session, xpath, timeoutMs = 10000) {
  return session.waitFor(async () => {
    const r = await session.raw("POST", `/session/${session.id}/element`, { using: "xpath", value: xpath });
    return r[ELEMENT];
  }, timeoutMs);
}

export async function typeInto(session, xpath, text) {
  const id = await findElement(session, xpath);
  await session.raw("POST", `/session/${session.id}/element/${id}/value`, { text });
}

// Clicks the element an XPath names once it is there; an element that a
// re-render replaced before the click is looked up again.
export async function click(session, xpath) {
  for (let attempt = 1; ; attempt++) {
    const id = await findElement(session, xpath);
    try {
      return await session.raw("POST", `/session/${session.id}/element/${id}/click`, {});
    } catch (e) {
      if (attempt >= 5 || !String(e?.message ?? e).includes("stale element reference")) throw e;
      await sleep(200);
    }
  }
}

// Real key presses through the driver, to whatever has the focus; names are
// WebDriver's ("Tab", "Shift", "Space", "Escape") or single characters, and
// "Shift+Tab" holds Shift over Tab.
const KEY_CODES = { Tab: "\uE004", Shift: "\uE008", Escape: "\uE00C", Space: "\uE00D", Enter: "\uE007" };
export async function pressKeys(session, ...keys) {
  const actions = [];
  for (const key of keys) {
    const parts = key.split("+").map((k) => KEY_CODES[k] ?? k);
    for (const p of parts) actions.push({ type: "keyDown", value: p });
    for (const p of [...parts].reverse()) actions.push({ type: "keyUp", value: p });
  }
  await session.raw("POST", `/session/${session.id}/actions`, { actions: [{ type: "key", id: "keyboard", actions }] });
  await session.raw("DELETE", `/session/${session.id}/actions`);
}

// Opens the tab whose button's text starts with the label, once it is there.
export const openTabNamed = (session, label) =>
  session.waitFor(() =>
    session.exec(
      `const b = [...document.querySelectorAll("button.tab-button")].find((x) => x.textContent.trim().startsWith(arguments[0]));
       if (!b) return false; b.click(); return true;`,
      [label],
    ),
  );

// The web processes under the program (the page's script runs there), from /proc.
export function webProcessesUnder(pid) {
  const children = (p) => {
    try {
      return readdirSync(`/proc/${p}/task`).flatMap((t) => readFileSync(`/proc/${p}/task/${t}/children`, "utf8").split(" ").filter(Boolean));
    } catch {
      return [];
    }
  };
  const found = [];
  for (let todo = children(pid); todo.length; ) {
    const p = todo.pop();
    if (readFileSync(`/proc/${p}/comm`, "utf8").startsWith("WebKitWebProces")) found.push(Number(p));
    todo.push(...children(p));
  }
  return found;
}

export const button = (label, within = "") => `${within}//button[normalize-space()=${JSON.stringify(label)}]`;

// A stand-in's authorization page answers with its redirect at once, as
// for a user who has already chosen the account and consented.
export function authorize(url, caFile) {
  return new Promise((resolve, reject) => {
    const req = httpsRequest(url, { ca: readFileSync(caFile) }, (res) => {
      res.resume();
      resolve({ status: res.statusCode, location: res.headers.location });
    });
    req.on("error", reject);
    req.end();
  });
}

// The account secrets the program keeps in the private Secret Service.
export function storedSecrets(keyring) {
  try {
    const text = execFileSync("secret-tool", ["lookup", "service", "com.hollisbrae.tandrel", "username", "account-secrets"], {
      env: { ...process.env, ...keyring.env },
      stdio: ["ignore", "pipe", "ignore"],
    }).toString();
    return text.trim() === "" ? {} : JSON.parse(text);
  } catch {
    return {};
  }
}

// The keyboard's view of a session (`session()` gives it once it started):
// the focused element, its tag and words and whether it sits in a dialog,
// null on the page's body; a wait until the focus settles where `want`
// says, failing with where it is; a control pressed the keyboard's way.
export function keyboardHelpers(session) {
  const focused = () =>
    session().exec(`const a = document.activeElement;
          if (!a || a === document.body) return null;
          return { tag: a.tagName, text: (a.getAttribute("aria-label") || a.textContent).replace(/\\s+/g, " ").trim(), inDialog: !!a.closest('[role="dialog"]') };`);
  async function focusSettles(want, what) {
    let last;
    try {
      await session().waitFor(async () => {
        last = await focused();
        return last !== null && Object.entries(want).every(([k, v]) => last[k] === v);
      }, 5000);
    } catch {
      throw new Error(`${what}: the focus is on ${JSON.stringify(last)}, not ${JSON.stringify(want)}`);
    }
  }
  async function pressWithKeyboard(xpath) {
    const id = await findElement(session(), xpath);
    await session().exec(`arguments[0].focus()`, [{ [ELEMENT]: id }]);
    await pressKeys(session(), "Enter");
  }
  return { focused, focusSettles, pressWithKeyboard };
}
