// The tray's "Send Feedback" in the real window: the item is clicked over
// D-Bus while the onboarding wizard of a first start shows; the window
// answers with the Help screen and the feedback form, and closing the form
// brings the wizard back. This build names no feedback service, and the form
// says so as it opens.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Session, makeProfile, pageErrors } from "./harness.mjs";
import { startWatcher } from "./tray_watcher.mjs";

let s;
let watcher;

before(async () => {
  watcher = startWatcher();
  await watcher.next((m) => m.ready);
  s = await Session.start(makeProfile());
  await watcher.next((m) => m.registered);
});

after(async () => {
  await s?.stop();
  watcher?.stop();
});

const wizardShown = () => s.exec(`const w = document.querySelector(".wizard"); return !!w && w.closest("[hidden]") === null`);
// Titles of the open dialogs, the wizard's included.
const dialogs = () =>
  s.exec(`return [...document.querySelectorAll('[role="dialog"]')].filter((d) => d.closest("[hidden]") === null).map(
    (d) => document.getElementById(d.getAttribute("aria-labelledby"))?.textContent ?? "")`);
const helpShown = () =>
  s.exec(`const h = document.querySelector(".help-screen"); return !!h && h.closest("[hidden]") === null`);

test("the tray's Send Feedback opens Help with the form over the wizard, and closing the form brings the wizard back", async () => {
  await s.waitFor(wizardShown, 20000);
  // The usage question of a first start comes first; the wizard stays after it.
  await s.waitFor(() => s.exec(`return !!document.getElementById("analytics-question-title")`));
  await s.exec(`[...document.querySelectorAll(".wizard button")].find((b) => b.textContent.trim() === "No thanks").click()`);
  await s.waitFor(async () => !(await s.exec(`return !!document.getElementById("analytics-question-title")`)));
  // A mark on the wizard's node shows that the same wizard, with its progress, comes back.
  await s.exec(`document.querySelector(".wizard").dataset.e2eMark = "before-feedback"`);
  assert.equal(await helpShown(), false);

  assert.ok((await watcher.ask("click Send Feedback", "clicked")).clicked);
  await s.waitFor(async () => (await dialogs()).includes("Send Feedback"), 15000);
  assert.equal(await wizardShown(), false);
  assert.equal(await helpShown(), true);
  assert.match(await s.exec(`return document.querySelector('[aria-current="page"]')?.textContent ?? ""`), /Help$/);
  // The form opens with the message box focused and its hint names the platform.
  assert.equal(await s.exec(`return document.activeElement?.tagName`), "TEXTAREA");
  assert.match(await s.exec(`return document.querySelector(".modal-frame").textContent`), /platform \(linux\)/);
  // This build names no feedback service: the form says so before anything is written.
  await s.waitFor(() =>
    s.exec(`return document.querySelector(".modal-frame [role='status']")?.textContent ===
      "This copy of Tandrel was built without a feedback service, so feedback can't be sent from it."`));
  assert.equal(
    await s.exec(`return [...document.querySelectorAll(".modal-frame button")].find((b) => b.textContent.trim() === "Send Feedback").disabled`),
    true,
  );
  // The request was handed over once.
  assert.equal(await s.invoke("take_pending_feedback_request"), false);
  await s.screenshot("help-feedback-form");

  await s.exec(`[...document.querySelectorAll(".modal-frame button")].find((b) => b.textContent.trim() === "Cancel").click()`);
  await s.waitFor(wizardShown);
  assert.equal((await dialogs()).includes("Send Feedback"), false);
  assert.equal(await s.exec(`return document.querySelector(".wizard").dataset.e2eMark ?? null`), "before-feedback");
  assert.deepEqual(await pageErrors(s), []);
});
