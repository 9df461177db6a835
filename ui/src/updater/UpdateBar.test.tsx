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

  it("never listens for progress when it can only download", async () => {
    const fake = installFakeChannel({ open_update_download_page: null });
    render(<UpdateBar offer={{ version: "2.0.0", canInstall: false }} />);
    fireEvent.click(screen.getByRole("button", { name: "Download update" }));
    await waitFor(() => expect(fake.callsOf("open_update_download_page")).toHaveLength(1));
    expect(fake.log).not.toContain("listen:update:progress");
  });
});
