import { afterEach, describe, expect, it } from "vitest";
import { importDroppedMessage } from "./messageImport";
import { installFakeChannel, rejectWith } from "../testing/fakeChannel";
import { setTransportForTests } from "../shared/channel";

afterEach(() => setTransportForTests(null));

describe("importDroppedMessage", () => {
  it("reads the first dropped path and answers its text", async () => {
    const fake = installFakeChannel({ read_file: "Subject: hi\r\n\r\nbody" });
    expect(await importDroppedMessage(["/home/u/a.eml", "/home/u/b.eml"])).toEqual({ ok: true, text: "Subject: hi\r\n\r\nbody" });
    expect(fake.calls).toEqual([{ name: "read_file", args: { path: "/home/u/a.eml" } }]);
  });

  it("asks for the Apple Mail selection when the drop has no path, and tells an empty selection apart", async () => {
    const fake = installFakeChannel({ get_apple_mail_eml: rejectWith("NO_SELECTION") });
    expect(await importDroppedMessage([])).toEqual({ ok: false, noSelection: true, error: "NO_SELECTION" });
    expect(fake.calls.map((c) => c.name)).toEqual(["get_apple_mail_eml"]);
  });

  it("passes the core's error text on unchanged", async () => {
    const missing = "osascript not found at /usr/bin/osascript (Apple Mail import requires macOS)";
    installFakeChannel({ get_apple_mail_eml: rejectWith(missing), read_file: rejectWith("Only .eml files can be opened here.") });
    expect(await importDroppedMessage([])).toEqual({ ok: false, noSelection: false, error: missing });
    expect(await importDroppedMessage(["/x/notes.txt"])).toEqual({
      ok: false,
      noSelection: false,
      error: "Only .eml files can be opened here.",
    });
  });
});
