import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { UpdateBar, progressPercent } from "./UpdateBar";
import { setTransportForTests } from "../shared/channel";
import { installFakeChannel, rejectWith } from "../testing/fakeChannel";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  setTransportForTests(null);
});

describe("UpdateBar", () => {
  it.each([
    [{ downloaded: 250, total: 1000 }, 25],
    [{ downloaded: 5, total: 1000 }, 1],
    [{ downloaded: 125, total: 1000 }, 13],
    [{ downloaded: 2000, total: 1000 }, 100],
    [{ downloaded: 10, total: 0 }, null],
    [{ downloaded: 10, total: null }, null],
  ])("progress %j reads %s", (p, pct) => expect(progressPercent(p)).toBe(pct));

  it("takes no space without an offer", () => {
    installFakeChannel();
    const { container } = render(<UpdateBar offer={null} />);
    expect(container.innerHTML).toBe("");
  });

  it("installs with live progress and offers a retry after a failure", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const fake = installFakeChannel({ install_update: rejectWith("in_app_install_unsupported") });
    render(<UpdateBar offer={{ version: "2.0.0", canInstall: true }} />);
    await waitFor(() => expect(fake.listening("update:progress")).toBe(true));
    act(() => fake.emit("update:progress", { downloaded: 250, total: 1000 }));
    expect((screen.getByRole("button", { name: "Installing… 25%" }) as HTMLButtonElement).disabled).toBe(true);
    act(() => fake.emit("update:progress", { downloaded: 0, total: 0 }));
    fireEvent.click(screen.getByRole("button", { name: "Installing…" }));
    expect(fake.callsOf("install_update")).toHaveLength(0);
    cleanup();

    render(<UpdateBar offer={{ version: "2.0.0", canInstall: true }} />);
    fireEvent.click(screen.getByRole("button", { name: "Install & Restart" }));
    await screen.findByRole("button", { name: "Retry" });
    expect(screen.getByText("Update failed. Try again, or download it from the website.")).toBeTruthy();
  });

  it("follows a new offer at once, keeps its progress and turns busy again after a failure", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const fake = installFakeChannel({ install_update: rejectWith("updater.json tampering") });
    const { rerender } = render(<UpdateBar offer={{ version: "2.0.0", canInstall: true }} />);
    fireEvent.click(screen.getByRole("button", { name: "Install & Restart" }));
    await screen.findByRole("button", { name: "Retry" });
    await waitFor(() => expect(fake.listening("update:progress")).toBe(true));
    // An install started elsewhere (the tray) still drives the bar.
    act(() => fake.emit("update:progress", { downloaded: 400, total: 1000 }));
    expect(screen.getByText("Downloading update… 40%")).toBeTruthy();

    rerender(<UpdateBar offer={{ version: "2.1.0", canInstall: true }} />);
    expect(screen.getByRole("status").textContent).toContain("Tandrel v2.1.0 is available");
    expect(screen.getByRole("button", { name: "Installing… 40%" })).toBeTruthy();
    await waitFor(() => expect(fake.log.filter((l: string) => l === "listen:update:progress").length).toBe(2));
    act(() => fake.emit("update:progress", { downloaded: 1000, total: 1000 }));
    expect(screen.getByRole("button", { name: "Installing… 100%" })).toBeTruthy();

    // Losing the install right stops listening; the bar offers the download.
    rerender(<UpdateBar offer={{ version: "2.1.0", canInstall: false }} />);
    await waitFor(() => expect(fake.listening("update:progress")).toBe(false));
    expect(screen.getByRole("button", { name: "Download update" })).toBeTruthy();
  });

  it("keeps the screen unchanged when the download page cannot be opened", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const fake = installFakeChannel({ open_update_download_page: rejectWith("no download page configured") });
    render(<UpdateBar offer={{ version: "2.0.0", canInstall: false }} />);
    fireEvent.click(screen.getByRole("button", { name: "Download update" }));
    await waitFor(() => expect(errors).toHaveBeenCalled());
    expect(fake.callsOf("open_update_download_page")).toHaveLength(1);
    expect(screen.getByText("Download the latest version to get the newest features and fixes.")).toBeTruthy();
  });

  it("never listens for progress when it can only download", async () => {
    const fake = installFakeChannel({ open_update_download_page: null });
    render(<UpdateBar offer={{ version: "2.0.0", canInstall: false }} />);
    fireEvent.click(screen.getByRole("button", { name: "Download update" }));
    await waitFor(() => expect(fake.callsOf("open_update_download_page")).toHaveLength(1));
    expect(fake.log).not.toContain("listen:update:progress");
  });
});
