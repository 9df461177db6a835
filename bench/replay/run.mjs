// Run through run.sh (Xvfb and a private D-Bus session around it).
// Each round: a fresh window and Dovecot, N newsletters previewed by a
// learning iCloud account (zero-latency model stand-in), then "Switch all to
// Live" and its confirmation; the replay is timed from the confirmation to
// the last message in Archive on the server. Prints the median rate last.
import { openSync, readSync, closeSync } from "node:fs";
import { button, click } from "../../tests/e2e/harness.mjs";
import { deliverMail, folderFiles } from "../../tests/e2e/maildir.mjs";
import { gardenNewsletter, startLiveMail } from "../../tests/e2e/live_mail.mjs";

const n = Number(process.argv[2] ?? "100");
const rounds = Number(process.argv[3] ?? "3");
const EMAIL = "bench.replay@icloud.com";
const PASSWORD = "abcd-efgh-ijkl-mnop";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function head(file) {
  const fd = openSync(file, "r");
  try {
    const buf = Buffer.alloc(1024);
    return buf.subarray(0, readSync(fd, buf, 0, 1024, 0)).toString("utf8");
  } catch {
    return "";
  } finally {
    closeSync(fd);
  }
}
const archived = (maildir) => folderFiles(maildir, "Archive").filter((f) => /Message-ID: <replay-\d+@/.test(head(f))).length;

async function waitFor(check, timeoutMs, what) {
  const end = performance.now() + timeoutMs;
  for (;;) {
    if (await check()) return;
    if (performance.now() > end) throw new Error(`timed out: ${what}`);
    await sleep(50);
  }
}

async function round() {
  const live = await startLiveMail({ email: EMAIL, password: PASSWORD, modelKey: "sk-ant-api03-bench-key", name: "bench-replay" });
  const { session: s, maildir } = live;
  try {
    const account = await s.invoke("connect_icloud_account", { email: EMAIL, password: PASSWORD });
    await s.invoke("update_account_preferences", { id: account.id, enabled: true, autoUnsubscribeEnabled: null, mode: "learning" });
    await s.reload({
      before: `const c = JSON.parse(localStorage.getItem("tandrel:modelConfig")); c.classificationBudgetPerHour = 100000;
               localStorage.setItem("tandrel:modelConfig", JSON.stringify(c));`,
      until: "!!document.querySelector('.learning-banner')",
    });
    await s.exec(`window.__tandrel_model_endpoints__ = { anthropic: arguments[0], openai: arguments[0], ollama: arguments[0] }`, [live.model.origin]);
    await sleep(2000);
    for (let i = 0; i < n; i++)
      deliverMail(maildir, gardenNewsletter({ to: EMAIL, subject: `Garden digest ${i}`, messageId: `<replay-${i}@garden-weekly.example>` }));
    const previewed = async () => {
      const ids = new Set();
      for (const name of ["activity", "backlog"])
        for (const v of (await s.pageStore(name)).values()) if (Array.isArray(v) && v[1]?.previewed && v[1]?.replay) ids.add(v[1].messageId);
      return ids.size;
    };
    await waitFor(async () => (await previewed()) >= Math.min(n, 100) && (n <= 100 || (await previewed()) >= n), 60_000 + n * 500, "previews");
    await sleep(1000);
    await click(s, button("Switch all to Live"));
    await click(s, button("Enable Live Mode", "//*[@role='alertdialog']"));
    const start = performance.now();
    await waitFor(() => archived(maildir) >= n, 60_000 + n * 15_000, `${n} archived`);
    return (n * 1000) / (performance.now() - start);
  } finally {
    await s.stop();
    await live.model.close();
    await live.dns.close();
    live.dovecot.stop();
    live.keyring.stop();
  }
}

const rates = [];
for (let r = 0; r < rounds; r++) {
  const rate = await round();
  rates.push(rate);
  console.log(`  round ${r + 1}: ${rate.toFixed(2)} items/s`);
}
rates.sort((a, b) => a - b);
console.log(`replay: ${rates[Math.floor(rates.length / 2)].toFixed(2)} items/s (median of ${rounds}, ${n} previewed newsletters to Archive)`);
