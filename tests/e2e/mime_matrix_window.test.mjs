// The page's reading of the core's MIME corpus inside the real window, with
// WebKit's own decoders rather than Node's: the page's parser (the same
// sources, bundled) runs over every generated and malformed message in one
// call and is held against the reference readers as the interface's Node
// test holds it, and the shared table of mail readings; texts in a charset
// with a state read the same the second time.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { EXE, Session, makeProfile } from "./harness.mjs";
import { mimeMatrixCases } from "../mime_matrix/cases.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
const ui = join(root, "ui");
// The program beside the executable in its build, unless named.
const program = process.env.TANDREL_MIME_MATRIX ?? join(dirname(EXE ?? "."), "tests", "mime_matrix", "mime_matrix");

let s;

async function probeSource() {
  const vite = await import(pathToFileURL(join(ui, "node_modules", "vite", "dist", "node", "index.js")).href);
  const out = await vite.build({
    root: ui,
    configFile: false,
    logLevel: "silent",
    build: {
      write: false,
      minify: false,
      lib: { entry: join(ui, "src", "triage", "parsing", "matrixWindow.ts"), formats: ["iife"], name: "__tandrelReadingProbe", fileName: () => "probe.js" },
    },
  });
  return (Array.isArray(out) ? out[0] : out).output[0].code;
}

const base64 = (bytes) => Buffer.from(bytes).toString("base64");

before(async () => {
  assert.ok(existsSync(program), `the core's mime_matrix program is missing: ${program}`);
  s = await Session.start(makeProfile());
  const code = await probeSource();
  await s.exec(`${code}\nwindow.__tandrelReadingProbe = __tandrelReadingProbe; return true;`);
});

after(() => s?.stop());

test("the window reads generated and malformed mail as the references do", async () => {
  const generated = mimeMatrixCases(program);
  const layered = generated.some((c) => c.layer !== undefined);
  const cases = [...generated.filter((c) => c.clean), ...(layered ? mimeMatrixCases(program, "malformed") : [])];
  const payload = JSON.stringify(cases.map((c) => ({ ...c, bytes: base64(c.bytes) })));
  const started = Date.now();
  const { compared, problems } = await s.exec("return window.__tandrelReadingProbe.readCorpus(JSON.parse(arguments[0]))", [payload]);
  const note = layered ? "" : " (this program writes no malformed layer)";
  console.log(`compared ${compared} readings of ${cases.length} messages in the window in ${Date.now() - started} ms${note}`);
  assert.ok(compared >= 3 * cases.length && cases.length > 0);
  assert.deepEqual(problems.slice(0, 20), [], `${problems.length} readings differ`);
});

test("the window reads the shared table of mail readings as it says", async () => {
  const { readings } = JSON.parse(readFileSync(join(root, "tests", "fixtures", "mail_readings.json"), "utf8"));
  const { compared, problems } = await s.exec("return window.__tandrelReadingProbe.readTable(arguments[0])", [readings]);
  assert.ok(compared > 0 && compared === readings.length);
  assert.deepEqual(problems, []);
});

// "田中一郎" and "会議" in ISO-2022-JP: a decoder that keeps its state from
// one text to the next reads the second as garbage after a leading U+FFFD.
const JIS_NAME = "=?ISO-2022-JP?B?GyRCRURDZhsoQg==?= =?ISO-2022-JP?B?GyRCMGxPOhsoQg==?= <tanaka@example.jp>";
const JIS_SUBJECT = "=?ISO-2022-JP?B?GyRCMnE1RBsoQg==?=";
const JIS_BODY = "\x1b$BEDCf$G$9!#\x1b(B";

test("a text in a charset with a state reads the same every time", async () => {
  const read = await s.exec("return window.__tandrelReadingProbe.readTwice(arguments[0], arguments[1])", [
    [JIS_NAME, JIS_SUBJECT],
    [
      [JIS_BODY, "Content-Type: text/plain; charset=iso-2022-jp"],
      ["\x1b$)C\x0e>H3gGO<<?d\x0f", "Content-Type: text/plain; charset=iso-2022-kr"],
    ],
  ]);
  assert.deepEqual(read.headers, [
    ["田中一郎 <tanaka@example.jp>", "田中一郎 <tanaka@example.jp>"],
    ["会議", "会議"],
  ]);
  assert.deepEqual(read.bodies, [
    ["田中です。 -", "田中です。 --"],
    ["안녕하세요 -", "안녕하세요 --"],
  ]);
});
