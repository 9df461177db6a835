import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { setTransportForTests, type Transport } from "../shared/channel";
import { installFakeChannel, rejectWith, type FakeChannel } from "../testing/fakeChannel";
import type { Decision } from "../triage/decision/decideMessage";
import { CLASSIFICATION_FAILED, HEADERS_MISSING, NO_SELECTION_TEXT, READ_FAILED, type Decide } from "./analysis";
import { DropzoneScreen, type DropzoneScreenProps } from "./DropzoneScreen";
import { accounts, catalogRule, classified, decision, eml, filteredBy, screenProps } from "./testFixtures";

afterEach(() => {
  cleanup();
  setTransportForTests(null);
});

const position = { x: 5, y: 5 };

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

async function mount(answers: Record<string, unknown>, fields: Partial<DropzoneScreenProps> = {}) {
  const fake = installFakeChannel(answers);
  const view = render(<DropzoneScreen {...screenProps(fields)} />);
  await waitFor(() => expect(fake.listening("shell://drag-drop")).toBe(true));
  return { fake, view };
}

const drag = (fake: FakeChannel, kind: "enter" | "over" | "leave") =>
  act(() => fake.emit(`shell://drag-${kind}`, kind === "leave" ? {} : kind === "enter" ? { paths: [], position } : { position }));
const drop = (fake: FakeChannel, paths: string[] = ["/home/u/a.eml"]) =>
  act(async () => fake.emit("shell://drag-drop", { paths, position }));

// The phase as the user sees it.
function phase(): string {
  if (document.querySelector(".dropzone-bar")) return document.querySelector(".dropzone-bar--over") ? "done, drag over" : "done";
  if (screen.queryByRole("status")) return "loading";
  if (document.querySelector(".dropzone-area--dragging")) return "dragging";
  if (document.querySelector(".error-box")) return "error";
  return "idle";
}

describe("drop handling", () => {
  type Start = "idle" | "dragging" | "error" | "loading" | "done";
  const cases: [Start, "enter" | "over" | "leave", string][] = [
    ["idle", "enter", "dragging"],
    ["idle", "over", "dragging"],
    ["idle", "leave", "idle"],
    ["dragging", "over", "dragging"],
    ["dragging", "leave", "idle"],
    ["error", "enter", "dragging"],
    ["error", "leave", "error"],
    ["loading", "enter", "loading"],
    ["loading", "over", "loading"],
    ["loading", "leave", "loading"],
    ["done", "enter", "done, drag over"],
    ["done", "over", "done, drag over"],
    ["done", "leave", "done"],
  ];

  async function reach(start: Start) {
    const pending = deferred<Decision>();
    const decide: Decide = start === "loading" ? () => pending.promise : async () => filteredBy(catalogRule("cold"), classified("cold_email", 95));
    const { fake } = await mount({ read_file: start === "error" ? rejectWith("No such file or directory") : eml() }, { decide });
    if (start === "dragging") await drag(fake, "enter");
    if (start === "error" || start === "loading" || start === "done") await drop(fake);
    await waitFor(() => expect(phase()).toBe(start));
    return fake;
  }

  it.each(cases)("from %s, %s gives %s", async (start, kind, expected) => {
    const fake = await reach(start);
    await drag(fake, kind);
    expect(phase()).toBe(expected);
  });

  it("keeps a shown result while a drag passes, and a drop replaces it", async () => {
    const fake = await reach("done");
    expect(screen.getByText("Drop another email to analyze it")).toBeTruthy();
    await drag(fake, "enter");
    expect(document.querySelector(".dropzone-bar")!.textContent).toContain("Release to analyze");
    expect(screen.getByText("Archive")).toBeTruthy();
    await drag(fake, "leave");
    expect(phase()).toBe("done");
    expect(screen.getByText('matched by "Cold Email"')).toBeTruthy();
    fake.answers.set("read_file", eml({ subject: "Second message" }));
    await drop(fake);
    await waitFor(() => expect(screen.getByText("Second message")).toBeTruthy());
    expect(fake.callsOf("read_file")).toHaveLength(2);
  });

  it("reads only the first dropped file, and asks Apple Mail when the drop has no path", async () => {
    const decide = vi.fn(async () => decision());
    const { fake } = await mount({ read_file: eml(), get_apple_mail_eml: eml({ subject: "From Mail" }) }, { decide });
    await drop(fake, ["/home/u/a.eml", "/home/u/b.eml"]);
    await waitFor(() => expect(phase()).toBe("done"));
    expect(fake.callsOf("read_file")).toEqual([{ path: "/home/u/a.eml" }]);
    await drop(fake, []);
    await waitFor(() => expect(screen.getByText("From Mail")).toBeTruthy());
    expect(fake.callsOf("get_apple_mail_eml")).toEqual([{}]);
    expect(decide).toHaveBeenCalledTimes(2);
  });

  it.each([
    ["Apple Mail has nothing selected", [], { get_apple_mail_eml: rejectWith("NO_SELECTION") }, NO_SELECTION_TEXT],
    ["an empty error text", [], { get_apple_mail_eml: rejectWith("") }, READ_FAILED],
    ["the core's own sentence", ["/x/notes.txt"], { read_file: rejectWith("Only .eml files can be opened here.") }, "Only .eml files can be opened here."],
    ["a file without From or Subject", ["/x/a.eml"], { read_file: "just some text\r\nwithout headers\r\n" }, HEADERS_MISSING],
    ["a file whose From and Subject are empty", ["/x/a.eml"], { read_file: eml({ from: "", subject: "" }) }, HEADERS_MISSING],
  ])("shows an error for %s, without a classification", async (_name, paths, answers, text) => {
    const decide = vi.fn(async () => decision());
    const { fake } = await mount(answers, { decide });
    await drop(fake, paths);
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(text));
    expect(decide).not.toHaveBeenCalled();
    expect(phase()).toBe("error");
  });

  it("shows a failed analysis with its message, or the fixed text without one", async () => {
    let failure: unknown = new Error("Anthropic API error 401: invalid x-api-key");
    const ended: string[] = [];
    const { fake } = await mount(
      { read_file: eml() },
      { decide: async () => Promise.reject(failure), beginSidebarActivity: (kind) => () => void ended.push(kind) },
    );
    await drop(fake);
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("Anthropic API error 401: invalid x-api-key"));
    failure = new Error("");
    await drop(fake);
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(CLASSIFICATION_FAILED));
    expect(ended).toEqual(["analyzing_email", "analyzing_email"]);
  });

  it("shows the result of the newest drop when an older analysis answers last", async () => {
    const first = deferred<Decision>();
    const second = deferred<Decision>();
    const answers = [first, second];
    const { fake } = await mount({ read_file: (a: { path: string }) => eml({ subject: a.path }) }, { decide: () => answers.shift()!.promise });
    await drop(fake, ["/old.eml"]);
    await waitFor(() => expect(answers).toHaveLength(1));
    await drop(fake, ["/new.eml"]);
    await waitFor(() => expect(answers).toHaveLength(0));
    await act(async () => second.resolve(decision()));
    await act(async () => first.resolve(decision()));
    expect(screen.getByText("/new.eml")).toBeTruthy();
    expect(screen.queryByText("/old.eml")).toBeNull();
  });
});

describe("cancel", () => {
  it("returns to idle and drops the answer that arrives later", async () => {
    const pending = deferred<Decision>();
    let ended = 0;
    const { fake } = await mount({ read_file: eml() }, { decide: () => pending.promise, beginSidebarActivity: () => () => void (ended += 1) });
    await drop(fake);
    await waitFor(() => expect(phase()).toBe("loading"));
    expect(screen.getByText("Analyzing with Anthropic (claude-haiku-4-5-20251001)...")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(phase()).toBe("idle");
    await act(async () => pending.resolve(filteredBy(catalogRule("cold"), classified("cold_email", 95))));
    expect(phase()).toBe("idle");
    expect(screen.queryByText("What Tandrel would do")).toBeNull();
    expect(ended).toBe(1);
  });

  it("names the local model while Ollama analyses", async () => {
    const { fake } = await mount(
      { read_file: eml() },
      { decide: () => new Promise(() => undefined), modelConfig: { provider: "ollama", apiKey: "", model: "gpt-4o", ollamaModel: "qwen3:8b" } },
    );
    await drop(fake);
    await waitFor(() => expect(screen.getByText("Analyzing with Ollama (qwen3:8b)...")).toBeTruthy());
  });
});

describe("the result card", () => {
  it("shows the message, the classification and the rule, and Clear returns to idle", async () => {
    const { fake } = await mount(
      { read_file: eml({ to: "Me <first@gmail.test>" }) },
      { decide: async () => filteredBy(catalogRule("cold"), classified("cold_email", 95, "A pitch from a stranger")) },
    );
    await drop(fake);
    await waitFor(() => expect(phase()).toBe("done"));
    expect(screen.getByText("Cold Email")).toBeTruthy();
    expect(screen.getByText("95% confidence")).toBeTruthy();
    expect(screen.getByText('"A pitch from a stranger"')).toBeTruthy();
    const fields = Array.from(document.querySelectorAll(".dropzone-fields dd"), (d) => d.textContent);
    expect(fields).toEqual(["Shop News <news@shop.test>", "Big sale", "Me <first@gmail.test>"]);
    expect(document.querySelectorAll(".dropzone-fields .private")).toHaveLength(3);
    fireEvent.click(screen.getByRole("button", { name: "Clear" }));
    expect(phase()).toBe("idle");
  });

  it("says when the model gave no confidence", async () => {
    const { fake } = await mount({ read_file: eml() }, { decide: async () => decision({ classification: classified("newsletter", 0) }) });
    await drop(fake);
    await waitFor(() => expect(screen.getByText("The model returned no confidence in its classification. No rules were applied.")).toBeTruthy());
  });

  it.each([
    ["no account", { accounts: [] }, eml()],
    ["no Message-ID", {}, eml().replace("Message-ID: <m1@shop.test>\r\n", "")],
  ])("hides Apply Rule with %s", async (_name, fields, raw) => {
    const { fake } = await mount({ read_file: raw }, { ...fields, decide: async () => filteredBy(catalogRule("cold")) });
    await drop(fake);
    await waitFor(() => expect(phase()).toBe("done"));
    expect(screen.queryByRole("button", { name: "Apply Rule" })).toBeNull();
  });

  it("re-runs the analysis on the same message without reading the file again", async () => {
    const decide = vi.fn(async () => decision());
    const { fake } = await mount({ read_file: eml() }, { decide });
    await drop(fake);
    await waitFor(() => expect(phase()).toBe("done"));
    fireEvent.click(screen.getByRole("button", { name: "Classify this email again" }));
    await waitFor(() => expect(decide).toHaveBeenCalledTimes(2));
    expect(fake.callsOf("read_file")).toHaveLength(1);
  });
});

describe("Apply Rule", () => {
  const moveRule = catalogRule("shipping", { enabled: true });

  it("files the message with the account it was addressed to and reports success", async () => {
    const applied = deferred<null>();
    const raw = eml({ to: "x@y.test", extra: ["Delivered-To: second@icloud.test", "X-GM-THRID: 18c0ffee"] });
    const { fake } = await mount(
      { read_file: raw, apply_mail_action: () => applied.promise },
      { decide: async () => filteredBy(moveRule, classified("shipping", 90)), settings: { ...screenProps().settings, gmailApplyActionsToThread: true } },
    );
    await drop(fake);
    fireEvent.click(await screen.findByRole("button", { name: "Apply Rule" }));
    const applying = screen.getByRole("button", { name: "Applying..." }) as HTMLButtonElement;
    expect(applying.disabled).toBe(true);
    expect(fake.callsOf("apply_mail_action")).toEqual([
      {
        accountId: accounts[1].id,
        seq: 0,
        uid: null,
        uidValidity: null,
        messageId: "m1@shop.test",
        threadId: "18c0ffee",
        action: "move_to_folder",
        folder: "Shipping",
        labelName: null,
        markAsRead: false,
        applyToThread: true,
      },
    ]);
    await act(async () => applied.resolve(null));
    expect(screen.getByText("Rule applied.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Apply Rule" })).toBeNull();
  });

  it("sends a label rule's name as the label", async () => {
    const { fake } = await mount({ read_file: eml(), apply_mail_action: null }, { decide: async () => filteredBy(catalogRule("social", { action: "label", folder: "Social" })) });
    await drop(fake);
    fireEvent.click(await screen.findByRole("button", { name: "Apply Rule" }));
    await screen.findByText("Rule applied.");
    expect(fake.callsOf("apply_mail_action")[0]).toMatchObject({ action: "label", folder: "Social", labelName: "Social" });
  });

  it.each([
    ["the core's error", rejectWith("Account acc-1 not found"), "Account acc-1 not found"],
    ["the fixed text for an empty error", rejectWith(""), "Failed to apply rule. Check the console for details."],
  ])("shows %s beside the button and can be pressed again", async (_name, failure, text) => {
    const { fake } = await mount({ read_file: eml(), apply_mail_action: failure }, { decide: async () => filteredBy(moveRule) });
    await drop(fake);
    fireEvent.click(await screen.findByRole("button", { name: "Apply Rule" }));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(text));
    expect(screen.getByText('matched by "Shipping"')).toBeTruthy();
    fake.answers.set("apply_mail_action", null);
    fireEvent.click(screen.getByRole("button", { name: "Apply Rule" }));
    await screen.findByText("Rule applied.");
    expect(fake.callsOf("apply_mail_action")).toHaveLength(2);
  });
});

describe("the drag-and-drop subscription", () => {
  it("is given up on unmount, also when the unmount comes before the subscription is in place", async () => {
    const released: string[] = [];
    const waiting: (() => void)[] = [];
    const transport: Transport = {
      invoke: async () => null,
      listen: (event) =>
        new Promise((resolve) => {
          waiting.push(() => resolve(() => void released.push(event)));
        }),
    };
    setTransportForTests(transport);
    const early = render(<DropzoneScreen {...screenProps()} />);
    await waitFor(() => expect(waiting).toHaveLength(4));
    early.unmount();
    await act(async () => waiting.splice(0).forEach((go) => go()));
    expect(released.sort()).toEqual(["shell://drag-drop", "shell://drag-enter", "shell://drag-leave", "shell://drag-over"]);

    released.length = 0;
    const late = render(<DropzoneScreen {...screenProps()} />);
    await waitFor(() => expect(waiting).toHaveLength(4));
    await act(async () => waiting.splice(0).forEach((go) => go()));
    expect(released).toEqual([]);
    late.unmount();
    expect(released).toHaveLength(4);
  });
});
