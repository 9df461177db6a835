import { describe, expect, it } from "vitest";
import { mailClientLink } from "./mailLinks";

describe("mail-client links", () => {
  it("builds the link of the account's own provider, with the ids encoded", () => {
    const gmail = mailClientLink("gmail", "me+work@example.com", "<a/b?c#d@mail>");
    expect(gmail?.label).toBe("Open in Gmail");
    const url = new URL(gmail!.href);
    expect(url.pathname).toBe("/mail/u/");
    expect(url.searchParams.get("authuser")).toBe("me+work@example.com");
    expect(decodeURIComponent(url.hash.slice("#all/".length))).toBe("<a/b?c#d@mail>");
    expect(url.hash.startsWith("#all/%3Ca%2Fb%3Fc%23d%40mail%3E")).toBe(true);

    const outlook = mailClientLink("outlook", "me@example.com", "<x/y@mail>");
    expect(outlook).toEqual({
      href: "https://outlook.live.com/mail/deeplink/read/%3Cx%2Fy%40mail%3E",
      label: "Open in Outlook",
    });
  });

  it.each(["id@mail", "<id@mail>", "<<<id@mail>>"])("iCloud %s opens the iCloud Mail web client", (id) => {
    expect(mailClientLink("icloud", "me@icloud.example", id)).toEqual({
      href: "https://www.icloud.com/mail/",
      label: "Open in iCloud Mail",
    });
  });

  it.each([
    ["gmail", "", "<id@mail>"],
    ["gmail", undefined, "<id@mail>"],
    ["icloud", "me@icloud.example", "  "],
    ["outlook", "me@example.com", null],
    ["imap", "me@example.com", "<id@mail>"],
    [undefined, "me@example.com", "<id@mail>"],
  ])("no link for %s / %s / %s", (provider, address, id) => {
    expect(mailClientLink(provider, address, id)).toBeNull();
  });
});
