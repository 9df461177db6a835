import { afterEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import type { ListEntry } from "../../triage/rules/rules";
import { findAddressEntry, findDomainEntry } from "../../triage/signals/lists";
import { ManualSenderLists } from "./ManualSenderLists";
import { isValidSenderEntry, normalizeSenderEntry, relationChipText, senderListRelations } from "./senderLists";

afterEach(() => cleanup());

const entry = (id: string, domain: string): ListEntry => ({ id, domain });

describe("sender entry normalisation and validation", () => {
  it.each([
    ["  @Example.COM ", "example.com", true],
    [".example.com", "example.com", true],
    ["https://example.com/", "example.com/", false],
    ["http://mail.example.org", "mail.example.org", true],
    ["Boss+x@Example.co.uk", "boss+x@example.co.uk", true],
    ["localhost", "localhost", false],
    ["-bad.example", "-bad.example", false],
    ["bad-.example", "bad-.example", false],
    ["a b@example.com", "a b@example.com", false],
    ["name@", "name@", false],
    ["", "", false],
  ])("%j -> %j valid=%s", (typed, normalised, valid) => {
    expect(normalizeSenderEntry(typed)).toBe(normalised);
    expect(isValidSenderEntry(normalizeSenderEntry(typed))).toBe(valid);
  });
});

describe("relations between the lists", () => {
  const texts = (allow: ListEntry[], block: ListEntry[]) => {
    const r = senderListRelations(allow, block);
    const of = (m: typeof r.allowed, list: ListEntry[]) =>
      Object.fromEntries(list.map((e) => [e.domain, (m.get(e.id) ?? []).map(relationChipText)]));
    return { allowed: of(r.allowed, allow), blocked: of(r.blocked, block) };
  };

  it.each([
    {
      name: "same domain on both",
      allow: [entry("a", "example.com")],
      block: [entry("b", "@Example.com")],
      allowed: { "example.com": ["⚠ Conflict. allow wins"] },
      blocked: { "@Example.com": ["⚠ Conflict. allow wins"] },
    },
    {
      // The decision checks allowed addresses first, so this mail is delivered.
      name: "same address on both",
      allow: [entry("a", "x@example.com")],
      block: [entry("b", "x@example.com")],
      allowed: { "x@example.com": ["⚠ Conflict. allow wins"] },
      blocked: { "x@example.com": ["⚠ Conflict. allow wins"] },
    },
    {
      name: "allowed domain, blocked address",
      allow: [entry("a", "example.com")],
      block: [entry("b", "x@example.com")],
      allowed: { "example.com": ["x@example.com is blocked"] },
      blocked: { "x@example.com": ["↑ Overrides allow of example.com"] },
    },
    {
      name: "allowed address, blocked domain",
      allow: [entry("a", "x@example.com")],
      block: [entry("b", "example.com")],
      allowed: { "x@example.com": ["↑ Overrides block of example.com"] },
      blocked: { "example.com": ["x@example.com is allowed"] },
    },
    {
      name: "two addresses of one domain, and an unrelated domain",
      allow: [entry("a", "x@example.com"), entry("c", "other.org")],
      block: [entry("b", "y@example.com")],
      allowed: { "x@example.com": [], "other.org": [] },
      blocked: { "y@example.com": [] },
    },
  ])("$name", ({ allow, block, allowed, blocked }) => {
    expect(texts(allow, block)).toEqual({ allowed, blocked });
  });

  it("labels agree with the order the decision checks the lists", () => {
    const cases: [ListEntry[], ListEntry[], string][] = [
      [[entry("a", "x@example.com")], [entry("b", "x@example.com")], "allow wins"],
      [[entry("a", "example.com")], [entry("b", "x@example.com")], "block wins"],
      [[entry("a", "x@example.com")], [entry("b", "example.com")], "allow wins"],
      [[entry("a", "example.com")], [entry("b", "example.com")], "allow wins"],
    ];
    for (const [allow, block, label] of cases) {
      const from = "Sender <x@example.com>";
      const delivered =
        !!findAddressEntry(from, allow, "allow") ||
        (!findAddressEntry(from, block) && !!findDomainEntry(from, allow, "allow"));
      expect(delivered ? "allow wins" : "block wins").toBe(label);
      expect(senderListRelations(allow, block).allowed.get("a")?.[0].outcome).toBe(label);
    }
  });
});

function Harness({ allow = [], block = [] }: { allow?: ListEntry[]; block?: ListEntry[] }) {
  const [allowlist, setAllowlist] = useState(allow);
  const [blocked, setBlocked] = useState(block);
  return (
    <>
      <ManualSenderLists allowlist={allowlist} onSaveAllowlist={setAllowlist} blockedSenders={blocked} onSaveBlockedSenders={setBlocked} />
      <pre data-testid="state">{JSON.stringify({ allowlist, blocked })}</pre>
    </>
  );
}

const state = () => JSON.parse(screen.getByTestId("state").textContent!) as { allowlist: ListEntry[]; blocked: ListEntry[] };

describe("manual sender lists tab", () => {
  it("adds normalised entries, refuses invalid ones, and never de-duplicates", () => {
    render(<Harness />);
    const card = within(screen.getByRole("region", { name: "Allowed Senders" }));
    const field = card.getByRole("textbox", { name: "Allow sender" });
    const button = card.getByRole("button", { name: "Allow" });
    expect(button).toHaveProperty("disabled", true);

    fireEvent.change(field, { target: { value: "https://example.com/" } });
    expect(button).toHaveProperty("disabled", true);
    expect(card.getByText(/Enter a valid email address or domain \(e\.g\./)).toBeTruthy();
    fireEvent.keyDown(field, { key: "Enter" });
    expect(state().allowlist).toEqual([]);

    for (let i = 0; i < 2; i++) {
      fireEvent.change(field, { target: { value: "@Example.COM " } });
      fireEvent.keyDown(field, { key: "Enter" });
    }
    const list = state().allowlist;
    expect(list.map((e) => e.domain)).toEqual(["example.com", "example.com"]);
    expect(list[0].id).toMatch(/^domain_\d+_[0-9a-z]+$/);
    expect(list[0].id).not.toBe(list[1].id);
    expect((field as HTMLInputElement).value).toBe("");
  });

  it("searches both lists and counts what is shown", () => {
    const allow = ["news.example.com", "shop.example.org", "a@mail.test", "b@other.test", "x.example.net"].map((d, i) => entry(`e${i}`, d));
    render(<Harness allow={allow} />);
    expect(screen.getByText("5 of 5 shown")).toBeTruthy();
    const search = screen.getByPlaceholderText("Search senders...");
    fireEvent.change(search, { target: { value: " .TEST " } });
    expect(screen.getByText("2 of 5 shown")).toBeTruthy();
    const allowed = within(screen.getByRole("region", { name: "Allowed Senders" }));
    expect(allowed.getAllByRole("listitem")).toHaveLength(2);
    expect(within(screen.getByRole("region", { name: "Blocked Senders" })).getByText("No matching blocked senders.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Clear all filters" }));
    expect(screen.getByText("5 of 5 shown")).toBeTruthy();
    fireEvent.change(search, { target: { value: "zzz" } });
    fireEvent.keyDown(search, { key: "Escape" });
    expect((search as HTMLInputElement).value).toBe("");
  });

  it("edits inline: Enter commits a valid value, refuses an invalid one, blur discards it", () => {
    render(<Harness block={[entry("b1", "example.com")]} />);
    const card = within(screen.getByRole("region", { name: "Blocked Senders" }));
    fireEvent.click(card.getByText("example.com"));
    let editor = card.getByRole("textbox", { name: "Edit sender" });
    fireEvent.change(editor, { target: { value: "nodot" } });
    fireEvent.keyDown(editor, { key: "Enter" });
    expect(card.getByText("Enter a valid email address or domain")).toBeTruthy();
    expect(editor.getAttribute("aria-invalid")).toBe("true");
    fireEvent.change(editor, { target: { value: "nodot2" } });
    expect(editor.getAttribute("aria-invalid")).toBe("false");
    fireEvent.blur(editor);
    expect(state().blocked[0].domain).toBe("example.com");
    expect(card.queryByText("Enter a valid email address or domain")).toBeNull();

    fireEvent.click(card.getByText("example.com"));
    editor = card.getByRole("textbox", { name: "Edit sender" });
    fireEvent.change(editor, { target: { value: " Spam@Example.com " } });
    fireEvent.keyDown(editor, { key: "Enter" });
    expect(state().blocked).toEqual([{ id: "b1", domain: "spam@example.com" }]);

    fireEvent.click(card.getByRole("button", { name: "Remove spam@example.com" }));
    expect(state().blocked).toEqual([]);
    expect(card.getByText("No blocked senders yet.")).toBeTruthy();
  });

  it("shows the chips of an address on both lists and of a domain overridden by an address", () => {
    render(<Harness allow={[entry("a1", "x@example.com"), entry("a2", "shop.test")]} block={[entry("b1", "x@example.com"), entry("b2", "promo@shop.test")]} />);
    const chips = (name: string) => [...screen.getByRole("region", { name }).querySelectorAll(".chip")].map((c) => c.textContent);
    expect(chips("Allowed Senders")).toEqual(["⚠ Conflict. allow wins", "promo@shop.test is blocked"]);
    expect(chips("Blocked Senders")).toEqual(["⚠ Conflict. allow wins", "↑ Overrides allow of shop.test"]);
  });
});
