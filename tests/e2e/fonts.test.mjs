// The interface's symbols are colour emoji: the sidebar's padlock beside
// "Fully Private" (a local model) and the Dropzone's large mail icon. Each is
// drawn with the font its element uses and must come out in colour, not as
// the grey box of a missing glyph.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Session, click, makeProfile, pageErrors } from "./harness.mjs";

let s;

before(async () => {
  s = await Session.start(makeProfile());
  await s.reload({
    before: `localStorage.setItem("tandrel:onboardingComplete", "true");
             localStorage.setItem("tandrel:modelConfig", JSON.stringify({ provider: "ollama", model: "llama3.2" }));`,
    until: "!!document.querySelector('.private-badge')",
  });
});

after(async () => {
  await s?.stop();
});

// Coloured pixels of `text` drawn in the font of the element `selector`.
const colouredPixels = (selector, text) =>
  s.exec(
    `const el = document.querySelector(arguments[0]);
     const family = getComputedStyle(el).fontFamily;
     const c = document.createElement("canvas");
     c.width = c.height = 64;
     const g = c.getContext("2d", { willReadFrequently: true });
     g.font = "48px " + family;
     g.textBaseline = "top";
     g.fillStyle = "#000";
     g.fillText(arguments[1], 4, 4);
     const d = g.getImageData(0, 0, 64, 64).data;
     let n = 0;
     for (let i = 0; i < d.length; i += 4) {
       if (d[i + 3] > 64 && Math.max(d[i], d[i + 1], d[i + 2]) - Math.min(d[i], d[i + 1], d[i + 2]) > 60) n++;
     }
     return n;`,
    [selector, text],
  );

test("the padlock and the Dropzone's icons are drawn in colour", async () => {
  assert.match(await s.exec(`return document.querySelector(".private-badge").textContent`), /^🔒 Fully Private$/);
  await click(s, `//button[contains(@class,"tab-button")][.//span[normalize-space()="Dropzone"]]`);
  await s.waitFor(() => s.exec(`return !!document.querySelector(".dropzone-area__icon")`));
  for (const [selector, text] of [
    [".private-badge span", "🔒"],
    [".dropzone-area__icon", "📧"],
    [".dropzone-area__icon", "📬"],
  ]) {
    const n = await colouredPixels(selector, text);
    assert.ok(n > 100, `${text} in ${selector}: ${n} coloured pixels`);
  }
  await s.screenshot("emoji-fully-private-dropzone");
  assert.deepEqual(await pageErrors(s), []);
});
