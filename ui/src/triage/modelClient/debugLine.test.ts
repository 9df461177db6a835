// @vitest-environment jsdom
import { afterEach, expect, it } from "vitest";
import { debugLine } from "./modelClient";

const settle = () => new Promise((r) => setTimeout(r, 5));

afterEach(() => {
  delete (window as { __TANDREL_IPC__?: unknown }).__TANDREL_IPC__;
});

it("sends the lines of one turn to the core's log in one call, in order, and later lines in the next", async () => {
  const calls: { name: string; args: Record<string, unknown> }[] = [];
  Object.defineProperty(window, "__TANDREL_IPC__", {
    configurable: true,
    value: { invoke: async (name: string, args: Record<string, unknown>) => void calls.push({ name, args }), listen: async () => () => {} },
  });
  debugLine("[tandrel:classifier:prompt] label=built_in chars=9\nline one\nline two");
  debugLine("[tandrel:classifier] final status=ok");
  await settle();
  debugLine("[tandrel:classifier] next");
  await settle();
  expect(calls).toEqual([
    { name: "log_debug", args: { message: "[tandrel:classifier:prompt] label=built_in chars=9\nline one\nline two\n[tandrel:classifier] final status=ok" } },
    { name: "log_debug", args: { message: "[tandrel:classifier] next" } },
  ]);
});

it("sends nothing outside the shell", async () => {
  expect(() => debugLine("[tandrel:classifier] alone")).not.toThrow();
  await settle();
});
