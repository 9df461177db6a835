// The Analytics chart in the user's own days, in the real window: with the
// program started in a zone west of UTC, one half an hour off the hour and
// one whose clocks change, "Last 30 days" has 30 columns and an action at
// 23:30 local time stands in its own day's column, the second to last.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { Session, makeProfile, pageErrors, startKeyring } from "./harness.mjs";

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

for (const zone of ["America/Los_Angeles", "Asia/Kolkata", "Australia/Adelaide"]) {
  test(`days are cut at local midnight in ${zone}`, async () => {
    const keyring = startKeyring("tandrel-e2e-zones-keyring-");
    const profile = makeProfile();
    mkdirSync(profile.dataDir, { recursive: true, mode: 0o700 });
    Object.assign(profile.env, { DBUS_SESSION_BUS_ADDRESS: keyring.env.DBUS_SESSION_BUS_ADDRESS, TZ: zone });
    const s = await Session.start(profile);
    try {
      await s.exec("window.__beforeReload = true; localStorage.setItem('tandrel:onboardingComplete', 'true'); location.reload();");
      await s.waitFor(() => s.exec("return !window.__beforeReload && document.readyState === 'complete' && !!window.__TANDREL_IPC__"), 20000);
      // WebKit may name a zone by an older alias (Asia/Calcutta).
      const aliases = { "Asia/Kolkata": ["Asia/Kolkata", "Asia/Calcutta"] };
      assert.ok((aliases[zone] ?? [zone]).includes(await s.exec("return Intl.DateTimeFormat().resolvedOptions().timeZone")));
      // Yesterday 23:30 and today 00:30, local time.
      const [late, early] = await s.exec(`const n = new Date();
        return [new Date(n.getFullYear(), n.getMonth(), n.getDate() - 1, 23, 30).getTime(),
                new Date(n.getFullYear(), n.getMonth(), n.getDate(), 0, 30).getTime()];`);
      for (const [id, ts] of [["late", late], ["early", early]])
        await s.invoke("record_analytics_event", { id: `${id}:archived`, ts, accountId: "acc", action: "archived" });
      const tab = await s.waitFor(async () => {
        const r = await s.raw("POST", `/session/${s.id}/element`, { using: "xpath", value: "//button[contains(@class,'tab-button')][normalize-space()='Analytics']" });
        return r[ELEMENT];
      }, 15000);
      await s.raw("POST", `/session/${s.id}/element/${tab}/click`, {});
      await s.waitFor(() => s.exec("return document.querySelectorAll('[data-testid=chart-column]').length > 0"), 15000);
      const heights = await s.exec(`return [...document.querySelectorAll('[data-testid=chart-column]')]
        .map((g) => g.querySelectorAll('rect[data-action]').length)`);
      assert.equal(heights.length, 30);
      assert.deepEqual(heights.slice(-2), [1, 1]);
      assert.equal(heights.reduce((a, b) => a + b, 0), 2);
      assert.deepEqual(await pageErrors(s), []);
    } finally {
      await s.stop();
      keyring.stop();
    }
  });
}
