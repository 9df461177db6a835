// Connecting a Gmail account from the Accounts screen in the real window:
// the program opens the authorization URL through its URL opener, the test
// follows it like a consenting user (the Google stand-in over HTTPS, then the
// program's own loopback listener), and the account is listed as connected
// with its refresh token only in the Secret Service.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { Session, authorize, button, click, makeProfile, startKeyring, storedSecrets } from "./harness.mjs";
import { startStandin } from "../peers/standin/harness.mjs";
import { standins } from "../peers/standin/standins.mjs";

const EMAIL = "e2e.person@gmail.test";

let google;
let keyring;
let profile;
let s;

before(async () => {
  google = await startStandin({ ...standins.google(), tls: true });
  google.setState({ email: EMAIL });
  keyring = startKeyring("tandrel-e2e-gmail-keyring-");
  profile = makeProfile();
  Object.assign(profile.env, {
    DBUS_SESSION_BUS_ADDRESS: keyring.env.DBUS_SESSION_BUS_ADDRESS,
    SSL_CERT_FILE: google.caFile,
    TANDREL_TEST_GOOGLE_BASE: google.origin,
  });
  s = await Session.start(profile);
  await s.reload({ before: "localStorage.setItem('tandrel:onboardingComplete', 'true')", until: "!!document.querySelector('.accounts-screen')" });
});

after(async () => {
  await s?.stop();
  await google?.close();
  keyring?.stop();
});

const accountRow = `//tr[.//button[normalize-space()=${JSON.stringify(EMAIL)}]]`;
const rowText = () => s.exec(`return document.evaluate(arguments[0], document, null, 9, null).singleNodeValue?.textContent ?? null`, [accountRow]);

test("Connect with Google ends with the Gmail account listed as connected", async () => {
  await click(s, button("+ Add Account"));
  await click(s, button("Connect with Google", "//*[@role='dialog']"));

  const url = await s.waitFor(() => readFileSync(profile.openLog, "utf8").split("\n").find((l) => l.startsWith(google.origin)), 10000);
  assert.match(url, /^https:\/\/localhost:\d+\/o\/oauth2\/v2\/auth\?client_id=/);
  const { status, location } = await authorize(url, google.caFile);
  assert.equal(status, 302);
  assert.match(location, /^http:\/\/127\.0\.0\.1:\d+\?state=/);
  const page = await fetch(location);
  assert.equal(page.status, 200);
  assert.match(await page.text(), /Connected to Tandrel/);

  await s.waitFor(async () => (await rowText())?.includes("Connected"), 20000);
  const [stored] = await s.invoke("get_accounts");
  assert.equal(stored.email, EMAIL);
  assert.equal(stored.provider, "gmail");
  assert.equal("password" in stored, false);

  const [refreshToken] = google.state.refreshTokens;
  assert.ok(refreshToken);
  // The keyring thread stores it just after the list is saved.
  await s.waitFor(() => storedSecrets(keyring)[stored.id] === refreshToken);
  assert.equal(readFileSync(join(profile.dataDir, "accounts.json"), "utf8").includes(refreshToken), false);
  const log = join(profile.dataDir, "logs", "tandrel.log");
  if (existsSync(log)) {
    const text = readFileSync(log, "utf8");
    assert.equal(text.includes(refreshToken), false);
    assert.equal(text.includes("test-client-secret"), false);
  }
  await s.screenshot("accounts-gmail-connected");
});
