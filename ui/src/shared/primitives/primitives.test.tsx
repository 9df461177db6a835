import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useRef, useState } from "react";
import {
  ConfirmDialog,
  ModalFrame,
  ToggleSwitch,
  accountMode,
  isLearningAccount,
  markPrivate,
  markPrivateDetails,
  maskPrivate,
  useDialogKeys,
} from ".";

afterEach(cleanup);

const privateTexts = (node: React.ReactNode) => {
  const { container } = render(<p>{node}</p>);
  const texts = Array.from(container.querySelectorAll(".private"), (el) => el.textContent);
  const whole = container.textContent;
  cleanup();
  return { texts, whole };
};

describe("account mode", () => {
  it.each([
    ["learning", "learning"],
    ["Learning", "live"],
    ["LEARNING", "live"],
    ["live", "live"],
    ["paused", "live"],
    [undefined, "live"],
  ])("mode %s counts as %s", (mode, expected) => {
    expect(accountMode({ mode })).toBe(expected);
    expect(isLearningAccount({ mode })).toBe(expected === "learning");
  });

  it("an absent account counts as live", () => {
    expect(accountMode(undefined)).toBe("live");
  });
});

describe("privacy", () => {
  it.each([
    ["ann.lee@example.com", "•••.•••@•••••••.•••"],
    ["a b", "• •"],
    ["", ""],
  ])("maskPrivate(%j)", (input, masked) => {
    expect(maskPrivate(input)).toBe(masked);
  });

  it("maskPrivate answers absent text unchanged", () => {
    expect(maskPrivate(undefined)).toBeUndefined();
    expect(maskPrivate(null)).toBeNull();
  });

  it("markPrivate marks an address and a later bare domain, nothing else", () => {
    const { texts, whole } = privateTexts(markPrivate("Mail from bob+news@shop.example.co.uk, then visit example.org today"));
    expect(texts).toEqual(["bob+news@shop.example.co.uk", "example.org"]);
    expect(whole).toBe("Mail from bob+news@shop.example.co.uk, then visit example.org today");
  });

  it("markPrivate marks dotted names such as versions", () => {
    expect(privateTexts(markPrivate("version 1.5 is out")).texts).toEqual(["1.5"]);
  });

  it("markPrivateDetails marks the suggested category and quoted passages with their quotes", () => {
    const { texts } = privateTexts(markPrivateDetails('Subject "Your invoice" · suggested Cold Email → archive'));
    expect(texts).toEqual(['"Your invoice"', "Cold Email"]);
  });

  it("markPrivateDetails leaves a suggested passage that overlaps a marked one", () => {
    const { texts } = privateTexts(markPrivateDetails("suggested news.example.com list → trash"));
    expect(texts).toEqual(["news.example.com"]);
  });
});

describe("ConfirmDialog", () => {
  const setup = (open = true) => {
    const onConfirm = vi.fn();
    const onCancel = vi.fn();
    const outer = vi.fn();
    render(
      <div onClick={outer}>
        <ConfirmDialog open={open} title="Remove account" description="It goes." onConfirm={onConfirm} onCancel={onCancel} />
      </div>,
    );
    return { onConfirm, onCancel, outer };
  };

  it("renders nothing while closed", () => {
    setup(false);
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });

  it("uses the default labels and calls back for each control", () => {
    const { onConfirm, onCancel } = setup();
    fireEvent.click(screen.getByRole("button", { name: "Confirm" }));
    expect(onConfirm).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(onCancel).toHaveBeenCalledTimes(2);
  });

  it("a click on the card stays inside, a click on the overlay cancels", () => {
    const { onCancel } = setup();
    fireEvent.click(screen.getByText("It goes."));
    expect(onCancel).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("alertdialog").parentElement!);
    expect(onCancel).toHaveBeenCalledTimes(1);
  });

  it("Escape cancels and reaches no other handler", () => {
    const { onCancel } = setup();
    const pageHandler = vi.fn();
    window.addEventListener("keydown", pageHandler);
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
    window.removeEventListener("keydown", pageHandler);
    expect(onCancel).toHaveBeenCalledTimes(1);
    expect(pageHandler).not.toHaveBeenCalled();
  });
});

describe("ModalFrame", () => {
  function Harness({ second = false }: { second?: boolean }) {
    const [open, setOpen] = useState(false);
    const [inner, setInner] = useState(second);
    return (
      <>
        <button onClick={() => setOpen(true)}>Open</button>
        {open && (
          <ModalFrame title="Settings" onClose={() => setOpen(false)} footer={<button>Save</button>}>
            <input aria-label="Name" />
            <button disabled>Nope</button>
          </ModalFrame>
        )}
        {open && inner && (
          <ModalFrame title="Inner" onClose={() => setInner(false)}>
            <button>Inner action</button>
          </ModalFrame>
        )}
      </>
    );
  }

  it("focuses the first control on open and returns the focus on close", () => {
    render(<Harness />);
    const opener = screen.getByRole("button", { name: "Open" });
    opener.focus();
    fireEvent.click(opener);
    expect(screen.getByRole("dialog", { name: "Settings" })).toBeTruthy();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Close" }));
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it("keeps Tab and Shift+Tab inside, skipping disabled controls", () => {
    render(<Harness />);
    fireEvent.click(screen.getByRole("button", { name: "Open" }));
    const close = screen.getByRole("button", { name: "Close" });
    const name = screen.getByRole("textbox", { name: "Name" });
    const save = screen.getByRole("button", { name: "Save" });
    const tab = (shiftKey = false) => fireEvent.keyDown(document.activeElement!, { key: "Tab", shiftKey });
    tab();
    expect(document.activeElement).toBe(name);
    tab();
    expect(document.activeElement).toBe(save);
    tab();
    expect(document.activeElement).toBe(close);
    tab(true);
    expect(document.activeElement).toBe(save);
    (document.activeElement as HTMLElement).blur();
    tab(true);
    expect(document.activeElement).toBe(save);
  });

  it("with two dialogs open, Escape closes only the top one", () => {
    render(<Harness second />);
    fireEvent.click(screen.getByRole("button", { name: "Open" }));
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(screen.queryByRole("dialog", { name: "Inner" })).toBeNull();
    expect(screen.getByRole("dialog", { name: "Settings" })).toBeTruthy();
  });

  it("marks the page while any dialog is open, for the blur of what it covers", () => {
    const marked = () => document.documentElement.classList.contains("overlay-open");
    render(<Harness second />);
    expect(marked()).toBe(false);
    fireEvent.click(screen.getByRole("button", { name: "Open" }));
    expect(marked()).toBe(true);
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(screen.getByRole("dialog", { name: "Settings" })).toBeTruthy();
    expect(marked()).toBe(true);
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(marked()).toBe(false);
  });

  it("calls the newest onClose on Escape", () => {
    const first = vi.fn();
    const second = vi.fn();
    const { rerender } = render(<ModalFrame title="T" onClose={first} />);
    rerender(<ModalFrame title="T" onClose={second} />);
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledTimes(1);
  });

  it("makes the rest of the page inert while open, the outer dialog too while an inner one is open", () => {
    render(<Harness second />);
    const opener = screen.getByRole("button", { name: "Open" });
    fireEvent.click(opener);
    const outer = screen.getByRole("dialog", { name: "Settings" });
    const inner = screen.getByRole("dialog", { name: "Inner" });
    const inert = (el: Element) => el.closest("[inert]") !== null;
    expect([inert(opener), inert(outer), inert(inner)]).toEqual([true, true, false]);
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect([inert(opener), inert(outer)]).toEqual([true, false]);
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(document.querySelectorAll("[inert]")).toHaveLength(0);
  });

  it("a dialog inside another holds the keyboard though it registers first, and gives focus to its parent on close", () => {
    function Nested() {
      const [asked, setAsked] = useState(true);
      const outerRef = useRef<HTMLDivElement>(null);
      useDialogKeys(outerRef, null);
      return (
        <div ref={outerRef} role="dialog" aria-modal="true" aria-label="Wizard">
          <button>Behind the question</button>
          {asked && <Question onAnswer={() => setAsked(false)} />}
        </div>
      );
    }
    function Question({ onAnswer }: { onAnswer: () => void }) {
      const ref = useRef<HTMLDivElement>(null);
      useDialogKeys(ref, null);
      return (
        <div ref={ref} role="dialog" aria-modal="true" aria-label="Question">
          <button onClick={onAnswer}>No thanks</button>
          <button onClick={onAnswer}>Yes</button>
        </div>
      );
    }
    render(
      <>
        <button>Page control</button>
        <Nested />
      </>,
    );
    const no = screen.getByRole("button", { name: "No thanks" });
    expect(document.activeElement).toBe(no);
    fireEvent.keyDown(no, { key: "Tab" });
    fireEvent.keyDown(document.activeElement!, { key: "Tab" });
    expect(document.activeElement).toBe(no);
    // Escape does nothing to a dialog that must be answered.
    fireEvent.keyDown(no, { key: "Escape" });
    expect(screen.getByRole("dialog", { name: "Question" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Behind the question" }).closest("[inert]")).not.toBeNull();
    fireEvent.click(no);
    const behind = screen.getByRole("button", { name: "Behind the question" });
    expect(behind.closest("[inert]")).toBeNull();
    expect(document.activeElement).toBe(behind);
    expect(screen.getByRole("button", { name: "Page control" }).closest("[inert]")).not.toBeNull();
  });

  it("a dialog in a hidden part of the page gives the keyboard to the one shown", () => {
    render(
      <>
        <ModalFrame title="Shown" onClose={() => {}}>
          <button>Shown action</button>
        </ModalFrame>
        <div hidden>
          <ModalFrame title="Hidden" onClose={() => {}}>
            <button>Hidden action</button>
          </ModalFrame>
        </div>
      </>,
    );
    const shownDialog = screen.getByRole("dialog", { name: "Shown" });
    fireEvent.keyDown(document.body, { key: "Tab" });
    expect(shownDialog.contains(document.activeElement)).toBe(true);
    expect(document.activeElement?.textContent).not.toBe("Hidden action");
  });

  // A screen with a heading, an opener that may hide or go while its dialog
  // is open, and a dialog whose field takes the focus as it is drawn.
  function Screen({ opener }: { opener: "kept" | "redrawn" | "gone" }) {
    const [open, setOpen] = useState(false);
    const [used, setUsed] = useState(false);
    const openButton = (
      <button
        onClick={() => {
          setOpen(true);
          setUsed(true);
        }}
      >
        + New
      </button>
    );
    return (
      <section>
        <h1>Rules</h1>
        {opener === "kept" && openButton}
        {opener === "redrawn" && !open && openButton}
        {opener === "gone" && !used && openButton}
        <button>Other</button>
        {open && (
          <ModalFrame title="Create rule" onClose={() => setOpen(false)}>
            <textarea autoFocus aria-label="Rule description" />
          </ModalFrame>
        )}
      </section>
    );
  }

  it.each([
    ["kept", "+ New"],
    ["redrawn", "+ New"],
    ["gone", "Rules"],
  ] as const)("a dialog whose field takes the focus gives it back on close: opener %s → %s", (opener, expected) => {
    render(<Screen opener={opener} />);
    const button = screen.getByRole("button", { name: "+ New" });
    button.focus();
    fireEvent.click(button);
    expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "Rule description" }));
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement?.textContent).toBe(expected);
    expect(document.activeElement).not.toBe(document.body);
  });

  // A confirmation that leads on to the dialog it confirms: the focus goes
  // back through it to what opened it when it closed behind; to its own
  // control while it is still open.
  function Chain({ closesBehind }: { closesBehind: boolean }) {
    const [asked, setAsked] = useState(false);
    const [next, setNext] = useState(false);
    return (
      <>
        <h1>Help</h1>
        <button onClick={() => setAsked(true)}>Start</button>
        {asked && (
          <ModalFrame title="Sure?" onClose={() => setAsked(false)}>
            <button
              onClick={() => {
                if (closesBehind) setAsked(false);
                setNext(true);
              }}
            >
              Go on
            </button>
          </ModalFrame>
        )}
        {next && (
          <ModalFrame title="Next" onClose={() => setNext(false)}>
            <button>Next step</button>
          </ModalFrame>
        )}
      </>
    );
  }

  it.each([
    [true, "Start"],
    [false, "Go on"],
  ])("a dialog opened from a confirmation (closed behind it: %s) gives the focus back to %s", (closesBehind, expected) => {
    render(<Chain closesBehind={closesBehind} />);
    const start = screen.getByRole("button", { name: "Start" });
    start.focus();
    fireEvent.click(start);
    const go = screen.getByRole("button", { name: "Go on" });
    go.focus();
    fireEvent.click(go);
    expect(screen.getByRole("dialog", { name: "Next" })).toBeTruthy();
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.queryByRole("dialog", { name: "Next" })).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: expected }));
  });

  it("a button pressed with the mouse, which does not take the focus, gets it when its dialog closes", () => {
    render(<Screen opener="kept" />);
    (document.activeElement as HTMLElement | null)?.blur();
    fireEvent.click(screen.getByRole("button", { name: "+ New" }));
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "+ New" }));
  });

  it("a redrawn opener that is not the only one of its name leaves the focus to the heading", () => {
    render(
      <>
        <Screen opener="redrawn" />
        <button>+ New</button>
      </>,
    );
    const button = screen.getAllByRole("button", { name: "+ New" })[0];
    button.focus();
    fireEvent.click(button);
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(document.activeElement).toBe(screen.getByRole("heading", { name: "Rules" }));
  });

  // Rows that each have their own "Remove", on the page or inside a dialog:
  // once a row is removed, the one "Remove" left belongs to another row and
  // is not the control that opened the question.
  it.each([false, true])("removing a row leaves the focus on the heading, not on another row's Remove (inside a dialog: %s)", (inDialog) => {
    function Rows() {
      const [rows, setRows] = useState(["a@example.com", "b@example.com"]);
      const [removing, setRemoving] = useState<string | null>(null);
      return (
        <section>
          <h2>Accounts</h2>
          {rows.map((r) => (
            <div key={r}>
              {r}
              <button onClick={() => setRemoving(r)}>Remove</button>
            </div>
          ))}
          <ConfirmDialog
            open={removing !== null}
            title="Are you sure?"
            confirmLabel="Remove account"
            onConfirm={() => {
              setRows((list) => list.filter((x) => x !== removing));
              setRemoving(null);
            }}
            onCancel={() => setRemoving(null)}
          />
        </section>
      );
    }
    function Holder() {
      const ref = useRef<HTMLDivElement>(null);
      useDialogKeys(ref, null);
      return (
        <div ref={ref} role="dialog" aria-modal="true" aria-label="Setup">
          <Rows />
        </div>
      );
    }
    render(inDialog ? <Holder /> : <Rows />);
    const first = screen.getAllByRole("button", { name: "Remove" })[0];
    first.focus();
    fireEvent.click(first);
    fireEvent.click(screen.getByRole("button", { name: "Remove account" }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(screen.getAllByRole("button", { name: "Remove" })).toHaveLength(1);
    expect(document.activeElement).toBe(screen.getByRole("heading", { name: "Accounts" }));
  });

  it("a step that removes the focused control keeps the focus in the dialog, on the new step's heading", async () => {
    function Steps() {
      const ref = useRef<HTMLDivElement>(null);
      const [step, setStep] = useState(1);
      useDialogKeys(ref, null);
      return (
        <div ref={ref} role="dialog" aria-modal="true" aria-label="Setup">
          <section key={step}>
            <h2>{`Step ${step}`}</h2>
            <button key={`next-${step}`} onClick={() => setStep((n) => n + 1)}>
              {step === 1 ? "Continue" : "Skip for now"}
            </button>
          </section>
        </div>
      );
    }
    render(
      <>
        <button>Page control</button>
        <Steps />
      </>,
    );
    const next = screen.getByRole("button", { name: "Continue" });
    next.focus();
    fireEvent.click(next);
    await act(async () => {});
    expect(document.activeElement).toBe(screen.getByRole("heading", { name: "Step 2" }));
  });

  it("with nothing focusable inside but the close button gone, Tab focuses the dialog", () => {
    render(<ModalFrame title="Bare" onClose={() => {}} />);
    const dialog = screen.getByRole("dialog");
    dialog.querySelector("button")!.remove();
    fireEvent.keyDown(document.body, { key: "Tab" });
    expect(document.activeElement).toBe(dialog);
  });
});

describe("ToggleSwitch", () => {
  it.each([
    [true, "Disable account", "Enabled"],
    [false, "Enable account", "Disabled"],
  ])("enabled=%s reads as %s", (enabled, label, text) => {
    render(<ToggleSwitch enabled={enabled} saving={false} onToggle={() => {}} />);
    const sw = screen.getByRole("switch", { name: label });
    expect(sw.getAttribute("aria-checked")).toBe(String(enabled));
    expect(sw.textContent).toBe(text);
  });

  it("toggles without opening the card it sits in, and is disabled while saving", () => {
    const onToggle = vi.fn();
    const openCard = vi.fn();
    const { rerender } = render(
      <div onClick={openCard}>
        <ToggleSwitch enabled saving={false} onToggle={onToggle} />
      </div>,
    );
    fireEvent.click(screen.getByRole("switch"));
    expect(onToggle).toHaveBeenCalledTimes(1);
    expect(openCard).not.toHaveBeenCalled();
    rerender(
      <div onClick={openCard}>
        <ToggleSwitch enabled saving onToggle={onToggle} />
      </div>,
    );
    expect((screen.getByRole("switch") as HTMLButtonElement).disabled).toBe(true);
  });
});
