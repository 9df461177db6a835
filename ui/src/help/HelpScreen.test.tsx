import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { HelpScreen, SEARCH_FOCUS_DELAY_MS, type HelpScreenProps } from "./HelpScreen";
import { helpArticles } from "./articles";
import { APP_VERSION } from "../shared/appVersion";
import { setTransportForTests } from "../shared/channel";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  setTransportForTests(null);
});

function show(over: Partial<HelpScreenProps> = {}) {
  const props: HelpScreenProps = {
    isActive: true,
    onRerunWizard: vi.fn(),
    accounts: [],
    modelConfig: { provider: "anthropic" },
    feedbackOpenRequest: 0,
    onFeedbackClosed: vi.fn(),
    ...over,
  };
  const view = render(<HelpScreen {...props} />);
  return { props, rerender: (next: Partial<HelpScreenProps>) => view.rerender(<HelpScreen {...props} {...next} />) };
}

const search = () => screen.getByRole("searchbox", { name: "Search articles" }) as HTMLInputElement;
const titles = () => screen.queryAllByRole("article").map((a) => within(a).getByRole("heading", { level: 2 }).textContent);
const feedbackDialog = () => screen.queryByRole("dialog", { name: "Send Feedback" });

describe("the articles", () => {
  it("keep lower-case search texts and unique ids", () => {
    expect(new Set(helpArticles.map((a) => a.id)).size).toBe(helpArticles.length);
    for (const a of helpArticles) expect(a.searchText).toBe(a.searchText.toLowerCase());
  });

  it("are all shown with the version line below them", () => {
    show();
    expect(titles()).toEqual(helpArticles.map((a) => a.title));
    expect(screen.getByText(`Tandrel v${APP_VERSION}`)).toBeTruthy();
  });
});

describe("search", () => {
  it.each([
    ["eml", ["Dropzone"]], // found through its search text only
    ["  DROPZONE ", ["Dropzone"]],
    ["imap", ["Why iCloud Mail is Slower Than Gmail"]],
    ["", helpArticles.map((a) => a.title)],
  ])("search for %j", (query, expected) => {
    show();
    fireEvent.change(search(), { target: { value: query } });
    expect(titles()).toEqual(expected);
  });

  it("says so when nothing matches, with the query as typed, and × clears it", () => {
    show();
    fireEvent.change(search(), { target: { value: "  Zebra  " } });
    expect(titles()).toEqual([]);
    expect(
      screen.getByText("No articles match “  Zebra  ”. Try different search terms, or accept that some questions don't have answers.", {
        normalizer: (s) => s,
      }),
    ).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Clear search" }));
    expect(search().value).toBe("");
    expect(screen.queryByRole("button", { name: "Clear search" })).toBeNull();
    expect(titles()).toHaveLength(helpArticles.length);
  });

  it("keeps the query while the screen is hidden", () => {
    const { rerender } = show();
    fireEvent.change(search(), { target: { value: "eml" } });
    rerender({ isActive: false });
    rerender({ isActive: true });
    expect(search().value).toBe("eml");
  });
});

describe("keyboard", () => {
  it("focuses the search box 50 ms after the screen becomes active", () => {
    vi.useFakeTimers();
    const { rerender } = show({ isActive: false });
    rerender({ isActive: true });
    act(() => vi.advanceTimersByTime(SEARCH_FOCUS_DELAY_MS - 1));
    expect(document.activeElement).not.toBe(search());
    act(() => vi.advanceTimersByTime(1));
    expect(document.activeElement).toBe(search());
  });

  it.each([
    ["the list is scrolled down", () => (screen.getByRole("region", { name: "Help" }).scrollTop = 200), { isActive: true }],
    ["the form is open", () => {}, { isActive: true, feedbackOpenRequest: 1 }],
  ])("leaves the focus alone when %s", (_name, prepare, next) => {
    vi.useFakeTimers();
    const { rerender } = show({ isActive: false });
    prepare();
    rerender(next);
    act(() => vi.advanceTimersByTime(SEARCH_FOCUS_DELAY_MS * 4));
    expect(document.activeElement).not.toBe(search());
  });

  it.each([
    ["Escape on the feedback form", "Send Feedback", () => fireEvent.keyDown(feedbackDialog()!, { key: "Escape" })],
    ["Cancel on the feedback form", "Send Feedback", () => fireEvent.click(within(feedbackDialog()!).getByRole("button", { name: "Cancel" }))],
    ["Cancel on the rerun question", "Rerun Setup Wizard", () => fireEvent.click(screen.getByRole("button", { name: "Cancel" }))],
  ])("gives the focus back to its opener after %s, and no timer takes it to the search", (_name, opener, close) => {
    vi.useFakeTimers();
    const { rerender } = show({ isActive: false });
    rerender({ isActive: true });
    act(() => vi.advanceTimersByTime(SEARCH_FOCUS_DELAY_MS));
    const button = screen.getByRole("button", { name: opener });
    button.focus();
    fireEvent.click(button);
    act(() => vi.advanceTimersByTime(SEARCH_FOCUS_DELAY_MS * 4));
    act(close);
    act(() => vi.advanceTimersByTime(SEARCH_FOCUS_DELAY_MS * 4));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: opener }));
  });

  it("types into the search from anywhere on the screen; Escape clears and leaves the box", () => {
    show();
    const button = screen.getByRole("button", { name: "Rerun Setup Wizard" });
    button.focus();
    fireEvent.keyDown(button, { key: "d" });
    expect(search().value).toBe("d");
    expect(document.activeElement).toBe(search());
    fireEvent.keyDown(document.body, { key: "r" });
    expect(search().value).toBe("dr");
    fireEvent.keyDown(search(), { key: "Escape" });
    expect(search().value).toBe("");
    expect(document.activeElement).not.toBe(search());
  });

  it.each([
    ["Ctrl", { key: "f", ctrlKey: true }],
    ["Cmd", { key: "f", metaKey: true }],
    ["Alt", { key: "f", altKey: true }],
    ["a named key", { key: "ArrowDown" }],
  ])("ignores a key with %s", (_name, init) => {
    show();
    fireEvent.keyDown(document.body, init);
    expect(search().value).toBe("");
  });

  it("ignores typing while hidden, while the form is open and while another dialog shows", () => {
    const { rerender } = show({ isActive: false });
    fireEvent.keyDown(document.body, { key: "x" });
    expect(search().value).toBe("");
    rerender({ isActive: true, feedbackOpenRequest: 1 });
    fireEvent.keyDown(document.body, { key: "x" });
    expect(search().value).toBe("");
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    fireEvent.click(screen.getByRole("button", { name: "Rerun Setup Wizard" }));
    fireEvent.keyDown(document.body, { key: "x" });
    expect(search().value).toBe("");
  });

  it("takes typing while the only modal in the page is a hidden one", () => {
    const parked = document.createElement("div");
    parked.hidden = true;
    parked.innerHTML = '<div role="dialog" aria-modal="true"></div>';
    document.body.append(parked);
    try {
      show();
      fireEvent.keyDown(document.body, { key: "x" });
      expect(search().value).toBe("x");
    } finally {
      parked.remove();
    }
  });
});

describe("the feedback form", () => {
  it("opens on every new request, not on the first 0, and reports each close", () => {
    const onFeedbackClosed = vi.fn();
    const { rerender } = show({ onFeedbackClosed });
    expect(feedbackDialog()).toBeNull();
    rerender({ onFeedbackClosed, feedbackOpenRequest: 1 });
    expect(feedbackDialog()).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(feedbackDialog()).toBeNull();
    expect(onFeedbackClosed).toHaveBeenCalledTimes(1);
    // An unchanged counter does not reopen it; the next one does.
    rerender({ onFeedbackClosed, feedbackOpenRequest: 1, accounts: [{ provider: "gmail" }] });
    expect(feedbackDialog()).toBeNull();
    rerender({ onFeedbackClosed, feedbackOpenRequest: 2 });
    expect(feedbackDialog()).toBeTruthy();
  });

  it("opens when the screen arrives after the request was made", () => {
    show({ feedbackOpenRequest: 3 });
    expect(feedbackDialog()).toBeTruthy();
  });

  it("opens from the header button and starts empty each time", () => {
    show();
    fireEvent.click(screen.getByRole("button", { name: "Send Feedback" }));
    const box = () => within(feedbackDialog()!).getByRole("textbox", { name: "Feedback" }) as HTMLTextAreaElement;
    fireEvent.change(box(), { target: { value: "Some words typed here" } });
    fireEvent.click(within(feedbackDialog()!).getByRole("button", { name: "Close" }));
    fireEvent.click(screen.getByRole("button", { name: "Send Feedback" }));
    expect(box().value).toBe("");
  });
});

describe("rerunning the setup wizard", () => {
  it.each([
    ["Rerun wizard", 1],
    ["Cancel", 0],
  ])("%s in the confirmation", (choice, calls) => {
    const onRerunWizard = vi.fn();
    show({ onRerunWizard });
    fireEvent.click(screen.getByRole("button", { name: "Rerun Setup Wizard" }));
    const dialog = screen.getByRole("alertdialog", { name: "Rerun setup wizard?" });
    expect(dialog.textContent).toContain(
      "Rerunning the setup wizard puts all your accounts back into Learning Mode, so Tandrel stops acting on new mail until you switch each one to Live again. Your rules, contacts, and allow and block lists are kept.",
    );
    fireEvent.click(within(dialog).getByRole("button", { name: choice }));
    expect(onRerunWizard).toHaveBeenCalledTimes(calls);
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });
});
