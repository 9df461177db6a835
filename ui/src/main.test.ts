import { afterEach, describe, expect, it, vi } from "vitest";
import { setTransportForTests } from "./shared/channel";
import { installFakeChannel } from "./testing/fakeChannel";
import { STARTUP_READS } from "./app/startupReads";
import { showLoadFailure } from "./app/loadFailure";

// The frame's module resolves only when the test lets it.
const frame = vi.hoisted(() => ({ load: null as null | (() => Promise<{ boot: (root: HTMLElement) => void }>) }));
vi.mock("./app/boot", () => frame.load!());

afterEach(() => {
  setTransportForTests(null);
  document.body.replaceChildren();
});

describe("the page's entry", () => {
  it("sends the start-up reads before the frame's code has loaded, then boots the frame into the root", async () => {
    let release: (() => void) | undefined;
    const boot = vi.fn();
    document.body.innerHTML = '<div id="root"></div>';
    frame.load = () => new Promise((resolve) => (release = () => resolve({ boot })));
    const fake = installFakeChannel({ get_accounts: [], list_account_aliases: {}, get_available_update: null, contacts_load_cached: {} });
    await import("./main");
    expect(fake.calls.map((c) => c.name)).toEqual([...STARTUP_READS]);
    expect(boot).not.toHaveBeenCalled();
    await vi.waitFor(() => expect(release).toBeDefined());
    release!();
    await vi.waitFor(() => expect(boot).toHaveBeenCalledWith(document.getElementById("root")));
  });

  it("shows the start-up failure notice as text in place of whatever the root held", () => {
    document.body.innerHTML = '<div id="root"><p>old</p></div>';
    const root = document.getElementById("root")!;
    showLoadFailure(root, new Error("<b>chunk</b> missing"));
    const notice = root.querySelector('[role="alert"]')!;
    expect(root.children).toHaveLength(1);
    expect(notice.querySelector("h1")?.textContent).toBe("Tandrel failed to load");
    expect(notice.querySelector("p")?.textContent).toBe("The app hit an unexpected error during startup.");
    expect(notice.querySelector("pre")?.textContent).toBe("<b>chunk</b> missing");
    expect(notice.querySelector("b")).toBeNull();
    showLoadFailure(root, 42);
    expect(root.querySelector("pre")?.textContent).toBe("Unknown error");
  });
});
