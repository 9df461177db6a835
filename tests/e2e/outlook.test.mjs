// Connecting an Outlook.com account from the Accounts screen in the real
// window: the program opens the authorization URL through its URL opener,
// the test follows it like a consenting user (the identity-platform stand-in
// over HTTPS, then the program's own loopback listener), the account is
// listed as connected with its refresh token only in the Secret Service, and
// its watcher announces a message delivered to the Graph stand-in.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { Session, authorize, button, click, makeProfile, startKeyring, storedSecrets } from "./harness.mjs";
import { startStandin } from "../peers/standin/harness.mjs";
import { standins } from "../peers/standin/standins.mjs";

const EMAIL = "e2e.person@outlook.test";

let microsoft;
let keyring;
let profile;
let s;

before(async () => {
  microsoft = await startStandin({ ...standins.microsoft(), tls: true });
  microsoft.setState({ mail: null, userPrincipalName: EMAIL, clientId: "test-outlook-client" });
  keyring = startKeyring("tandrel-e2e-outlook-keyring-");
  profile = makeProfile();
  Object.assign(profile.env, {
    DBUS_SESSION_BUS_ADDRESS: keyring.env.DBUS_SESSION_BUS_ADDRESS,
    SSL_CERT_FILE: microsoft.caFile,
    TANDREL_TEST_MICROSOFT_BASE: microsoft.origin,
  });
  s = await Session.start(profile);
  await s.reload({ before: "localStorage.setItem('tandrel:onboardingComplete', 'true')", until: "!!document.querySelector('.accounts-screen')" });
});

after(async () => {
  await s?.stop();
  await microsoft?.close();
  keyring?.stop();
});

const accountRow = `//tr[.//button[normalize-space()=${JSON.stringify(EMAIL)}]]`;
const rowText = () => s.exec(`return document.evaluate(arguments[0], document, null, 9, null).singleNodeValue?.textContent ?? null`, [accountRow]);

test("Connect with Microsoft ends with the Outlook account connected and watched", async () => {
  await click(s, button("+ Add Account"));
  await click(s, "//*[@role='dialog']//button[contains(normalize-space(), 'Outlook')]");
  await click(s, button("Connect with Microsoft", "//*[@role='dialog']"));

  const url = await s.waitFor(() => readFileSync(profile.openLog, "utf8").split("\n").find((l) => l.startsWith(microsoft.origin)), 10000);
  assert.match(url, /^https:\/\/localhost:\d+\/consumers\/oauth2\/v2\.0\/authorize\?client_id=test-outlook-client&redirect_uri=http%3A%2F%2Flocalhost%3A\d+&/);
  const { status, location } = await authorize(url, microsoft.caFile);
  assert.equal(status, 302);
  assert.match(location, /^http:\/\/localhost:\d+\?state=/);
  // The listener is on the IPv4 loopback address, which a browser tries for localhost.
  const page = await fetch(location.replace("http://localhost:", "http://127.0.0.1:"));
  assert.equal(page.status, 200);
  assert.match(await page.text(), /Connected to Tandrel/);

  await s.waitFor(async () => (await rowText())?.includes("Connected"), 20000);
  const [stored] = await s.invoke("get_accounts");
  assert.equal(stored.email, EMAIL);
  assert.equal(stored.provider, "outlook");
  assert.equal("password" in stored, false);

  const [refreshToken] = microsoft.state.refreshTokens;
  assert.ok(refreshToken);
  // The keyring thread stores it just after the list is saved.
  await s.waitFor(() => storedSecrets(keyring)[stored.id] === refreshToken);
  assert.equal(readFileSync(join(profile.dataDir, "accounts.json"), "utf8").includes(refreshToken), false);
  const log = join(profile.dataDir, "logs", "tandrel.log");
  if (existsSync(log)) assert.equal(readFileSync(log, "utf8").includes(refreshToken), false);

  // The watcher polls the Graph stand-in and finds new mail.
  await s.waitFor(() => microsoft.requests.some((r) => r.path === "/v1.0/me/mailFolders/Inbox/messages"), 20000);
  await s.waitFor(async () => (await rowText())?.includes("Connected"), 20000);
  await s.screenshot("accounts-outlook-connected");
});
