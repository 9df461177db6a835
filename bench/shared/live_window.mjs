// The real window with iCloud accounts on a local Dovecot, the model key
// in the real Secret Service, the model stand-in in a process of its own and
// the DNS stand-in: set up past onboarding, the page's model
// client pointed at the stand-in. For benchmarks run under Xvfb.
import { Session, makeProfile, startDovecot, startKeyring } from "../../tests/e2e/harness.mjs";
import { startDnsStandin } from "../../tests/peers/dns_standin.mjs";
import { standinProcess } from "./standin_process.mjs";

// `users` are [address, password] pairs, each connected as an account;
// `prepare(dir)` fills the Dovecot folder before the server starts;
// `settings` are the interface settings stored before the page loads.
export async function startBenchWindow({ users, name, prepare, modelAnswer, settings = {}, storage = {} }) {
  const dovecot = await startDovecot(users, `tandrel-bench-${name}-dovecot-`, prepare);
  const keyring = startKeyring(`tandrel-bench-${name}-keyring-`);
  const model = await standinProcess("model");
  const dns = await startDnsStandin();
  let session;
  const close = async () => {
    await session?.stop();
    await model.close();
    await dns.close();
    dovecot.stop();
    keyring.stop();
  };
  try {
    await model.setState({ answer: modelAnswer });
    const profile = makeProfile();
    Object.assign(profile.env, dovecot.env, {
      DBUS_SESSION_BUS_ADDRESS: keyring.env.DBUS_SESSION_BUS_ADDRESS,
      TANDREL_TEST_MODEL_BASE: model.origin,
      TANDREL_TEST_DNS_SERVER: dns.server,
    });
    session = await Session.start(profile);
    await session.invoke("set_model_api_key", { apiKey: "sk-ant-api03-bench-key" });
    for (const [email, password] of users) await session.invoke("connect_icloud_account", { email, password });
    const stored = {
      "tandrel:onboardingComplete": "true",
      "tandrel:settings": JSON.stringify(settings),
      "tandrel:modelConfig": JSON.stringify({ provider: "anthropic", model: "claude-haiku-4-5-20251001", classificationBudgetPerHour: 1_000_000 }),
      "tandrel:modelConfigValidated": "true",
      "tandrel:ruleOverrides": JSON.stringify({ newsletter: { enabled: true } }),
      ...storage,
    };
    await session.reload({
      before: `for (const [k, v] of Object.entries(arguments[0])) localStorage.setItem(k, v);`,
      args: [stored],
      until: "!!document.querySelector('.accounts-screen')",
    });
    await session.exec(`window.__tandrel_model_endpoints__ = { anthropic: arguments[0], openai: arguments[0], ollama: arguments[0] }`, [model.origin]);
    return { session, model, dovecot, profile, close };
  } catch (e) {
    await close();
    throw e;
  }
}

// Starts the program of `profile` once more and answers how long after the
// page's channel (the entry script's first call) its frame first rendered,
// in seconds, from the page's own marks; the program is stopped again.
export async function frameAfterChannel(profile) {
  const again = await Session.start(profile);
  try {
    const marks = await again.waitFor(
      () =>
        again.exec(`const at = (n) => performance.getEntriesByName(n)[0]?.startTime;
          const channel = at("tandrel:channel"), frame = at("tandrel:frame");
          return channel !== undefined && frame !== undefined ? { channel, frame } : null;`),
      60_000,
    );
    // For diagnosis: every mark and paint of the page, in ms from the channel.
    if (process.env.TANDREL_BENCH_MARKS) {
      const all = await again.exec(`return performance.getEntries().filter((e) => e.name.startsWith("tandrel:") || e.entryType === "paint").map((e) => [e.name, Math.round(e.startTime), Math.round(e.duration)]);`);
      console.log("    marks:", all.sort((a, b) => a[1] - b[1]).map(([n, t, d]) => `${n}@${t - Math.round(marks.channel)}${d ? "+" + d : ""}`).join(" "));
    }
    return (marks.frame - marks.channel) / 1000;
  } finally {
    await again.stop();
  }
}
