// Run through run.sh (Xvfb and a private D-Bus session around it).
// Phase 1: a burst of newsletters (raw MIME as real mail carries it: text
// and HTML alternatives, now and then an attachment) delivered into the live
// iCloud account's inbox on a local Dovecot; each is timed from its delivery
// to its arrival in Archive on the server (messages per second over the
// burst, median and worst per message). Phase 2: more messages until the
// total given, then the memory (PSS) of the page's web process and of the
// whole program; the growth is the whole program's PSS after all of them
// over its PSS after the burst. Each process's anonymous share is printed
// beside its PSS: the share of library pages in PSS moves as other programs
// on the machine start and end. With TANDREL_BENCH_GC=1, after them, the
// page's script heap as its full collections left it (from the script
// engine's own log): what the page's scripts hold, where the memory figures
// also carry the garbage not collected yet, which moves them by tens of MB
// from run to run. The machine's load average is printed at each stage and
// with the last line: the figures move with it.
// The page's storage (the web view's local-storage database and its log)
// is measured after the burst and after all messages: the growth is the
// second over the first. The journals the core keeps for the page are shown
// beside it; they grow until their stores reach their caps (5,000 marks at
// 5,000 messages) and stay within twice their live size after. Phase 3
// delivers messages one at a time, each once the one before is in Archive,
// and counts the bytes the program's processes wrote to disk for each.
// Phase 4 starts the program once more on the journals the run left and
// times its frame from the page's channel, by the page's own marks.
// With TANDREL_BENCH_FRAME_ONLY=<starts> only phase 4 runs, that many
// times: a short burst leaves the journals real entries, which are copied
// under new keys until the journals hold their plateau (5,000 marks, 5,000
// settled, 100 activity items); the last line gives the median. With
// TANDREL_BENCH_MARKS=1 each start also prints the page's marks. With
// TANDREL_BENCH_GC=1 and TANDREL_BENCH_GC_LOG=<file> the log the script
// heap is read from is kept.
// With TANDREL_BENCH_NO_AUTOMATION=1 the program set up through WebDriver is
// stopped and started again on its own, its model the Ollama default
// (a stand-in on 127.0.0.1:11434), so that nothing of the automation is in
// the web view while the mail comes in.
import { loadavg } from "node:os";
import { existsSync, readFileSync, readdirSync, openSync, readSync, closeSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { spawn } from "node:child_process";
import { EXE } from "../../tests/e2e/harness.mjs";
import { startStandin } from "../../tests/peers/standin/harness.mjs";
import { standins } from "../../tests/peers/standin/standins.mjs";
import { deliverMail, folderFiles, makeMaildir } from "../../tests/e2e/maildir.mjs";
import { frameAfterChannel, startBenchWindow } from "../shared/live_window.mjs";
import { generator, mimeBody, rawMessage } from "../shared/mail.mjs";

const burst = Number(process.argv[2] ?? "1000");
const total = Math.max(burst, Number(process.argv[3] ?? "10000"));
const lone = Number(process.argv[4] ?? "300");
const EMAIL = "bench.user@icloud.com";
const PASSWORD = "abcd-efgh-ijkl-mnop";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const rng = generator(11);
const raw = (i) =>
  rawMessage(
    [
      "From: Garden Weekly <editor@garden-weekly.example>",
      `To: ${EMAIL}`,
      `Subject: Garden digest ${i}`,
      `Date: ${new Date().toUTCString()}`,
      `Message-ID: <bench-${i}@garden-weekly.example>`,
      "List-Id: Garden Weekly <weekly.garden-weekly.example>",
    ],
    mimeBody(rng, i, { attachmentBytes: rng.next() < 0.02 ? Math.floor(rng.next() * 1_000_000) : 0 }),
  );

function head(file) {
  const fd = openSync(file, "r");
  try {
    const buf = Buffer.alloc(1024);
    const n = readSync(fd, buf, 0, 1024, 0);
    return buf.subarray(0, n).toString("utf8");
  } catch {
    return "";
  } finally {
    closeSync(fd);
  }
}

// Processes below a pid, from /proc.
function tree(pid) {
  const children = new Map();
  for (const p of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = readFileSync(`/proc/${p}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(p));
    } catch {}
  }
  const out = [];
  const walk = (p) => {
    out.push(p);
    for (const c of children.get(p) ?? []) walk(c);
  };
  walk(pid);
  return out;
}
const rollupKb = (pid, field) => {
  try {
    return Number(new RegExp(`^${field}:\\s+(\\d+)`, "m").exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"))[1]);
  } catch {
    return 0;
  }
};
const pssKb = (pid) => rollupKb(pid, "Pss");
const comm = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "";
  }
};
// CPU time (ms) of a process's main thread: the page's script thread in
// the web process, the GUI thread in the program.
function mainThreadMs(pid) {
  try {
    const st = readFileSync(`/proc/${pid}/task/${pid}/stat`, "utf8");
    const f = st.slice(st.lastIndexOf(")") + 2).split(" ");
    return (Number(f[11]) + Number(f[12])) * 10;
  } catch {
    return 0;
  }
}
function mainThreads(pid) {
  const pids = tree(pid);
  const web = pids.filter((p) => comm(p).startsWith("WebKitWebProces"));
  return { page: web.reduce((a, p) => a + mainThreadMs(p), 0), gui: mainThreadMs(pid) };
}

// The one-minute load average, sampled at each stage of the run.
const loads = [];
const load = () => {
  const l = loadavg()[0];
  loads.push(l);
  return l.toFixed(1);
};

function memory(pid) {
  const pids = tree(pid);
  const web = pids.filter((p) => comm(p).startsWith("WebKitWebProces"));
  const byName = {};
  const anonByName = {};
  for (const p of pids) {
    byName[comm(p)] = (byName[comm(p)] ?? 0) + pssKb(p) / 1024;
    anonByName[comm(p)] = (anonByName[comm(p)] ?? 0) + rollupKb(p, "Pss_Anon") / 1024;
  }
  return { webMb: web.reduce((a, p) => a + pssKb(p), 0) / 1024, allMb: pids.reduce((a, p) => a + pssKb(p), 0) / 1024, byName, anonByName };
}

// The page's storage under the data folder, in bytes, by part.
function storage(dataDir) {
  const size = (p) => {
    try {
      return statSync(p).size;
    } catch {
      return 0;
    }
  };
  const ls = join(dataDir, "webview", "localstorage");
  let database = 0;
  let log = 0;
  for (const f of existsSync(ls) ? readdirSync(ls) : []) {
    if (f.endsWith("-wal")) log += size(join(ls, f));
    else if (f.endsWith(".localstorage") || f.endsWith("-shm")) database += size(join(ls, f));
  }
  let journals = 0;
  for (const f of readdirSync(dataDir)) if (/^page_.*\.jsonl$/.test(f)) journals += size(join(dataDir, f));
  return { database, log, journals, page: database + log };
}
const kb = (n) => (n / 1024).toFixed(0);
const showStorage = (label, st) =>
  console.log(`    ${label.padEnd(24)}${kb(st.page).padStart(8)} KB (database ${kb(st.database)}, log ${kb(st.log)}); journals ${kb(st.journals)} KB`);

// Bytes the processes below `pid` (those named `only`, when given) caused to
// be written to disk, from /proc.
function writtenBytes(pid, only = null) {
  let n = 0;
  for (const p of tree(pid)) {
    if (only && !comm(p).startsWith(only)) continue;
    try {
      n += Number(/^write_bytes:\s+(\d+)/m.exec(readFileSync(`/proc/${p}/io`, "utf8"))[1]);
    } catch {}
  }
  return n;
}

// The journals' files by name, with their inode and size: an append adds to
// the size, a rewrite makes a new file.
function journalFiles(dataDir) {
  const out = new Map();
  for (const f of readdirSync(dataDir))
    if (/^page_.*\.jsonl$/.test(f)) {
      const st = statSync(join(dataDir, f));
      out.set(f, { ino: st.ino, size: st.size });
    }
  return out;
}
function journalBytesWritten(before, after) {
  let n = 0;
  for (const [f, a] of after) {
    const b = before.get(f);
    n += b && b.ino === a.ino ? Math.max(0, a.size - b.size) : a.size;
  }
  return n;
}

const MODEL_ANSWER = '{"category":"newsletter","confidence":95,"reasoning":"A weekly digest"}';
const unautomated = process.env.TANDREL_BENCH_NO_AUTOMATION === "1";
// The Ollama default the page reaches without a test object in the window.
const ollama = unautomated ? await startStandin({ ...standins.model(), port: 11434 }) : null;
if (ollama)
  await fetch(`${ollama.origin}/__control/state`, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ answer: MODEL_ANSWER }) });

// With TANDREL_BENCH_GC=1 the page's script engine logs each collection to
// standard error, which the session keeps: the script heap left after a
// full collection is what the page's scripts hold. Not by default: with the
// log on, some runs had no full collection at all, and their memory
// figures were hundreds of MB higher. Only for the memory run: the starts
// and the program run on its own log nothing.
const gcLogSet =
  process.env.TANDREL_BENCH_GC === "1" &&
  !(Number(process.env.TANDREL_BENCH_FRAME_ONLY ?? "0") > 0) &&
  process.env.TANDREL_BENCH_NO_AUTOMATION !== "1" &&
  process.env.JSC_logGC === undefined;
if (gcLogSet) process.env.JSC_logGC = "1";

// From that log, the heap with the most full collections (the page's own;
// workers and other processes have small heaps of their own): MB left after
// each full collection, and the most it came to before any collection.
function scriptHeap(log) {
  const heaps = new Map();
  const started = new Map();
  // Processes and threads write to the one log, now and then into each
  // other's records: a record another cut into is left out, and so is the
  // collection it belonged to.
  const record = /\[GC<(\w+)>: ((?:(?!\[GC<)[^])*?)(?=\[GC<|$)/g;
  for (const [, id, text] of log.matchAll(record)) {
    if ((text.match(/ hf=/g) ?? []).length > 1) {
      started.delete(id);
      continue;
    }
    if (text.startsWith("START")) {
      const start = /^START [MC] (\d+)kb => (\w+)/.exec(text);
      if (start) started.set(id, { full: start[2] === "FullCollection", beforeKb: Number(start[1]) });
      else started.delete(id);
    }
    const end = /=> (\d+)kb, p=[^\]]* END\]/.exec(text);
    if (!end || !started.has(id)) continue;
    const { full, beforeKb } = started.get(id);
    started.delete(id);
    if (!heaps.has(id)) heaps.set(id, { fullsMb: [], peakMb: 0 });
    const h = heaps.get(id);
    h.peakMb = Math.max(h.peakMb, beforeKb / 1024);
    if (full) h.fullsMb.push(Number(end[1]) / 1024);
  }
  return [...heaps.values()].sort((a, b) => b.fullsMb.length - a.fullsMb.length || b.peakMb - a.peakMb)[0] ?? null;
}

let maildir;
const win = await startBenchWindow({
  users: [[EMAIL, PASSWORD]],
  name: "pipeline",
  prepare: (dir) => (maildir = makeMaildir(dir, EMAIL)),
  modelAnswer: MODEL_ANSWER,
  storage: unautomated
    ? { "tandrel:modelConfig": JSON.stringify({ provider: "ollama", ollamaModel: "qwen3", classificationBudgetPerHour: 1_000_000 }) }
    : {},
});
let s = win.session;
let alone = null;
if (unautomated) {
  await s.stop();
  // Stopped once: the close at the end must not wait for it again.
  s.stop = async () => {};
  const { TANDREL_AUTOMATION: _automation, ...env } = win.profile.env;
  alone = spawn(EXE, [], { env: { ...env, TANDREL_TEST_MODEL_BASE: ollama.origin }, stdio: "ignore" });
  s = { pid: alone.pid };
  // The page loads, reads its stores and starts the account's watcher.
  await sleep(8000);
}
const dataDir = win.profile.dataDir;

// Stops the program before the timed starts; the close at the end then has
// nothing left to stop (stopping the session twice waits for good).
async function stopProgram() {
  if (alone) {
    alone.kill("SIGTERM");
    await new Promise((r) => (alone.exitCode !== null ? r() : alone.on("exit", r)));
    alone = null;
  } else {
    await s.stop();
    s.stop = async () => {};
  }
}

// The journals' live entries copied under new keys until each holds
// `counts[name]`; the copies keep their values' shape and size.
function fillJournals(counts) {
  for (const [name, count] of Object.entries(counts)) {
    const file = join(dataDir, `page_${name}.jsonl`);
    const live = new Map();
    for (const line of readFileSync(file, "utf8").split("\n")) {
      if (!line) continue;
      const c = JSON.parse(line);
      live.delete(c[0]);
      if (c.length === 2) live.set(c[0], c[1]);
    }
    const seed = [...live];
    if (!seed.length) throw new Error(`the ${name} journal holds nothing to copy`);
    const lines = [];
    let seq = 0;
    for (let i = 0; i < count; i++) {
      const [key, value] = seed[i % seed.length];
      const copy = i < seed.length ? key : `${key}~${i}`;
      let v = value;
      // Lists keep [sequence, item]; their items their own ids.
      if (Array.isArray(v) && typeof v[0] === "number") {
        const item = typeof v[1] === "object" && v[1] !== null ? { ...v[1], id: copy } : v[1];
        v = [++seq, item];
      }
      lines.push(JSON.stringify([copy, v]));
    }
    writeFileSync(file, lines.join("\n") + "\n");
  }
}

// `n` starts of the program as it stands, each printed; their median.
async function frameStarts(n) {
  const starts = [];
  for (let i = 0; i < n; i++) {
    load();
    starts.push(await frameAfterChannel(win.profile));
    console.log(`  start ${i + 1}: the frame ${starts.at(-1).toFixed(2)} s after the page's channel, load average ${loads.at(-1).toFixed(1)}`);
  }
  return [...starts].sort((a, b) => a - b)[Math.floor(starts.length / 2)];
}

const frameOnly = Number(process.env.TANDREL_BENCH_FRAME_ONLY ?? "0");
if (frameOnly > 0) {
  try {
    const n = 60;
    for (let i = 0; i < n; i++) deliverMail(maildir, raw(i));
    const end = performance.now() + 120_000;
    while (folderFiles(maildir, "Archive").length < n) {
      if (performance.now() > end) throw new Error("the burst was not archived in time");
      await sleep(100);
    }
    // Its last records land.
    await sleep(2000);
    await stopProgram();
    fillJournals({ processed: 5000, settled: 5000, activity: 100 });
    const st = storage(dataDir);
    const median = await frameStarts(frameOnly);
    const loadMedian = [...loads].sort((a, b) => a - b)[Math.floor(loads.length / 2)];
    console.log(`pipeline starts at the plateau: journals ${kb(st.journals)} KB, ${frameOnly} starts, load average ${loadMedian.toFixed(1)}, frame after channel ${median.toFixed(2)} s`);
  } finally {
    if (alone) alone.kill("SIGTERM");
    await win.close();
    await ollama?.close();
  }
  process.exit(0);
}

try {
  await sleep(3000);
  const idle = memory(s.pid);

  const deliveredAt = new Map();
  const archivedAt = new Map();
  const seen = new Set();
  const poll = () => {
    for (const f of folderFiles(maildir, "Archive")) {
      const name = f.slice(f.lastIndexOf("/") + 1).split(":")[0];
      if (seen.has(name)) continue;
      seen.add(name);
      const m = /Message-ID: <bench-(\d+)@/.exec(head(f));
      if (m && !archivedAt.has(Number(m[1]))) archivedAt.set(Number(m[1]), performance.now());
    }
  };
  const waitArchived = async (n, timeoutMs) => {
    const end = performance.now() + timeoutMs;
    while (archivedAt.size < n) {
      if (performance.now() > end) throw new Error(`only ${archivedAt.size} of ${n} archived in time`);
      await sleep(20);
      poll();
    }
  };

  // Phase 1: the burst.
  load();
  const busyBefore = mainThreads(s.pid);
  for (let i = 0; i < burst; i++) {
    deliverMail(maildir, raw(i));
    deliveredAt.set(i, performance.now());
  }
  await waitArchived(burst, 60_000 + burst * 1000);
  const latencies = [...archivedAt].filter(([i]) => i < burst).map(([i, t]) => t - deliveredAt.get(i)).sort((a, b) => a - b);
  const first = deliveredAt.get(0);
  const last = Math.max(...[...archivedAt].filter(([i]) => i < burst).map(([, t]) => t));
  const afterBurst = memory(s.pid);
  const busyAfter = mainThreads(s.pid);
  const ms = (x) => x.toFixed(0).padStart(7);
  const mem = (label, m) =>
    console.log(
      `    ${label.padEnd(24)}${m.webMb.toFixed(1).padStart(11)}   ${m.allMb.toFixed(1).padStart(13)}   ` +
        Object.entries(m.byName).map(([name, mb]) => `${name} ${mb.toFixed(1)} (anon ${m.anonByName[name].toFixed(1)})`).join(", "),
    );
  console.log(`triage pipeline: delivery into Dovecot to the message in Archive, zero-latency model stand-in; load average ${load()}`);
  console.log(`  burst of ${burst}: ${((burst * 1000) / (last - first)).toFixed(1)} messages/s; per message median ${ms(latencies[Math.floor(latencies.length / 2)])} ms, worst ${ms(latencies[latencies.length - 1])} ms`);
  const busy = (key) => `${((100 * (busyAfter[key] - busyBefore[key])) / (last - first)).toFixed(0)}% (${((busyAfter[key] - busyBefore[key]) / burst).toFixed(1)} ms a message)`;
  console.log(`  busy over the burst: page's script thread ${busy("page")}, program's GUI thread ${busy("gui")}`);
  console.log(`  memory (PSS, MB)          web process   whole program`);
  mem("idle, account live", idle);
  mem(`after ${burst} messages`, afterBurst);
  const storedAfterBurst = storage(dataDir);

  // Phase 2: the rest, in batches the server and the watcher take in turn.
  for (let i = burst; i < total; ) {
    const upto = Math.min(total, i + 500);
    for (; i < upto; i++) deliverMail(maildir, raw(i));
    await waitArchived(upto, 60_000 + 500 * 1000);
    load();
  }
  await sleep(3000);
  const afterAll = memory(s.pid);
  const storedAfterAll = storage(dataDir);
  const journalLive = (name) => {
    const live = new Set();
    const file = join(dataDir, `page_${name}.jsonl`);
    for (const line of existsSync(file) ? readFileSync(file, "utf8").split("\n") : []) {
      if (!line) continue;
      const c = JSON.parse(line);
      if (c.length === 2) live.add(c[0]);
      else live.delete(c[0]);
    }
    return live.size;
  };
  const stored = { activity: journalLive("activity"), processed: journalLive("processed") };
  const inbox = folderFiles(maildir, "").length;
  mem(`after ${total} messages`, afterAll);
  const gcLogged = s.log && process.env.JSC_logGC !== undefined;
  const heap = gcLogged ? scriptHeap(s.log()) : null;
  // For diagnosis: the whole log the figure was read from.
  if (gcLogged && process.env.TANDREL_BENCH_GC_LOG) writeFileSync(process.env.TANDREL_BENCH_GC_LOG, s.log());
  if (gcLogged && !heap?.fullsMb.length) console.log("  page's script heap: no full collection in the script engine's log");
  else if (heap)
    console.log(
      `  page's script heap: ${heap.fullsMb.length} full collection${heap.fullsMb.length === 1 ? "" : "s"} left a median ${[...heap.fullsMb].sort((a, b) => a - b)[heap.fullsMb.length >> 1].toFixed(1)} MB (at most ${Math.max(...heap.fullsMb).toFixed(1)}), the last ${heap.fullsMb.at(-1).toFixed(1)} MB; at most ${heap.peakMb.toFixed(1)} MB before a collection`,
    );
  console.log(`  kept by the page: ${stored.activity} activity items, ${stored.processed} processed marks; ${inbox} left in INBOX`);
  console.log(`  page's storage`);
  showStorage(`after ${burst} messages`, storedAfterBurst);
  showStorage(`after ${total} messages`, storedAfterAll);

  // Phase 3: one message at a time.
  // The page's storage: what the web view's network process (which keeps
  // local storage) wrote, and what the journals took. Beside it, all the
  // program's processes (the action log, the program's log and the rest).
  const perMessage = [];
  const perMessageAll = [];
  for (let i = total; i < total + lone; i++) {
    const net = writtenBytes(s.pid, "WebKitNetworkPr");
    const all = writtenBytes(s.pid);
    const files = journalFiles(dataDir);
    deliverMail(maildir, raw(i));
    await waitArchived(i + 1, 60_000);
    // The writes that follow the move (the list, the marks) land too.
    await sleep(300);
    perMessage.push(writtenBytes(s.pid, "WebKitNetworkPr") - net + journalBytesWritten(files, journalFiles(dataDir)));
    perMessageAll.push(writtenBytes(s.pid) - all);
  }
  const storedAfterLone = storage(dataDir);
  showStorage(`after ${lone} more alone`, storedAfterLone);
  const figures = (xs) => {
    xs.sort((a, b) => a - b);
    const median = xs.length ? xs[Math.floor(xs.length / 2)] : 0;
    const mean = xs.length ? xs.reduce((a, b) => a + b, 0) / xs.length : 0;
    return { median, mean, text: `median ${(median / 1024).toFixed(1)} KB, mean ${(mean / 1024).toFixed(1)} KB, worst ${((xs.at(-1) ?? 0) / 1024).toFixed(1)} KB` };
  };
  const pageWrites = figures(perMessage);
  const loneMean = pageWrites.mean;
  console.log(`  ${lone} messages one at a time, written per message: page's storage ${pageWrites.text}; all the program's processes ${figures(perMessageAll).text}`);
  const perSecond = (burst * 1000) / (last - first);
  const burstMedian = latencies[Math.floor(latencies.length / 2)] / 1000;
  // Phase 4: one start with the journals as the run left them.
  await stopProgram();
  if (gcLogSet) delete win.profile.env.JSC_logGC;
  // One start is one sample of a figure that moves with the machine: the median of five.
  const restart = await frameStarts(5);
  console.log(`  starts after it all: the frame a median ${restart.toFixed(2)} s after the page's channel`);
  const loadMedian = [...loads].sort((a, b) => a - b)[Math.floor(loads.length / 2)];
  console.log(
    `pipeline: ${perSecond.toFixed(1)} msg/s, burst median ${burstMedian.toFixed(1)} s, pss growth ${(afterAll.allMb / afterBurst.allMb).toFixed(2)}, load average ${loadMedian.toFixed(1)} (${Math.min(...loads).toFixed(1)}-${Math.max(...loads).toFixed(1)}), journals ${kb(storedAfterBurst.journals)}-${kb(storedAfterAll.journals)}-${kb(storedAfterLone.journals)} KB, ${(loneMean / 1024).toFixed(1)} KB written per lone message, storage growth ${(storedAfterAll.page / storedAfterBurst.page).toFixed(2)}, frame after channel ${restart.toFixed(2)} s`,
  );

} finally {
  if (alone) {
    alone.kill("SIGTERM");
    await new Promise((r) => (alone.exitCode !== null ? r() : alone.on("exit", r)));
  }
  await win.close();
  await ollama?.close();
}
