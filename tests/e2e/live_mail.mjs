// One iCloud account on a local Dovecot, a model key in the real Secret
// Service and the model and DNS stand-ins: the window set up past
// onboarding with the newsletter rule on, ready for mail to arrive.
import { Session, button, click, makeProfile, startDovecot, startKeyring, typeInto } from "./harness.mjs";
import { startStandin } from "../peers/standin/harness.mjs";
import { standins } from "../peers/standin/standins.mjs";
import { startDnsStandin } from "../peers/dns_standin.mjs";
import { makeMaildir } from "./maildir.mjs";

export const NEWSLETTER_ANSWER = '{"category":"newsletter","confidence":95,"reasoning":"A weekly gardening digest"}';

export function gardenNewsletter({ to, subject, messageId, from = "Garden Weekly <editor@garden-weekly.example>" }) {
  return [
    `From: ${from}`,
    `To: ${to}`,
    `Subject: ${subject}`,
    `Date: ${new Date().toUTCString()}`,
    `Message-ID: ${messageId}`,
    "MIME-Version: 1.0",
    "Content-Type: text/plain; charset=utf-8",
    "",
    "This week: pruning roses, the best winter bulbs and a reader's greenhouse.",
    "You receive this digest because you subscribed on our site.",
    "",
  ].join("\r\n");
}

// `name` tells the temporary folders apart; `env` adds to the program's;
// `prepare(profile)` runs before the program starts (files in its data folder);
// with `onboarded` false the window opens on the setup wizard, as on a first start;
// `modelChosen` then has the model chosen and the usage question answered before it.
export async function startLiveMail({ email, password, modelKey, name, env = {}, prepare = () => {}, onboarded = true, modelChosen = onboarded }) {
  let maildir;
  const dovecot = await startDovecot([[email, password]], `tandrel-e2e-${name}-dovecot-`, (dir) => (maildir = makeMaildir(dir, email)));
  const keyring = startKeyring(`tandrel-e2e-${name}-keyring-`);
  const model = await startStandin(standins.model());
  const dns = await startDnsStandin();
  model.setState({ answer: NEWSLETTER_ANSWER });
  const profile = makeProfile();
  Object.assign(profile.env, dovecot.env, {
    DBUS_SESSION_BUS_ADDRESS: keyring.env.DBUS_SESSION_BUS_ADDRESS,
    TANDREL_TEST_MODEL_BASE: model.origin,
    TANDREL_TEST_DNS_SERVER: dns.server,
    ...env,
  });
  prepare(profile);
  const session = await Session.start(profile);
  if (onboarded || modelChosen) {
    await session.invoke("set_model_api_key", { apiKey: modelKey });
    await session.reload({
      before: `localStorage.setItem(${onboarded ? `"tandrel:onboardingComplete", "true"` : `"tandrel:privacy:productAnalytics", "disabled"`});
               localStorage.setItem("tandrel:modelConfig", JSON.stringify({ provider: "anthropic", model: "claude-haiku-4-5-20251001" }));
               localStorage.setItem("tandrel:modelConfigValidated", "true");
               localStorage.setItem("tandrel:ruleOverrides", JSON.stringify({ newsletter: { enabled: true } }));`,
      until: onboarded ? "!!document.querySelector('.accounts-screen')" : "!!document.querySelector('.wizard')",
    });
  }
  // The page's model client goes to the stand-in too.
  await session.exec(`window.__tandrel_model_endpoints__ = { anthropic: arguments[0], openai: arguments[0], ollama: arguments[0] }`, [model.origin]);
  return { session, model, dns, dovecot, keyring, maildir, profile };
}

// Ends what startLiveMail started; parts never started are skipped.
export async function stopLiveMail(live) {
  await live?.session?.stop();
  await live?.model?.close();
  await live?.dns?.close();
  live?.dovecot?.stop();
  live?.keyring?.stop();
}

// What a test of the one account reads and does in the window.
export function accountInWindow(live, email) {
  const s = live.session;
  const row = `//tr[.//button[normalize-space()=${JSON.stringify(email)}]]`;
  return {
    row,
    activity: () => s.storedActivity(),
    text: (selector) => s.exec(`return document.querySelector(arguments[0])?.textContent ?? ""`, [selector]),
    openTab: (label) => click(s, `//button[contains(@class,"tab-button")][.//span[normalize-space()=${JSON.stringify(label)}]]`),
    // Connects the account and puts it in Learning mode, its watcher idling on the inbox.
    async connectLearning(password) {
      await s.invoke("connect_icloud_account", { email, password });
      await s.reload({ until: "!!document.querySelector('.accounts-screen')" });
      await s.exec(`window.__tandrel_model_endpoints__ = { anthropic: arguments[0], openai: arguments[0], ollama: arguments[0] }`, [live.model.origin]);
      await s.waitFor(async () => (await s.exec(`return document.evaluate(arguments[0], document, null, 9, null).singleNodeValue?.textContent ?? ""`, [row])).includes("Connected"), 20000);
      await click(s, button("Learning", row));
      await s.waitFor(async () => (await s.invoke("get_accounts"))[0].mode === "learning");
      await new Promise((r) => setTimeout(r, 1500));
    },
  };
}

const WIZARD = "//*[contains(@class,'wizard')][@aria-labelledby='wizard-title']";

// The setup wizard of a window started with `onboarded` false, through to
// the review with newsletters filtered: the card naming `keptText` marked
// "Keep that, it's important" (just these messages, no allow entry), then
// finished. `reviewed(text)` says when the review shows all the test needs.
export async function setUpKeeping(live, { email, password, modelKey, keptText, reviewed = () => true }) {
  const s = live.session;
  const stepText = () => s.exec(`return document.querySelector(".wizard .wizard-step")?.textContent ?? ""`);
  const heading = () => s.exec(`return document.querySelector(".wizard .wizard-step h2")?.textContent ?? ""`);
  const clickIn = (label) =>
    s.exec(
      `const b = [...document.querySelectorAll(".wizard button")].find((x) => x.textContent.trim() === arguments[0] && !x.disabled);
       if (!b) return false; b.click(); return true;`,
      [label],
    );
  await click(s, button("iCloud", WIZARD));
  await typeInto(s, `${WIZARD}//input[@aria-label="iCloud email"]`, email);
  await typeInto(s, `${WIZARD}//input[@aria-label="App-specific password"]`, password);
  await click(s, button("Connect iCloud", WIZARD));
  await s.waitFor(async () => (await stepText()).includes(email), 20000);
  await s.waitFor(() => clickIn("Continue →"), 20000);
  await s.waitFor(() => clickIn("Skip for Now →"), 20000);
  await s.waitFor(async () => (await heading()) === "Choose an AI model", 20000);
  live.model.setState({ anthropicKeys: [modelKey] });
  await s.waitFor(() => clickIn("Continue →"), 20000);
  await s.waitFor(async () => (await heading()) === "Set up your filters", 20000);
  // Newsletters filtered, so that the digests are on the review's cards.
  await s.exec(`const sw = document.querySelector('.wizard [role=switch][aria-label="Newsletter"]'); if (sw.getAttribute("aria-checked") !== "true") sw.click();`);
  await s.waitFor(() => s.exec(`return document.querySelector('.wizard [role=switch][aria-label="Newsletter"]').getAttribute("aria-checked") === "true"`));
  await s.waitFor(() => clickIn("Continue →"), 20000);
  await s.waitFor(async () => {
    const text = await stepText();
    return text.includes("Here's what I'd filter") && text.includes(keptText) && reviewed(text);
  }, 60000);
  const kept = await s.exec(
    `const card = [...document.querySelectorAll(".wizard .review-card")].find((c) => c.textContent.includes(arguments[0]));
     const box = card && [...card.querySelectorAll("label")].find((l) => l.textContent.includes("Keep that, it's important"))?.querySelector("input");
     if (!box) return false; box.click(); return true;`,
    [keptText],
  );
  if (!kept) await s.screenshot("wizard-keep-review");
  if (!kept) throw new Error(`no card of ${keptText} to keep: ${await stepText()}`);
  await s.waitFor(async () => (await stepText()).includes("Just these messages. I won't allowlist the sender or domain."));
  await s.screenshot("wizard-keep-card");
  await s.waitFor(async () => (await clickIn("Finish setup")) || (await clickIn("Skip and finish setup")), 20000);
  await s.waitFor(() => s.exec(`return document.querySelector(".wizard") === null`), 20000);
  await click(s, button("Let's go!"));
}
