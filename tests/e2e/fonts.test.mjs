// The interface's symbols are colour emoji: the sidebar's padlock beside
// "Fully Private" (a local model) and the Dropzone's large mail icon. Each is
// drawn with the font its element uses and must come out in colour, not as
// the grey box of a missing glyph. Mail in Japanese is drawn in real glyphs
// too, as the window's own screenshot shows them.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { inflateSync } from "node:zlib";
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

// The pixels of an 8-bit, non-interlaced RGB or RGBA PNG, as WebDriver's
// screenshots are.
function decodePng(png) {
  let width = 0;
  let height = 0;
  let bpp = 0;
  const idat = [];
  for (let pos = 8; pos < png.length; ) {
    const len = png.readUInt32BE(pos);
    const type = png.toString("ascii", pos + 4, pos + 8);
    const data = png.subarray(pos + 8, pos + 8 + len);
    if (type === "IHDR") {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      assert.equal(data[8], 8, "bit depth");
      assert.equal(data[12], 0, "interlace");
      bpp = { 2: 3, 6: 4 }[data[9]];
      assert.ok(bpp, `colour type ${data[9]}`);
    } else if (type === "IDAT") idat.push(data);
    else if (type === "IEND") break;
    pos += 12 + len;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * bpp;
  const px = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = y * (stride + 1) + 1;
    for (let x = 0; x < stride; x++) {
      const a = x >= bpp ? px[y * stride + x - bpp] : 0;
      const b = y > 0 ? px[(y - 1) * stride + x] : 0;
      const c = x >= bpp && y > 0 ? px[(y - 1) * stride + x - bpp] : 0;
      const p = a + b - c;
      const paeth = Math.abs(p - a) <= Math.abs(p - b) && Math.abs(p - a) <= Math.abs(p - c) ? a : Math.abs(p - b) <= Math.abs(p - c) ? b : c;
      const add = [0, a, b, (a + b) >> 1, paeth][filter];
      px[y * stride + x] = (raw[line + x] + add) & 255;
    }
  }
  return { width, height, bpp, px };
}

// The dark pixels of one area of a picture as rows of "#" and ".".
function ink({ width, bpp, px }, { left, top, right, bottom }) {
  const rows = [];
  for (let y = top; y < bottom; y++) {
    let row = "";
    for (let x = left; x < right; x++) {
      const i = (y * width + x) * bpp;
      row += px[i] + px[i + 1] + px[i + 2] < 3 * 128 ? "#" : ".";
    }
    rows.push(row);
  }
  return rows;
}

// A missing glyph is drawn as a box: its ink runs along the whole of each
// side of the area it covers.
function isBox(rows) {
  const ys = rows.flatMap((r, y) => (r.includes("#") ? [y] : []));
  if (ys.length === 0) return false;
  const top = ys[0];
  const bottom = ys[ys.length - 1];
  const xs = rows.flatMap((r) => [...r].flatMap((ch, x) => (ch === "#" ? [x] : [])));
  const left = Math.min(...xs);
  const right = Math.max(...xs);
  const full = (cells) => cells.filter((ch) => ch === "#").length >= 0.8 * cells.length;
  const column = (x) => rows.slice(top, bottom + 1).map((r) => r[x]);
  return full([...rows[top].slice(left, right + 1)]) && full([...rows[bottom].slice(left, right + 1)]) && full(column(left)) && full(column(right));
}

test("a Japanese subject is drawn in the glyphs of its characters, not in boxes", async () => {
  // Characters without a frame of their own, and one no font has, each in a
  // cell of the page's own font.
  const chars = ["本", "語", "か", "な", "ル", "メ", "\u0378"];
  const cells = await s.exec(
    `const family = getComputedStyle(document.body).fontFamily;
     const box = document.createElement("div");
     box.id = "jp-sample";
     box.style.cssText = "position:fixed;left:0;top:0;z-index:1000;display:flex;flex-wrap:wrap;gap:8px;padding:8px;background:#fff";
     const subject = document.createElement("div");
     subject.textContent = "件名：本日のお知らせ";
     subject.style.cssText = "flex-basis:100%;font:28px " + family + ";color:#000";
     box.append(subject);
     const cells = arguments[0].map((ch) => {
       const cell = document.createElement("span");
       cell.textContent = ch;
       cell.style.cssText = "display:inline-block;width:64px;height:64px;font:48px/64px " + family + ";text-align:center;color:#000;background:#fff";
       box.append(cell);
       return cell;
     });
     document.body.append(box);
     return cells.map((c) => { const r = c.getBoundingClientRect(); return { left: Math.round(r.left), top: Math.round(r.top), right: Math.round(r.right), bottom: Math.round(r.bottom) }; });`,
    [chars],
  );
  const shot = decodePng(readFileSync(await s.screenshot("japanese-subject")));
  const pictures = cells.map((cell) => ink(shot, cell));
  const missing = pictures.pop();
  const japanese = pictures;
  assert.ok(isBox(missing), "a character no font has is drawn as a box:\n" + missing.join("\n"));
  japanese.forEach((rows, i) => {
    const text = rows.join("\n");
    assert.ok(!isBox(rows), `${chars[i]} is drawn as a box:\n${text}`);
    assert.ok(text.split("#").length - 1 > 60, `${chars[i]} has almost no ink:\n${text}`);
  });
  assert.equal(new Set(japanese.map((r) => r.join("\n"))).size, japanese.length, "every character has a glyph of its own");
  await s.exec(`document.getElementById("jp-sample").remove()`);
  assert.deepEqual(await pageErrors(s), []);
});
