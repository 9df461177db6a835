import { act } from "@testing-library/react";
import type { Root } from "react-dom/client";
import { afterEach, expect, it, vi } from "vitest";
import { setTransportForTests } from "../shared/channel";
import { journalsLoaded, resetJournalsForTests } from "../shared/storage/journals";
import { installFakeChannel } from "../testing/fakeChannel";
import { boot } from "./boot";
import { beginStartupReads } from "./startupReads";

// A frame that fails to draw still shows its notice, and the journals are
// read behind it: the wait for the frame must not hold them back for good.
vi.mock("./App", () => ({
  App: () => {
    throw new Error("the frame broke");
  },
}));

let frame: Root | null = null;
afterEach(() => {
  act(() => frame?.unmount());
  frame = null;
  setTransportForTests(null);
  resetJournalsForTests();
  document.body.replaceChildren();
});

it("reads the journals when the frame failed to draw and shows the failure", async () => {
  installFakeChannel({ page_store: { processed: { present: true, entries: [] } } });
  beginStartupReads();
  const root = document.createElement("div");
  document.body.append(root);
  for (const level of ["log", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
  frame = await boot(root);
  expect(journalsLoaded()).toBe(true);
  expect(root.querySelector(".load-failure")?.textContent).toContain("the frame broke");
});
