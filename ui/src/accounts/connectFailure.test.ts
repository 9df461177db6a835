import { beforeEach, describe, expect, it } from "vitest";
import { clearDiagnosticsForTests, getDiagnosticEntries } from "../diagnostics/store";
import { icloudConnectFailure, REFUSED_SIGN_IN } from "./connectFailure";

beforeEach(() => clearDiagnosticsForTests());

describe("a failed iCloud connection", () => {
  it.each([
    ["Login failed: NO [AUTHENTICATIONFAILED] Authentication failed.", REFUSED_SIGN_IN],
    ["Login failed: NO [AUTHORIZATIONFAILED] Not allowed", REFUSED_SIGN_IN],
    ["Login failed: NO Invalid credentials", REFUSED_SIGN_IN],
    ["Login failed: NO", REFUSED_SIGN_IN],
    // Not a verdict on the password: the server's words stay.
    ["Login failed: NO [UNAVAILABLE] Try again later", "Login failed: NO [UNAVAILABLE] Try again later"],
    ["Login failed: connection closed while reading", "Login failed: connection closed while reading"],
    ["TCP connect failed: Connection refused", "TCP connect failed: Connection refused"],
    [
      "jane@icloud.com is already connected as Gmail. Remove that account first if you want to reconnect it as iCloud.",
      "jane@icloud.com is already connected as Gmail. Remove that account first if you want to reconnect it as iCloud.",
    ],
  ])("%j is shown as %j, and the server's text is kept in Diagnostics", (raw, shown) => {
    expect(icloudConnectFailure(raw, " jane@icloud.com ")).toBe(shown);
    expect(getDiagnosticEntries().map((e) => [e.kind, e.status, e.title, e.detail, e.accountEmail])).toEqual([
      ["connectivity", "error", "Connection failed (icloud)", raw, "jane@icloud.com"],
    ]);
  });
});
