// The Accounts screen in the real window against a local Dovecot (as the
// iCloud IMAP server) and a real Secret Service: connect through the form,
// see it connected, switch it to learning and back to live, remove it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { Session, makeProfile, startDovecot, startKeyring, typeInto, findElement } from "./harness.mjs";

const EMAIL = "e2e.user@icloud.com";
const PASSWORD = "abcd-efgh-ijkl-mnop";

let dovecot;
let keyring;
let keyringEnv = {};
let profile;
let s;

before(async () => {
  dovecot = await startDovecot([[EMAIL, PASSWORD]], "tandrel-e2e-dovecot-");
  keyring = startKeyring("tandrel-e2e-keyring-");
  keyringEnv = keyring.env;
  profile = makeProfile();
  Object.assign(profile.env, dovecot.env, { DBUS_SESSION_BUS_ADDRESS: keyringEnv.DBUS_SESSION_BUS_ADDRESS });
  s = await Session.start(profile);
  // Past the first-run wizard, straight to the frame.
  await s.reload({ before: "localStorage.setItem('tandrel:onboardingComplete', 'true')", until: "!!document.querySelector('.accounts-screen')" });
});

after(async () => {
  await s?.stop();
  dovecot?.stop();
  keyring?.stop();
});

const find = (xpath) => findElement(s, xpath);

async function click(xpath) {
  const id = await find(xpath);
  await s.raw("POST", `/session/${s.id}/element/${id}/click`, {});
}

const type = (xpath, text) => typeInto(s, xpath, text);

const button = (label, within = "") => `${within}//button[normalize-space()=${JSON.stringify(label)}]`;
const accountRow = `//tr[.//button[normalize-space()=${JSON.stringify(EMAIL)}]]`;
const rowText = () => s.exec(`return document.evaluate(arguments[0], document, null, 9, null).singleNodeValue?.textContent ?? null`, [accountRow]);

// The keyring's account-secrets entry as an object ({} when there is none).
function storedSecrets() {
  try {
    const text = execFileSync("secret-tool", ["lookup", "service", "com.hollisbrae.tandrel", "username", "account-secrets"], {
      env: { ...process.env, ...keyringEnv },
      stdio: ["ignore", "pipe", "ignore"],
    }).toString();
    return text.trim() === "" ? {} : JSON.parse(text);
  } catch {
    return {};
  }
}

test("an iCloud account is connected through the form, switched to live and removed", async (t) => {
  const probe = await s.invokeRaw("connect_icloud_account", {});
  if (!probe.ok && probe.error === "command connect_icloud_account not found") {
    t.skip("this build of the core has no account commands yet");
    return;
  }

  await find("//*[normalize-space()='No accounts connected yet.']");
  await click(button("+ Add Account"));
  const dialog = "//*[@role='dialog']";
  await click(button("iCloud", dialog));
  await type(`${dialog}//input[@placeholder='you@icloud.com']`, EMAIL);
  await type(`${dialog}//input[@placeholder='App-specific password (xxxx-xxxx-xxxx-xxxx)']`, PASSWORD);
  await click(button("Connect iCloud", dialog));

  // The login was tested against the server; the row reads connected.
  await s.waitFor(async () => (await rowText())?.includes("Connected"), 20000);
  assert.equal(await s.exec("return document.querySelector('[role=dialog]') === null"), true);
  const [stored] = await s.invoke("get_accounts");
  assert.equal(stored.email, EMAIL);
  assert.equal(stored.provider, "icloud");
  assert.equal("password" in stored, false);
  assert.equal(readFileSync(join(profile.dataDir, "accounts.json"), "utf8").includes(PASSWORD), false);
  // The keyring thread stores it just after the list is saved.
  await s.waitFor(() => storedSecrets()[stored.id] === PASSWORD);

  // A new account starts in learning mode; to live through the frame's
  // confirmation.
  await click(button("Learning", accountRow));
  await s.waitFor(async () => (await s.invoke("get_accounts"))[0].mode === "learning");
  await click(button("Live", accountRow));
  await click(button("Enable Live Mode", "//*[@role='alertdialog']") + "[not(@disabled)]");
  await s.waitFor(async () => (await s.invoke("get_accounts"))[0].mode === "live");
  await s.waitFor(() =>
    s.exec(`return document.evaluate(arguments[0], document, null, 9, null).singleNodeValue?.getAttribute('aria-pressed') === 'true'`, [
      button("Live", accountRow),
    ]),
  );
  await s.screenshot("accounts-screen");

  // Once the activity list is full, older items of the account have fallen
  // off, and the detail does not claim to show all of them.
  const items = Array.from({ length: 100 }, (_, i) => ({
    id: `${stored.id}-uid-1-${i}`,
    accountId: stored.id,
    action: "allowed",
    from: "News <news@paper.example>",
    subject: `Issue ${i}`,
    timestamp: new Date(1_700_000_000_000 - i * 60_000).toISOString(),
  }));
  await s.reload({ before: `localStorage.setItem("tandrel:activity", arguments[0])`, args: [JSON.stringify(items)], until: "!!document.querySelector('.accounts-screen')" });
  await click(button(EMAIL, accountRow));
  await find(`//p[normalize-space()="Showing this account's activity among the last 100 emails processed."]`);
  await find("//*[normalize-space()='100 events']");
  await s.screenshot("account-detail-full-list");
  await click(button("← Back to accounts"));

  await click(button("Remove", accountRow));
  await click(button("Remove account", "//*[@role='alertdialog']"));
  await find("//*[normalize-space()='No accounts connected yet.']");
  assert.deepEqual(await s.invoke("get_accounts"), []);
  await s.waitFor(() => storedSecrets()[stored.id] === undefined);
});
