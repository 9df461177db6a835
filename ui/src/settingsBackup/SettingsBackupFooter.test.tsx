import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { installFakeChannel, type FakeChannel } from "../testing/fakeChannel";
import { SettingsBackupFooter } from "./SettingsBackupFooter";

const KEY = "sk-footer-4d2c";
let fake: FakeChannel;
let downloaded: Blob[];

beforeEach(() => {
  localStorage.clear();
  downloaded = [];
  fake = installFakeChannel({
    get_accounts: [],
    contacts_load_cached: { prefs: { defaultContactState: "rules" }, contacts: [] },
    get_model_api_key: KEY,
    set_model_api_key: null,
    contacts_set_default_state: { prefs: {}, contacts: [] },
  });
  // The test window has no object URLs; catching them is how the downloaded file is read.
  URL.createObjectURL = (b: Blob) => (downloaded.push(b as Blob), "blob:x");
  URL.revokeObjectURL = () => {};
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

// Each key derivation runs 600,000 rounds; on a busy machine that outlasts the
// default one-second wait.
const SLOW_KDF = { timeout: 15_000 };

async function exportWithKey(passphrase: string): Promise<string> {
  fireEvent.click(screen.getByRole("checkbox", { name: "Include API key" }));
  fireEvent.change(screen.getByLabelText("Backup passphrase"), { target: { value: passphrase } });
  fireEvent.click(screen.getByRole("button", { name: "Export settings" }));
  await screen.findByText("Saved to Downloads as tandrel-settings.json.", undefined, SLOW_KDF);
  return downloaded[0].text();
}

const choose = (text: string) =>
  fireEvent.change(screen.getByLabelText("Settings backup file"), { target: { files: [new File([text], "tandrel-settings.json", { type: "application/json" })] } });

describe("settings backup footer", () => {
  it("asks for a passphrase before a key goes into the file", async () => {
    render(<SettingsBackupFooter onReload={() => {}} />);
    fireEvent.click(screen.getByRole("checkbox", { name: "Include API key" }));
    fireEvent.click(screen.getByRole("button", { name: "Export settings" }));
    expect(await screen.findByText("Enter a passphrase to include the API key.")).toBeTruthy();
    expect(downloaded).toEqual([]);
  });

  it("exports with a sealed key, refuses a wrong passphrase, then restores and reloads", async () => {
    localStorage.setItem("tandrel:allowlist", JSON.stringify([{ id: "a", domain: "friends.example" }]));
    const reload = vi.fn();
    render(<SettingsBackupFooter onReload={reload} />);
    const text = await exportWithKey("open sesame");
    expect(text).not.toContain(KEY);
    expect(JSON.parse(text).includesApiKey).toBe(true);

    localStorage.clear();
    choose(text);
    await screen.findByText("Replace this install's settings?");
    expect(screen.getByText("included")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("Passphrase for the API key"), { target: { value: "wrong" } });
    fireEvent.click(screen.getByRole("button", { name: "Restore settings" }));
    expect(await screen.findByText("Wrong passphrase for the API key in this backup.", undefined, SLOW_KDF)).toBeTruthy();
    expect(localStorage.getItem("tandrel:allowlist")).toBeNull();

    fireEvent.change(screen.getByLabelText("Passphrase for the API key"), { target: { value: "open sesame" } });
    fireEvent.click(screen.getByRole("button", { name: "Restore settings" }));
    await waitFor(() => expect(reload).toHaveBeenCalledOnce(), SLOW_KDF);
    expect(fake.callsOf("set_model_api_key")).toEqual([{ apiKey: KEY }]);
    expect(JSON.parse(localStorage.getItem("tandrel:allowlist")!)).toEqual([{ id: "a", domain: "friends.example" }]);
  });

  it("restores everything but a sealed key for a user without its passphrase", async () => {
    localStorage.setItem("tandrel:allowlist", JSON.stringify([{ id: "a", domain: "friends.example" }]));
    const reload = vi.fn();
    render(<SettingsBackupFooter onReload={reload} />);
    const text = await exportWithKey("forgotten");
    localStorage.clear();
    choose(text);
    await screen.findByText("Replace this install's settings?");
    fireEvent.click(screen.getByRole("button", { name: "Restore everything but the API key" }));
    await waitFor(() => expect(reload).toHaveBeenCalledOnce());
    expect(fake.callsOf("set_model_api_key")).toEqual([]);
    expect(JSON.parse(localStorage.getItem("tandrel:allowlist")!)).toEqual([{ id: "a", domain: "friends.example" }]);
    expect(localStorage.getItem("tandrel:modelConfigValidated")).toBeNull();
  });

  it("shows why a file is refused and opens no dialog", async () => {
    render(<SettingsBackupFooter onReload={() => {}} />);
    choose(JSON.stringify({ rules: [], customRules: [] }));
    expect(await screen.findByText("That looks like a Tandrel rules file, not a settings backup. Import it from the Rules tab instead.")).toBeTruthy();
    expect(screen.queryByText("Replace this install's settings?")).toBeNull();
  });
});
