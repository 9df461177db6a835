// The Dropzone and the Activity screen in the real window: a newsletter that
// a local Dovecot (as the iCloud IMAP server) delivers is archived by the
// pipeline and shown in the activity list and its detail; a .eml file dropped
// on the window (the shell's own drag-and-drop events) is parsed, judged with
// the model stand-in, explained, and filed on the server by "Apply Rule".
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { button, click, findElement, typeInto } from "./harness.mjs";
import { deliverMail, foldersHolding } from "./maildir.mjs";
import { gardenNewsletter, startLiveMail } from "./live_mail.mjs";

const EMAIL = "drop.user@icloud.com";
const PASSWORD = "abcd-efgh-ijkl-mnop";
const MODEL_KEY = "sk-ant-api03-dropzone-good-key";

let s;
let model;
let dns;
let dovecot;
let keyring;
let maildir;
let profile;

const newsletter = (messageId, subject) => gardenNewsletter({ to: EMAIL, subject, messageId });

before(async () => {
  ({ session: s, model, dns, dovecot, keyring, maildir, profile } = await startLiveMail({ email: EMAIL, password: PASSWORD, modelKey: MODEL_KEY, name: "dropzone" }));
});

after(async () => {
  await s?.stop();
  await model?.close();
  await dns?.close();
  dovecot?.stop();
  keyring?.stop();
});

const find = (xpath, timeoutMs) => findElement(s, xpath, timeoutMs);
const type = (xpath, text) => typeInto(s, xpath, text);
const text = (xpath) => s.exec(`return document.evaluate(arguments[0], document, null, 9, null).singleNodeValue?.textContent ?? null`, [xpath]);
const activity = () => s.storedActivity();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const accountRow = `//tr[.//button[normalize-space()=${JSON.stringify(EMAIL)}]]`;
const sidebar = (label) => `//nav//button[.//text()[normalize-space()=${JSON.stringify(label)}]]`;
const dropzone = `//section[@aria-label="Dropzone"]`;
const dialog = "//*[@role='dialog']";

test("the pipeline's activity item is listed and explained in its detail", async (t) => {
  const probe = await s.invokeRaw("connect_icloud_account", {});
  if (!probe.ok && probe.error === "command connect_icloud_account not found") {
    t.skip("this build of the core has no account commands yet");
    return;
  }
  await click(s, button("+ Add Account"));
  await click(s, button("iCloud", dialog));
  await type(`${dialog}//input[@placeholder='you@icloud.com']`, EMAIL);
  await type(`${dialog}//input[@placeholder='App-specific password (xxxx-xxxx-xxxx-xxxx)']`, PASSWORD);
  await click(s, button("Connect iCloud", dialog));
  await s.waitFor(async () => (await text(accountRow))?.includes("Connected"), 20000);
  // A new account starts in learning mode: this test files mail, so it goes live.
  await click(s, button("Live", accountRow));
  await click(s, button("Enable Live Mode", "//*[@role='alertdialog']") + "[not(@disabled)]");
  await s.waitFor(async () => (await s.invoke("get_accounts"))[0].mode === "live", 10000);
  await sleep(1500);

  const id = "<garden-1@garden-weekly.example>";
  deliverMail(maildir, newsletter(id, "This week in the garden"));
  await s.waitFor(async () => (await activity()).some((i) => i.messageId === id && i.action === "archived"), 30000);
  await s.waitFor(() => foldersHolding(maildir, id).join() === "Archive", 10000);

  await click(s, sidebar("Activity"));
  const row = `//li[contains(@class,"activity-row")][.//text()[contains(., "This week in the garden")]]`;
  await find(row);
  await s.screenshot("activity-screen");
  await click(s, `${row}//button`);
  await find(`${dialog}//*[normalize-space()="Evaluation path"] | ${dialog}//*[contains(normalize-space(), "Newsletter")]`);
  await s.screenshot("activity-detail");
  await s.exec(`document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }))`);
  await s.waitFor(async () => !(await s.exec(`return !!document.querySelector("[role=dialog]")`)));
});

test("a dropped .eml is parsed, decided with the model stand-in, explained and filed by Apply Rule", async (t) => {
  const [account] = await s.invoke("get_accounts");
  if (!account) {
    t.skip("no account was connected");
    return;
  }
  // Learning mode leaves the next newsletter in the inbox for the Dropzone to file.
  await click(s, sidebar("Accounts"));
  await click(s, button("Learning", accountRow));
  await s.waitFor(async () => (await s.invoke("get_accounts"))[0].mode === "learning");
  const id = "<garden-2@garden-weekly.example>";
  const raw = newsletter(id, "Next week in the garden");
  deliverMail(maildir, raw);
  await s.waitFor(async () => (await activity()).some((i) => i.messageId === id), 30000);
  await sleep(1000);
  assert.deepEqual(foldersHolding(maildir, id), [""]);

  const file = join(profile.home, "next-week.eml");
  const ignored = join(profile.home, "ignored.eml");
  writeFileSync(file, raw);
  writeFileSync(ignored, newsletter("<other@garden-weekly.example>", "Never analysed"));
  await click(s, sidebar("Dropzone"));
  await find(`${dropzone}//*[normalize-space()="Drop a .eml file here"]`);

  // A drag over the window, then a drop of two files: only the first counts.
  await s.invoke("__test_drag", { kind: "enter" });
  await find(`${dropzone}//*[normalize-space()="Release to analyze"]`);
  const asked = model.requests.length;
  await s.invoke("__test_drag", { kind: "drop", paths: [file, ignored] });
  const card = `${dropzone}//*[contains(@class,"dropzone-card")]`;
  await find(`${card}//*[normalize-space()='matched by "Newsletter"']`, 20000);
  assert.equal(await text(`${dropzone}//*[contains(@class,"dropzone-chip")]`), "Archive");
  assert.equal(await text(`${dropzone}//dd[2]`), "Next week in the garden");
  const prompts = model.requests.slice(asked).filter((r) => r.method === "POST" && r.path === "/v1/messages");
  assert.ok(prompts.length > 0, "the model was asked");
  assert.ok(prompts.some((r) => JSON.stringify(r.json ?? r.body ?? "").includes("Next week in the garden")), "the prompt carries the dropped message");
  assert.ok(!prompts.some((r) => JSON.stringify(r.json ?? r.body ?? "").includes("Never analysed")), "the second file is ignored");
  await s.screenshot("dropzone-result");

  // Explain: the shared dialog opens with the match and the refinements.
  await click(s, button("Explain", dropzone));
  await find(`${dialog}//*[normalize-space()="Explain match"]`);
  await find(`${dialog}//*[normalize-space()='Matched by "Newsletter".']`);
  await find(`${dialog}//button[normalize-space()="Select another rule that should have matched"]`);
  await s.screenshot("dropzone-explain");
  await click(s, `${dialog}//button[@role="tab"][normalize-space()="Trace"]`);
  await find(`${dialog}//*[normalize-space()="Evaluation path"]`);
  await s.screenshot("dropzone-explain-trace");
  await s.exec(`document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }))`);
  await s.waitFor(async () => !(await s.exec(`return !!document.querySelector("[role=dialog]")`)));

  // Apply Rule files the message on the server.
  await click(s, button("Apply Rule", dropzone));
  await find(`${dropzone}//*[normalize-space()="Rule applied."]`, 20000);
  await s.waitFor(() => foldersHolding(maildir, id).join() === "Archive", 10000);
});

test("a dropped Latin-1 file reaches the model in its own letters", async () => {
  const file = join(profile.home, "latin1.eml");
  const raw =
    "From: Salle Pleyel <billets@pleyel.example>\r\nTo: " + EMAIL + "\r\nSubject: Votre billet\r\n" +
    "Message-ID: <billet-1@pleyel.example>\r\nMIME-Version: 1.0\r\n" +
    "Content-Type: text/plain; charset=ISO-8859-1\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
    "Merci de confirmer votre pr\xe9sence au concert. Montant : 249,00 \x80.\r\n";
  writeFileSync(file, Buffer.from(raw, "latin1"));
  await click(s, sidebar("Dropzone"));
  const asked = model.requests.length;
  await s.invoke("__test_drag", { kind: "drop", paths: [file] });
  await find(`${dropzone}//dd[normalize-space()="Votre billet"]`, 20000);
  const prompts = model.requests.slice(asked).filter((r) => r.method === "POST" && r.path === "/v1/messages");
  const asText = prompts.map((r) => JSON.stringify(r.json ?? r.body ?? "")).join("\n");
  assert.ok(asText.includes("Merci de confirmer votre présence au concert. Montant : 249,00 €."), asText);
  assert.ok(!asText.includes("\ufffd"), asText);
  await s.screenshot("dropzone-latin1");
});

test("a dropped file without headers shows the header error", async () => {
  const file = join(profile.home, "notes.eml");
  writeFileSync(file, "just a note\nwith no headers at all\n");
  await click(s, sidebar("Dropzone"));
  await s.invoke("__test_drag", { kind: "drop", paths: [file] });
  await find(`${dropzone}//*[@role="alert"][normalize-space()="Could not read email headers. Make sure you're dropping a valid .eml file."]`);
  await s.invoke("__test_drag", { kind: "drop", paths: [join(profile.home, "missing.eml")] });
  await find(`${dropzone}//*[@role="alert"][normalize-space()="No such file or directory"]`);
  await s.screenshot("dropzone-error");
});
