// Run through run.sh (Xvfb and a private D-Bus session around it).
// CPU of the page's thread, the rest of the web view's process and the
// program's process while one of the page's endless animations runs alone
// in the real window (an account connected, nothing else going on): the
// spinner and the pulsing status dot as the page styles them, and the same
// element animated smoothly (every frame) beside it. Rounds take turns;
// medians.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { startBenchWindow } from "../shared/live_window.mjs";

const rounds = Number(process.argv[2] ?? "5");
const SECONDS = 3;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const win = await startBenchWindow({ users: [["animations.bench@icloud.com", "abcd-efgh-ijkl-mnop"]], name: "animations", prepare: () => {}, modelAnswer: "{}" });
const s = win.session;
try {
  await sleep(3000);
  // This window's program and the web process it started (the name as
  // the kernel keeps it, cut to 15 characters).
  const program = s.pid;
  const web = execFileSync("pgrep", ["-P", String(program), "-x", "WebKitWebProces"]).toString().trim().split("\n")[0];
  // utime + stime, in clock ticks (100 a second here); the command name
  // before them is in parentheses and may hold any character.
  const ticks = (path) => {
    const stat = readFileSync(path, "utf8");
    const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return Number(f[11]) + Number(f[12]);
  };
  const sample = () => [ticks(`/proc/${web}/task/${web}/stat`), ticks(`/proc/${web}/stat`), ticks(`/proc/${program}/stat`)];
  // One element of the page's own class, fixed over the page, as the only
  // thing animating; `timing` overrides its timing function.
  const cases = [
    ["nothing", null, ""],
    ["spinner", "spinner", ""],
    ["spinner, smooth", "spinner", "linear"],
    ["pulsing dot", "status-pill__dot status-pill__dot--busy", ""],
    ["pulsing dot, smooth", "status-pill__dot status-pill__dot--busy", "ease-in-out"],
  ];
  const figures = new Map(cases.map(([label]) => [label, []]));
  for (let r = 0; r < rounds; r++) {
    for (const [label, cls, timing] of cases) {
      await s.exec(
        `document.querySelectorAll(".bench-animation").forEach((e) => e.remove());
         for (const a of document.getAnimations()) a.cancel();
         if (arguments[0]) {
           const e = document.createElement("span");
           e.className = "bench-animation " + arguments[0];
           e.style.cssText = "position: fixed; left: 300px; top: 300px; display: inline-block;";
           // The element or its pseudo-element runs the animation.
           if (arguments[1]) {
             const timing = document.createElement("style");
             timing.className = "bench-animation";
             timing.textContent = ".bench-animation, .bench-animation::before { animation-timing-function: " + arguments[1] + " !important; }";
             document.head.appendChild(timing);
           }
           document.body.appendChild(e);
         }`,
        [cls, timing],
      );
      await sleep(500);
      const a = sample();
      await sleep(SECONDS * 1000);
      const b = sample();
      // Percent of one core: ticks are 10 ms.
      figures.get(label).push(b.map((v, i) => (v - a[i]) / SECONDS));
    }
  }
  const row = (label, v) => console.log(`${label.padEnd(24)}${v.map((x) => x.toFixed(1).padStart(8)).join("")}`);
  console.log(`${"".padEnd(24)}${["page", "web all", "program"].map((h) => h.padStart(8)).join("")}   (% of a core, medians of ${rounds})`);
  const medians = new Map([...figures].map(([label, xs]) => [label, [0, 1, 2].map((i) => median(xs.map((x) => x[i])))]));
  for (const [label, m] of medians) row(label, m);
  const page = (label) => medians.get(label)[0];
  console.log(
    `animations: spinner ${page("spinner").toFixed(1)} % (smooth ${page("spinner, smooth").toFixed(1)} %), pulsing dot ${page("pulsing dot").toFixed(1)} % (smooth ${page("pulsing dot, smooth").toFixed(1)} %) of the page's thread`,
  );
} finally {
  await win.close();
}
