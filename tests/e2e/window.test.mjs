// The real window: channel, access checks, events, content policy,
// navigation, storage, size and the single-instance guard.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { readFileSync, statSync, mkdirSync, writeFileSync, existsSync } from "node:fs";
import { join } from "node:path";
import { EXE, Session, makeProfile, freePort, pageErrors } from "./harness.mjs";

let profile;
let s;

before(async () => {
  // No data folder parent: the program makes the whole path itself.
  profile = makeProfile({ dataParent: false });
  s = await Session.start(profile);
});

after(async () => {
  await s?.stop();
});

test("first start opens at 920 x 760 and is held at 800 x 560", async () => {
  const w = await s.invoke("__test_window");
  assert.deepEqual(w, { visible: true, width: 920, height: 760 });
  assert.deepEqual(await s.invoke("plugin:window|inner_size"), { width: 920, height: 760 });
  await s.invoke("__test_resize", { width: 400, height: 300 });
  const small = await s.waitFor(async () => {
    const v = await s.invoke("__test_window");
    return v.width !== 920 ? v : null;
  });
  assert.deepEqual(small, { visible: true, width: 800, height: 560 });
  await s.invoke("__test_resize", { width: 920, height: 760 });
  await s.waitFor(async () => (await s.invoke("__test_window")).width === 920);
  await s.screenshot("main-window");
});

// The page names only the stylesheet's fonts this machine draws: text looks
// as the whole list drew it, and the first drawing looks up fewer names.
test("the frame's text is drawn in the font the stylesheet's whole list chose", async () => {
  const r = await s.exec(`
    const html = document.documentElement;
    const kept = getComputedStyle(html).fontFamily;
    const inline = html.style.fontFamily;
    html.style.fontFamily = "";
    const whole = getComputedStyle(html).fontFamily;
    html.style.fontFamily = inline;
    const c = document.createElement("canvas").getContext("2d");
    const width = (family) => { c.font = "40px " + family; return c.measureText("Hamburgefonstiv 0123 \u2713").width; };
    const el = (family, weight) => { const d = document.createElement("span"); d.style.font = weight + " 13px " + family; d.textContent = "Accounts \u26a0 \u26a1 Fully Private"; document.body.append(d); const w = d.getBoundingClientRect().width; d.remove(); return w; };
    return { kept, whole, widths: [width(kept), el(kept, 400), el(kept, 700)], wholeWidths: [width(whole), el(whole, 400), el(whole, 700)] };`);
  assert.ok(r.kept.split(",").length < r.whole.split(",").length, `${r.kept} against ${r.whole}`);
  assert.deepEqual(r.widths, r.wholeWidths);
});

test("commands round trip and fail with the core's own values", async () => {
  assert.deepEqual(await s.invoke("__test_echo", { a: 1, b: ["x"] }), { a: 1, b: ["x"] });
  assert.deepEqual(await s.invoke("__test_echo_task", { text: "héllo \"quoted\" </script>" }), {
    text: "héllo \"quoted\" </script>",
  });
  const cases = [
    ["__test_fail", { message: "Something went wrong" }, "Something went wrong"],
    ["__test_fail_record", {}, { code: "validation_error", message: "Please add a message.", retryable: false }],
    ["__test_throw", {}, "__test_throw panicked: deliberate failure"],
    ["no_such_command", {}, "command no_such_command not found"],
    ["Log_debug", { message: "x" }, "command Log_debug not found"],
    ["log_debug ", { message: "x" }, "command log_debug  not found"],
    ["log_debug", {}, "command log_debug missing required key message"],
    ["plugin:window|set_title", { title: "x" }, "Command plugin:window|set_title not allowed by ACL"],
    ["plugin:store|values", {}, "Command plugin:store|values not allowed by ACL"],
    ["plugin:opener|open_url", { url: "file:///etc/passwd" }, "Not allowed to open url file:///etc/passwd"],
    ["plugin:opener|open_url", { url: "https://example.invalid/", with: "firefox" },
      "Not allowed to open url https://example.invalid/ with firefox"],
    ["plugin:global-shortcut|register", { shortcut: "Ctrl+Shift+X" },
      "global shortcuts are registered by the program itself, not by a page"],
    ["__test_throw_value", {}, "__test_throw_value panicked"],
    // Thrown past every command's guard: the channel still answers, once.
    ["__test_throw_channel", {}, "call panicked: deliberate failure"],
  ];
  for (const [name, args, error] of cases) {
    const r = await s.invokeRaw(name, args);
    assert.equal(r.ok, false, name);
    assert.deepEqual(r.error, error, name);
  }
  assert.equal(await s.invoke("log_debug", { message: "[tandrel:test] hello" }), null);
  assert.equal(await s.invoke("frontend_ready"), null);
  assert.equal(await s.invoke("frontend_ready"), null);
  assert.deepEqual(await s.invoke("get_accounts"), []);
  assert.deepEqual(await s.invoke("get_keychain_status"), { unavailable: false, message: null });
  // Set-up ran: the diagnostic log holds its start line.
  const log = readFileSync(`${profile.dataDir}/logs/tandrel.log`, "utf8");
  assert.match(log, /\[tandrel:app\] stage=startup version=runtime/);
  assert.match(log, /stage=frontend_ready watchers_started=0/);
  // A value that looks like script is only ever data.
  const tricky = "'); window.__pwned = 1; ('";
  assert.equal((await s.invoke("__test_echo", { t: tricky })).t, tricky);
  assert.equal(await s.exec("return window.__pwned === undefined"), true);
});

test("opening outside addresses goes through the opener's scopes", async () => {
  for (const url of ["https://example.invalid/a", "mailto:someone@example.invalid", "message:%3Cid%40x%3E"])
    assert.equal(await s.invoke("plugin:opener|open_url", { url }), null, url);
  const opened = readFileSync(profile.openLog, "utf8").trim().split("\n");
  assert.deepEqual(opened.slice(-3), ["https://example.invalid/a", "mailto:someone@example.invalid", "message:%3Cid%40x%3E"]);
});

test("events reach listeners in per-thread order and stop after unlisten", async () => {
  // The interface's own subscriptions are the baseline, once screens loading
  // on demand have made theirs.
  const settled = async () => {
    for (let last = -1; ; ) {
      await new Promise((r) => setTimeout(r, 500));
      const now = await s.invoke("__test_listeners");
      if (now === last) return now;
      last = now;
    }
  };
  const base = await settled();
  await s.exec(`
    window.__got = [];
    window.__IPC_OFF = null;
    window.__TANDREL_IPC__.listen("test:numbered", (p) => window.__got.push(p)).then((off) => (window.__IPC_OFF = off));
  `);
  await s.waitFor(() => s.exec("return window.__IPC_OFF !== null"));
  await s.invoke("__test_emit_numbered", { count: 50 });
  const got = await s.waitFor(async () => {
    const g = await s.exec("return window.__got");
    return g.length >= 100 ? g : null;
  });
  assert.equal(got.length, 100);
  for (const t of [0, 1])
    assert.deepEqual(got.filter((p) => p.thread === t).map((p) => p.n), [...Array(50).keys()], `thread ${t}`);
  await s.exec("window.__IPC_OFF(); window.__got = [];");
  await s.waitFor(async () => (await s.invoke("__test_listeners")) === base);
  await s.invoke("__test_emit_numbered", { count: 5 });
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(await s.exec("return window.__got"), []);

  // A reload drops every subscription of the old page.
  await s.exec(`window.__TANDREL_IPC__.listen("test:numbered", () => {}); window.__TANDREL_IPC__.listen("test:other", () => {});`);
  await s.waitFor(async () => (await s.invoke("__test_listeners")) === base + 2);
  await s.reload();
  assert.equal(await settled(), base);
});

test("a large call is read off the GUI thread, and calls still reach the core in the order sent", async () => {
  // CPU time (ms) of the program's GUI thread and of the whole program, from /proc.
  const cpu = (stat) => {
    const f = readFileSync(stat, "utf8");
    const fields = f.slice(f.lastIndexOf(")") + 2).split(" ");
    return (Number(fields[11]) + Number(fields[12])) * 10;
  };
  const gui = () => cpu(`/proc/${s.pid}/task/${s.pid}/stat`);
  const all = () => cpu(`/proc/${s.pid}/stat`);
  // Made in the page, so that none of it passes through the automation.
  const send = (count, tag, wait) =>
    s.execAsync(
      `const [count, tag, wait, done] = arguments;
       const changes = Array.from({ length: count }, (_, i) => ["m" + i, { accountId: tag, uid: i, subject: "Garden digest " + i }]);
       const call = window.__TANDREL_IPC__.invoke("page_store", { op: "write", name: "undecided", replace: true, changes });
       window.__calls = [...(window.__calls ?? []), call];
       if (!wait) return done(true);
       call.then(() => done(true), (e) => done(String(e)));`,
      [count, tag, wait],
    );
  const [guiBefore, allBefore] = [gui(), all()];
  for (let i = 0; i < 6; i++) assert.equal(await send(60_000, "big", true), true);
  const guiMs = gui() - guiBefore;
  const allMs = all() - allBefore;
  assert.ok(guiMs * 5 < allMs, `the GUI thread took ${guiMs} of the ${allMs} ms of CPU the calls took`);

  // A large replace, then a small one sent before the first is answered: the
  // small one is what the journal holds.
  await send(60_000, "first", false);
  await send(2, "second", false);
  await s.execAsync("const [done] = arguments; Promise.all(window.__calls).then(() => done(true));");
  const held = await s.pageStore("undecided");
  assert.deepEqual([...held.values()].map((v) => v.accountId), ["second", "second"]);
  await s.invoke("page_store", { op: "write", name: "undecided", replace: true, changes: [] });
});

test("the page is answered while the local pool's threads are all busy", async () => {
  await s.invoke("__test_hold_local");
  assert.deepEqual(await s.invoke("__test_echo", { a: 1 }), { a: 1 });
  assert.ok((await s.invoke("__test_release_local")) > 0, "the call was answered only once the pool was free");
});

test("events delivered to the page leave nothing of their text in the core", async () => {
  const anonMb = () => Number(/^Pss_Anon:\s+(\d+)/m.exec(readFileSync(`/proc/${s.pid}/smaps_rollup`, "utf8"))[1]) / 1024;
  await s.exec(`window.__big = 0; window.__BIG_OFF = null;
    window.__TANDREL_IPC__.listen("test:big", () => window.__big++).then((off) => (window.__BIG_OFF = off));`);
  await s.waitFor(() => s.exec("return window.__BIG_OFF !== null"));
  const before = anonMb();
  // Two threads of 40 events, 512 KB each: 40 MB of text through the core.
  await s.invoke("__test_emit_numbered", { event: "test:big", count: 40, padding: 512 * 1024 });
  await s.waitFor(() => s.exec("return window.__big >= 80"));
  const kept = anonMb() - before;
  await s.exec("window.__BIG_OFF()");
  assert.ok(kept < 12, `the core still holds ${kept.toFixed(1)} MB after delivering 40 MB of events`);
});

test("the content policy admits the local model server and refuses other origins", async () => {
  const cors = (req, res) => {
    res.setHeader("Access-Control-Allow-Origin", "*");
    res.setHeader("Access-Control-Allow-Headers", "content-type");
    res.setHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    if (req.method === "OPTIONS") return res.end();
    res.setHeader("content-type", "application/json");
    res.end(JSON.stringify({ ok: true }));
  };
  const model = createServer(cors);
  const other = createServer(cors);
  const otherPort = await freePort();
  await new Promise((r, j) => model.listen(11434, "127.0.0.1", r).on("error", j));
  await new Promise((r) => other.listen(otherPort, "127.0.0.1", r));
  try {
    const fetchFrom = (url) =>
      s.execAsync(
        `const [url, done] = arguments;
         fetch(url, { method: "POST", headers: { "content-type": "application/json" }, body: "{}" })
           .then((r) => r.json()).then((j) => done({ ok: j.ok === true }), (e) => done({ ok: false, error: String(e) }));`,
        [url],
      );
    assert.deepEqual(await fetchFrom("http://127.0.0.1:11434/api/generate"), { ok: true });
    const refused = await fetchFrom(`http://127.0.0.1:${otherPort}/`);
    assert.equal(refused.ok, false);
  } finally {
    model.close();
    other.close();
  }
});

test("navigation away from the packaged pages is cancelled; a clicked link opens outside", async () => {
  await s.exec(`location.href = "https://example.invalid/elsewhere";`);
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(await s.exec("return location.origin"), "app://localhost");
  assert.doesNotMatch(readFileSync(profile.openLog, "utf8"), /elsewhere/);

  await s.exec(`
    const a = document.createElement("a");
    a.id = "outside"; a.href = "https://example.invalid/clicked"; a.textContent = "outside";
    const b = document.createElement("a");
    b.id = "blank"; b.href = "https://example.invalid/blank"; b.target = "_blank"; b.textContent = "blank";
    for (const [el, top] of [[a, 0], [b, 30]]) el.style.cssText = "position:fixed;left:0;z-index:99999;background:#fff;top:" + top + "px";
    // A first start shows the wizard, and everything outside it is inert.
    const modal = [...document.querySelectorAll('[aria-modal="true"]')].filter((m) => !m.closest("[hidden]")).pop();
    (modal ?? document.body).append(a, b);`);
  for (const id of ["outside", "blank"]) {
    const el = await s.raw("POST", `/session/${s.id}/element`, { using: "css selector", value: `#${id}` });
    await s.raw("POST", `/session/${s.id}/element/${Object.values(el)[0]}/click`, {});
  }
  await s.waitFor(() => /clicked[\s\S]*blank|blank[\s\S]*clicked/.test(readFileSync(profile.openLog, "utf8")));
  assert.equal(await s.exec("return location.origin"), "app://localhost");
});

test("the data folder and its missing parents are made private, and the lock holds", async () => {
  for (const dir of [profile.dataDir, join(profile.home, ".local", "share"), join(profile.home, ".local")])
    assert.equal(statSync(dir).mode & 0o777, 0o700, dir);
  assert.ok(existsSync(join(profile.dataDir, "instance.lock")));
});

test("calls from frames are refused; only the app's own page reaches the core", async () => {
  await s.exec(`
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(e.violatedDirective));
    const add = (id, set) => { const f = document.createElement("iframe"); f.id = id; set(f); document.body.append(f); };
    add("sandboxed", (f) => { f.sandbox = "allow-scripts"; f.srcdoc = "<p>frame</p>"; });
    add("data", (f) => { f.src = "data:text/html,<p>frame</p>"; });
    add("blob", (f) => { f.src = URL.createObjectURL(new Blob(["<p>frame</p>"], { type: "text/html" })); });`);
  await new Promise((r) => setTimeout(r, 500));
  // The data: and blob: frames never load under the pages' content policy.
  const violations = await s.exec("return window.__violations");
  assert.ok(violations.filter((v) => v.startsWith("frame-src")).length >= 2, JSON.stringify(violations));

  const callFromFrame = `const [done] = arguments;
    const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tandrel;
    if (!h) return done({ reached: false });
    const calls = [
      { cmd: "get_accounts", args: {} },
      { cmd: "get_accounts", args: {}, key: "0".repeat(48) },
      { cmd: "plugin:opener|open_url", args: { url: "https://example.invalid/from-frame" } },
    ];
    Promise.all(calls.map((c) => h.postMessage(JSON.stringify(c)).then((v) => ({ ok: true, v }), (e) => ({ ok: false, e: e.message }))))
      .then((r) => done({ reached: true, r }));`;
  const reached = [];
  for (const id of ["sandboxed", "data", "blob"]) {
    const el = await s.raw("POST", `/session/${s.id}/element`, { using: "css selector", value: `#${id}` });
    await s.raw("POST", `/session/${s.id}/frame`, { id: el });
    try {
      const got = await s.execAsync(callFromFrame);
      reached.push(`${id}:${got.reached}`);
      if (got.reached)
        for (const r of got.r) {
          assert.equal(r.ok, false, `${id}: ${JSON.stringify(r)}`);
          assert.match(r.e, /refused: the call did not come from the app's own page/, id);
        }
    } finally {
      await s.raw("POST", `/session/${s.id}/frame/parent`, {});
    }
  }
  assert.ok(reached.includes("sandboxed:true"), `the sandboxed frame reached the handler: ${reached}`);
  assert.doesNotMatch(readFileSync(profile.openLog, "utf8"), /from-frame/);
  // The page itself still works.
  assert.deepEqual(await s.invoke("get_accounts"), []);
  await s.exec(`for (const id of ["sandboxed", "data", "blob"]) document.getElementById(id).remove();`);
});

test("workers start only from the app's own files", async () => {
  const got = await s.execAsync(`const done = arguments[arguments.length - 1];
    const violations = [];
    document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
    const refused = [];
    const attempt = (name, url) => {
      try {
        new Worker(url).terminate();
      } catch (e) {
        refused.push(name + " " + e.name);
      }
    };
    attempt("blob", URL.createObjectURL(new Blob(["postMessage(1)"], { type: "text/javascript" })));
    attempt("data", "data:text/javascript,postMessage(1)");
    attempt("own", "/assets/no-such-worker.js");
    setTimeout(() => done({ violations, refused }), 500);`);
  assert.deepEqual(got.refused, ["blob SecurityError", "data SecurityError"]);
  assert.ok(got.violations.length >= 2 && got.violations.every((v) => v === "worker-src"), JSON.stringify(got.violations));
});

test("the key-value store and the file opener answer every call and reveal only the program's own files", async () => {
  const cases = [
    ["a folder in place of the file", () => mkdirSync(join(profile.dataDir, "folder.json")), "folder.json", /cannot read/],
    ["nested 100,000 deep", () => writeFileSync(join(profile.dataDir, "deep.json"), `{"k":${"[".repeat(100000)}${"]".repeat(100000)}}`),
      "deep.json", /nested deeper than/],
  ];
  for (const [name, make, file, error] of cases) {
    make();
    const r = await s.invokeRaw("plugin:store|get", { path: file, key: "k" });
    assert.equal(r.ok, false, name);
    assert.match(r.error, error, name);
  }
  writeFileSync(join(profile.dataDir, "plain.json"), `{"k":[1,{"a":2}]}`);
  assert.deepEqual(await s.invoke("plugin:store|get", { path: "plain.json", key: "k" }), [1, { a: 2 }]);

  // Existing and missing paths outside the data folder get the same answer.
  const outside = [];
  for (const path of ["/etc/passwd", "/etc/no-such-file", "/", `${profile.dataDir}/../../..`])
    outside.push(await s.invokeRaw("plugin:opener|reveal_item_in_dir", { path }));
  for (const r of outside) assert.deepEqual(r, { ok: false, error: "Not allowed to reveal this path" });
  assert.equal(await s.invoke("plugin:opener|reveal_item_in_dir", { path: join(profile.dataDir, "plain.json") }), null);
  assert.match(readFileSync(profile.openLog, "utf8"), new RegExp(`file://${profile.dataDir}\n`));
});

test("a second launch exits 0 and shows the first window", async () => {
  await s.invoke("__test_hide");
  assert.equal((await s.invoke("__test_window")).visible, false);
  const second = spawn(EXE, [], { env: profile.env, stdio: "ignore" });
  const code = await new Promise((r) => second.on("exit", r));
  assert.equal(code, 0);
  await s.waitFor(async () => (await s.invoke("__test_window")).visible);
});

test("local storage survives a restart, including a write just before quit", async () => {
  await s.exec(`localStorage.setItem("tandrel:e2e", "kept-early");`);
  await new Promise((r) => setTimeout(r, 200));
  await s.exec(`localStorage.setItem("tandrel:e2e-late", "kept-late");`);
  await s.stop();
  s = await Session.start(profile);
  assert.equal(await s.exec(`return localStorage.getItem("tandrel:e2e")`), "kept-early");
  assert.equal(await s.exec(`return localStorage.getItem("tandrel:e2e-late")`), "kept-late");
});

test("the interface frame renders and its tabs switch", async () => {
  // A first start shows the onboarding wizard in front of the frame; mark it
  // done and load the page again to see the frame itself.
  await s.reload({ before: `localStorage.setItem("tandrel:onboardingComplete", "true")`, until: "!document.querySelector('.wizard')" });
  await s.waitFor(() => s.exec(`return !!document.querySelector('nav[aria-label="Main"] [aria-current="page"]')`));
  const tabs = await s.exec(`return [...document.querySelectorAll('nav[aria-label="Main"] button, nav[aria-label="Main"] a')].map((b) => b.textContent.trim()).filter(Boolean)`);
  assert.ok(tabs.length >= 3, JSON.stringify(tabs));
  // The new-feature badge is named for assistive technology.
  assert.equal(await s.exec(`return document.querySelector('nav[aria-label="Main"] [role="img"][aria-label="New feature"]')?.textContent ?? null`), "NEW!");
  const first = await s.exec(`return document.querySelector('nav[aria-label="Main"] [aria-current="page"]').textContent.trim()`);
  await s.exec(`const items = [...document.querySelectorAll('nav[aria-label="Main"] button:not([aria-current])')]; items[items.length - 1].click();`);
  await s.waitFor(async () => (await s.exec(`return document.querySelector('nav[aria-label="Main"] [aria-current="page"]')?.textContent.trim()`)) !== first);
  await s.screenshot("interface-frame");
  assert.deepEqual(await pageErrors(s), []);
});

test("the tray hint's sentence fits its 300-pixel window on one line", async () => {
  await s.exec(`location.href = "app://localhost/tray-hint.html";`);
  await s.waitFor(() => s.exec(`return location.pathname === "/tray-hint.html" && document.readyState === "complete" && !!document.getElementById("wrap")`));
  const fit = await s.exec(`
    const wrap = document.getElementById("wrap");
    const style = getComputedStyle(wrap);
    const range = document.createRange();
    range.selectNodeContents(wrap);
    const rects = [...range.getClientRects()];
    return { lines: new Set(rects.map((r) => Math.round(r.top))).size,
             text: Math.ceil(range.getBoundingClientRect().width),
             room: 300 - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight),
             height: Math.ceil(range.getBoundingClientRect().height) };`);
  assert.equal(fit.lines, 1, JSON.stringify(fit));
  assert.ok(fit.text <= fit.room, JSON.stringify(fit));
  assert.ok(fit.height <= 48, JSON.stringify(fit));
  await s.exec(`location.href = "app://localhost/index.html";`);
  await s.waitFor(() => s.exec(`return location.pathname !== "/tray-hint.html" && document.readyState === "complete" && !!window.__TANDREL_IPC__`), 20000);
});
