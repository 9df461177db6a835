// Run through run.sh (Xvfb and a private D-Bus session around it).
// The window is set up past onboarding with one iCloud account, shown on its
// first screen, and left alone: after a settling time the CPU ticks of the
// program and of every process below it (the web view's processes) are read
// from /proc at the start and end of the span, and every few seconds between
// so that a process that starts or ends within it is counted too.
import { readFileSync, readdirSync, readlinkSync } from "node:fs";
import { startBenchWindow } from "../shared/live_window.mjs";

const seconds = Number(process.argv[2] ?? "300");
const SETTLE_MS = 20_000;
const SAMPLE_MS = 5_000;
const TICKS_PER_SECOND = 100; // USER_HZ, fixed at 100 on Linux
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// pid → { ppid, ticks, name } for every process, from /proc/<pid>/stat
// (the command name is in parentheses and may hold spaces).
function processes() {
  const out = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const close = stat.lastIndexOf(")");
      const name = stat.slice(stat.indexOf("(") + 1, close);
      const f = stat.slice(close + 2).split(" ");
      // Fields 4, 14-17 of stat(5): ppid, utime, stime, cutime, cstime.
      out.set(Number(entry), { ppid: Number(f[1]), ticks: Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14]), name });
    } catch {
      // ended while being read
    }
  }
  return out;
}

function treeOf(root, all) {
  const tree = new Set([root]);
  for (let grown = true; grown; ) {
    grown = false;
    for (const [pid, p] of all) if (!tree.has(pid) && tree.has(p.ppid)) (tree.add(pid), (grown = true));
  }
  return tree;
}

// The program is the web driver's child that runs the build's executable.
function programPid(driverPid, exe) {
  for (const [pid, p] of processes()) {
    if (p.ppid !== driverPid) continue;
    try {
      if (readlinkSync(`/proc/${pid}/exe`) === exe) return pid;
    } catch {
      // gone meanwhile
    }
  }
  return null;
}

const win = await startBenchWindow({
  users: [["idle.bench@icloud.com", "abcd-efgh-ijkl-mnop"]],
  name: "idle",
  modelAnswer: '{"category":"newsletter","confidence":91,"reasoning":"A regular digest"}',
});
try {
  const root = programPid(win.session.driver.pid, process.env.TANDREL_EXE);
  if (!root) throw new Error("the program's process was not found");
  await sleep(SETTLE_MS);
  // Ticks per pid at the first sight within the span, and at the last.
  const first = new Map();
  const last = new Map();
  // A process that starts within the span counts from nothing.
  const sample = (initial) => {
    const all = processes();
    for (const pid of treeOf(root, all)) {
      const p = all.get(pid);
      if (!p) continue;
      if (!first.has(pid)) first.set(pid, { ...p, ticks: initial ? p.ticks : 0 });
      last.set(pid, p);
    }
  };
  sample(true);
  const start = performance.now();
  while (performance.now() - start < seconds * 1000) {
    await sleep(Math.min(SAMPLE_MS, seconds * 1000 - (performance.now() - start)));
    sample(false);
  }
  const span = (performance.now() - start) / 1000;
  const byName = new Map();
  for (const [pid, p] of last) byName.set(p.name, (byName.get(p.name) ?? 0) + p.ticks - first.get(pid).ticks);
  const total = [...byName.values()].reduce((a, b) => a + b, 0);
  const percent = (ticks) => ((100 * ticks) / TICKS_PER_SECOND / span).toFixed(2);
  console.log(`one iCloud account idling on Dovecot, window shown, ${Math.round(span)} s after ${SETTLE_MS / 1000} s settling`);
  for (const [name, ticks] of [...byName].sort((a, b) => b[1] - a[1])) console.log(`  ${name.padEnd(24)}${String(ticks).padStart(8)} ticks ${percent(ticks).padStart(7)} % of a core`);
  console.log(`idle cpu: ${percent(total)} % of a core`);
} finally {
  await win.close();
}
