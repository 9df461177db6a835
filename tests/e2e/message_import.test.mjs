// Message files reach the page through the real channel: a dropped .eml is
// read by its real name, anything else is refused with the user's text, and
// the Apple Mail import answers that it needs macOS.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Session, makeProfile } from "./harness.mjs";

let profile;
let s;

before(async () => {
  profile = makeProfile();
  s = await Session.start(profile);
});

after(async () => {
  await s?.stop();
});

test("read_file answers the text of a .eml file and the user's error otherwise", async () => {
  const dir = join(profile.home, "drops");
  mkdirSync(dir);
  // A body in its declared charset is read in it and then says utf-8; a header line that is not UTF-8 as a whole is
  // read in the message's charset (windows-1252 where it names none), its UTF-8-looking bytes too.
  const note = "Subject: caf\xc3\xa9 \xff\r\nContent-Type: text/plain; charset=iso-8859-1\r\n\r\npr\xe9sence\r\n";
  writeFileSync(join(dir, "note.EML"), Buffer.from(note, "latin1"));
  writeFileSync(join(dir, "secret.txt"), "password");
  symlinkSync(join(dir, "secret.txt"), join(dir, "innocent.eml"));
  mkdirSync(join(dir, "folder.eml"));

  assert.equal(
    await s.invoke("read_file", { path: join(dir, "note.EML") }),
    "Subject: cafÃ© ÿ\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nprésence\r\n",
  );
  const refusals = [
    [{ path: join(dir, "secret.txt") }, "Only .eml files can be opened here."],
    [{ path: join(dir, "innocent.eml") }, "Only .eml files can be opened here."],
    [{ path: join(dir, "folder.eml") }, "Not a regular file."],
    [{ path: join(dir, "missing.eml") }, "No such file or directory"],
    [{}, "command read_file missing required key path"],
  ];
  for (const [args, error] of refusals) assert.deepEqual(await s.invokeRaw("read_file", args), { ok: false, error }, JSON.stringify(args));
});

test("the Apple Mail import answers that it needs macOS", async () => {
  assert.deepEqual(await s.invokeRaw("get_apple_mail_eml"), {
    ok: false,
    error: "osascript not found at /usr/bin/osascript (Apple Mail import requires macOS)",
  });
});
