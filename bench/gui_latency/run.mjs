// Run through run.sh (Xvfb and a private D-Bus session around it).
// Phase 1: a profile with grown data (an action log past its rotation
// point, an 80 MB body store, 50 MB briefing record and checkpoint files, a
// 1 MB window state). While the page runs Analytics queries, one append that
// starts a rotation, body captures and reads, and briefing queries, it sends
// a trivial command every 10 ms and times each round trip, until the
// rotation is done. Phase 2: one message with a 200 KB HTML body of
// openings that never close is delivered to a live iCloud account on a local
// Dovecot and triaged; a 5 ms heartbeat in the page gives its longest task.
import { closeSync, existsSync, mkdirSync, openSync, statSync, writeSync } from "node:fs";
import { join } from "node:path";
import { startLiveMail } from "../../tests/e2e/live_mail.mjs";
import { deliverMail, foldersHolding } from "../../tests/e2e/maildir.mjs";
import { hostileHtmlMessage } from "../shared/mail.mjs";

const EMAIL = "bench.user@icloud.com";
const PASSWORD = "abcd-efgh-ijkl-mnop";
const LOG_LINES = 1_050_000; // the rotation point: the next append rotates
const DAY = 86_400_000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Writes `lines(i)` for i below n in large chunks.
function writeLines(path, n, line) {
  const fd = openSync(path, "w", 0o600);
  let chunk = "";
  for (let i = 0; i < n; i++) {
    chunk += line(i) + "\n";
    if (chunk.length > 4_000_000) {
      writeSync(fd, chunk);
      chunk = "";
    }
  }
  writeSync(fd, chunk);
  closeSync(fd);
}

function grownData(dir) {
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const now = Date.now();
  const actions = ["archived", "trashed", "moved", "label", "allowed", "unsubscribed"];
  writeLines(join(dir, "analytics.jsonl"), LOG_LINES, (i) =>
    JSON.stringify({ id: `m${i}:x`, ts: now - 400 * DAY + Math.floor((i * 400 * DAY) / LOG_LINES), accountId: `acc${i % 3}`, action: actions[i % actions.length], category: "newsletter", confidence: 90 }),
  );
  const text = "Lorem ipsum dolor sit amet, consectetur adipiscing elit. ".repeat(340); // 19,720 chars
  const blocks = JSON.stringify([{ kind: "paragraph", children: [{ kind: "text", text: "x".repeat(59_000) }] }]);
  writeLines(join(dir, "briefing_bodies.jsonl"), 1000, (i) => JSON.stringify({ id: `b${i}`, ts: now - i, text, blocks, schemaVersion: 1 }));
  const subject = "A subject line of ordinary length for a briefing record ".repeat(3);
  writeLines(join(dir, "briefings.jsonl"), 190_000, (i) =>
    JSON.stringify({ id: `r${i}`, ts: now - 300 * DAY + i * 100_000, accountId: "acc1", from: "sender@example.com", subject, disposition: "allowed", unsubscribed: false, analysisSource: "deterministic", schemaVersion: 2 }),
  );
  const ids = Array.from({ length: 20 }, (_, k) => `record-id-${k}`);
  writeLines(join(dir, "briefing_checkpoints.jsonl"), 90_000, (i) =>
    JSON.stringify({ id: `c${i}`, scheduleId: "morning", generatedAt: now - 300 * DAY + i * 200_000, periodStart: now - 300 * DAY + i * 200_000 - DAY, periodEnd: now - 300 * DAY + i * 200_000, counts: { newActions: 1, outstandingActions: 2, fyi: 3, filtered: 4, blocked: 0 }, newRecordIds: ids, carriedOverActionIds: ids.slice(0, 5), schemaVersion: 1, occurrenceKey: `k${i}` }),
  );
  const filler = Array.from({ length: 20_000 }, (_, i) => `entry-${i}-${"z".repeat(40)}`);
  const fd = openSync(join(dir, "window-state.json"), "w", 0o600);
  writeSync(fd, JSON.stringify({ width: 920, height: 760, x: 40, y: 40, tray_hint_v2_shown: true, kept: filler }));
  closeSync(fd);
}

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];

const hostileRaw = () =>
  hostileHtmlMessage(EMAIL, [`Date: ${new Date().toUTCString()}`, "Message-ID: <bench-hostile@garden-weekly.example>"]);

let live;
let s;
try {
  let logPath, overflowPath;
  const started = performance.now();
  live = await startLiveMail({
    email: EMAIL,
    password: PASSWORD,
    modelKey: "sk-ant-api03-bench-key",
    name: "bench-gui",
    prepare: (profile) => {
      grownData(profile.dataDir);
      logPath = join(profile.dataDir, "analytics.jsonl");
      overflowPath = join(profile.dataDir, "analytics.1.jsonl");
    },
  });
  const ready = performance.now() - started;
  s = live.session;
  const maildir = live.maildir;
  await s.invoke("connect_icloud_account", { email: EMAIL, password: PASSWORD });
  await s.invoke("create_briefing_schedule", { id: "bench", label: "Bench", hour: 7, minute: 0, enabled: true, trayStatusEnabled: false, desktopNotificationsEnabled: false });

  // Phase 1.
  await s.exec(`
    const ipc = window.__TANDREL_IPC__;
    window.__pings = [];
    window.__pinging = true;
    const ping = async () => {
      if (!window.__pinging) return;
      const t0 = performance.now();
      await ipc.invoke("__test_echo", {});
      window.__pings.push(performance.now() - t0);
      setTimeout(ping, 10);
    };
    ping();
    const now = Date.now();
    const text = "captured body text ".repeat(1000);
    const blocks = JSON.stringify([{ kind: "paragraph", children: [{ kind: "text", text: "y".repeat(50000) }] }]);
    window.__pending = new Set();
    const seq = async (n, f, name) => {
      window.__pending.add(name);
      for (let i = 0; i < n; i++) await f(i);
      window.__pending.delete(name);
    };
    window.__load = Promise.all([
      seq(6, (i) => ipc.invoke("query_analytics", { start: i % 2 ? 0 : now - 30 * 86400000, end: now }), "query_analytics"),
      seq(1, () => ipc.invoke("lifetime_analytics_summary", {}), "lifetime_analytics_summary"),
      seq(30, (i) => ipc.invoke("record_analytics_event", { id: "n" + i + ":archived", ts: now + i, accountId: "acc1", action: "archived" }), "record_analytics_event"),
      seq(60, (i) => ipc.invoke("record_briefing_body", { id: "new" + i, ts: now + i, text, blocks }), "record_briefing_body"),
      seq(20, (i) => ipc.invoke("get_briefing_body", { id: "b" + (i * 37) }), "get_briefing_body"),
      seq(3, () => ipc.invoke("query_briefing_records", { start: now - 86400000, end: now }), "query_briefing_records"),
      seq(3, () => ipc.invoke("list_briefing_checkpoints", { scheduleId: "morning", limit: 5 }), "list_briefing_checkpoints"),
    ]).then(() => (window.__loadDone = true), (e) => (window.__loadDone = "failed: " + String(e)));`);
  try {
    await s.waitFor(() => s.exec("return window.__loadDone"), 120_000);
  } catch (e) {
    throw new Error(`the load did not finish; still waiting for: ${await s.exec("return [...window.__pending].join(', ')")}`);
  }
  const loadResult = await s.exec("return window.__loadDone");
  if (loadResult !== true) throw new Error(`the load failed: ${loadResult}`);
  // The rotation ends when the log is replaced by its newest lines.
  try {
    await s.waitFor(() => existsSync(overflowPath) && statSync(logPath).size < statSync(overflowPath).size * 30, 300_000);
  } catch (e) {
    throw new Error("the action log rotation did not finish");
  }
  await sleep(200);
  const pings = (await s.exec("window.__pinging = false; return window.__pings")).sort((a, b) => a - b);

  // Phase 2.
  await s.exec(`
    window.__beat = { last: performance.now(), worst: 0 };
    window.__beater = setInterval(() => {
      const n = performance.now();
      window.__beat.worst = Math.max(window.__beat.worst, n - window.__beat.last);
      window.__beat.last = n;
    }, 5);`);
  deliverMail(maildir, hostileRaw());
  const start = performance.now();
  while (!foldersHolding(maildir, "bench-hostile@").includes("Archive")) {
    if (performance.now() - start > 120_000) throw new Error("the hostile message was not triaged in time");
    await sleep(50);
  }
  await sleep(500);
  const longest = await s.exec("clearInterval(window.__beater); return window.__beat.worst");

  const f = (x) => x.toFixed(1);
  console.log(`grown data: ${LOG_LINES} action-log lines, 80 MB bodies, 50 MB records and checkpoints, 1 MB window state; set up and ready ${f(ready)} ms`);
  console.log(`round trips of a trivial command every 10 ms under load: ${pings.length}; p90 ${f(quantile(pings, 0.9))} ms, p99 ${f(quantile(pings, 0.99))} ms`);
  console.log(`hostile html: longest gap of a 5 ms page heartbeat while one 200 KB body was triaged`);
  console.log(`gui latency: median ${f(quantile(pings, 0.5))} ms, worst ${f(pings[pings.length - 1])} ms, hostile html ${f(longest)} ms`);
} catch (e) {
  console.error(`bench failed: ${e.message}\nprogram output (end):\n${s?.log().slice(-4000) ?? ""}`);
  process.exitCode = 1;
} finally {
  await s?.stop();
  await live?.model.close();
  await live?.dns.close();
  live?.dovecot.stop();
  live?.keyring.stop();
}
