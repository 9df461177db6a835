// Mail placed straight into a private Dovecot's Maildir, as a local delivery
// agent does (written in tmp, renamed into new), and where a message is now.
import { execFileSync } from "node:child_process";
import { chownSync, existsSync, mkdirSync, readdirSync, readFileSync, renameSync, utimesSync, writeFileSync } from "node:fs";
import { join } from "node:path";

const nobody = Number(execFileSync("id", ["-u", "nobody"]).toString().trim());
const nogroup = Number(execFileSync("getent", ["group", "nogroup"]).toString().split(":")[2]);

// Creates the user's Maildir, owned by the mail processes' user.
export function makeMaildir(dovecotDir, user) {
  const home = join(dovecotDir, "mail", user);
  const box = join(home, "Maildir");
  for (const sub of ["", "/cur", "/new", "/tmp"]) mkdirSync(box + sub, { recursive: true });
  for (const p of [home, box, ...["cur", "new", "tmp"].map((d) => join(box, d))]) chownSync(p, nobody, nogroup);
  return box;
}

let delivered = 0;
// A file's time is the message's received date: `receivedAt` backdates it.
export function deliverMail(box, raw, receivedAt = null) {
  delivered++;
  const name = `${Date.now()}.M${delivered}P${process.pid}.tandrel`;
  const tmp = join(box, "tmp", name);
  writeFileSync(tmp, raw);
  chownSync(tmp, nobody, nogroup);
  if (receivedAt) utimesSync(tmp, receivedAt, receivedAt);
  renameSync(tmp, join(box, "new", name));
}

// The folders (INBOX is "") whose messages contain the text.
export function foldersHolding(box, text) {
  const out = [];
  const boxes = [["", box], ...readdirSync(box).filter((d) => d.startsWith(".")).map((d) => [d.slice(1), join(box, d)])];
  for (const [name, path] of boxes)
    for (const sub of ["cur", "new"]) {
      const p = join(path, sub);
      if (!existsSync(p)) continue;
      for (const f of readdirSync(p)) if (readFileSync(join(p, f), "utf8").includes(text)) out.push(name);
    }
  return out;
}

// File names now in one folder's cur and new ("" is INBOX).
export function folderFiles(box, folder) {
  const path = folder ? join(box, `.${folder}`) : box;
  const out = [];
  for (const sub of ["cur", "new"]) {
    const p = join(path, sub);
    if (existsSync(p)) for (const f of readdirSync(p)) out.push(join(p, f));
  }
  return out;
}
