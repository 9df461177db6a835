import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { FeedbackForm } from "./FeedbackForm";
import { setTransportForTests } from "../shared/channel";
import { installFakeChannel, type FakeChannel } from "../testing/fakeChannel";

afterEach(() => {
  cleanup();
  setTransportForTests(null);
});

const MESSAGE = "Briefings came out empty today.";

function open(answer: unknown = { id: "fb_1" }, accounts = [{ provider: "icloud" as const }]) {
  const fake = installFakeChannel({ submit_feedback: answer });
  const onClose = vi.fn();
  render(<FeedbackForm accounts={accounts} modelConfig={{ provider: "anthropic" }} onClose={onClose} />);
  return { fake, onClose };
}

const feedbackBox = () => screen.getByRole("textbox", { name: "Feedback" });
const send = () => fireEvent.click(screen.getByRole("button", { name: "Send Feedback" }));
const keysSent = (fake: FakeChannel) => fake.callsOf("submit_feedback").map((c) => c.idempotencyKey);

describe("the feedback form", () => {
  it("opens with the message focused, the counter at zero and the default type", () => {
    open();
    expect(document.activeElement).toBe(feedbackBox());
    expect(screen.getByText("0/5000")).toBeTruthy();
    expect((screen.getByRole("combobox", { name: "Feedback type" }) as HTMLSelectElement).value).toBe("general");
    fireEvent.change(feedbackBox(), { target: { value: "  abc  " } });
    expect(screen.getByText("7/5000")).toBeTruthy();
  });

  it("refuses a short message without calling the core", async () => {
    const { fake } = open();
    fireEvent.change(feedbackBox(), { target: { value: "  123456789  " } });
    send();
    expect(await screen.findByText("Please enter at least 10 characters.")).toBeTruthy();
    expect(fake.callsOf("submit_feedback")).toEqual([]);
  });

  it("retries an unchanged submission under the same key and uses a new key after an edit", async () => {
    const { fake } = open(() =>
      Promise.reject({ code: "network_error", message: "The feedback service could not be reached.", retryable: true }),
    );
    fireEvent.change(feedbackBox(), { target: { value: MESSAGE } });
    send();
    expect((await screen.findByRole("alert")).textContent).toBe("The feedback service could not be reached.");
    // The failure keeps the fields.
    expect((feedbackBox() as HTMLTextAreaElement).value).toBe(MESSAGE);
    send();
    await waitFor(() => expect(fake.callsOf("submit_feedback")).toHaveLength(2));
    await screen.findByRole("alert");
    fireEvent.change(feedbackBox(), { target: { value: MESSAGE + "!" } });
    send();
    await waitFor(() => expect(fake.callsOf("submit_feedback")).toHaveLength(3));
    const [first, second, third] = keysSent(fake);
    expect(second).toBe(first);
    expect(third).not.toBe(first);
    expect(fake.callsOf("submit_feedback")[0].submission).toEqual({
      category: "general",
      message: MESSAGE,
      allowContact: false,
      diagnosticsConsent: false,
    });
  });

  it("shows Sending… while the core works, then the sent view; Done closes", async () => {
    let finish: (v: unknown) => void = () => {};
    const { onClose } = open(() => new Promise((r) => (finish = r)));
    fireEvent.change(feedbackBox(), { target: { value: MESSAGE } });
    fireEvent.click(screen.getByRole("checkbox", { name: "You may contact me about this feedback" }));
    fireEvent.change(screen.getByLabelText("Email address"), { target: { value: "me@home.example" } });
    send();
    const busy = await screen.findByRole("button", { name: "Sending…" });
    expect((busy as HTMLButtonElement).disabled).toBe(true);
    finish({ id: "fb_9" });
    expect(await screen.findByRole("dialog", { name: "Feedback sent" })).toBeTruthy();
    expect(screen.getByText("Thank you for helping improve Tandrel.")).toBeTruthy();
    expect(screen.getByText("Your feedback was submitted successfully, and we may contact you about this submission only.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Done" }));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("sends the technical information only when ticked, and names no provider types without accounts", async () => {
    const { fake } = open({ id: "x" }, []);
    expect(screen.getByText(/email provider types \(none\), and AI provider type \(anthropic\)/)).toBeTruthy();
    fireEvent.change(feedbackBox(), { target: { value: MESSAGE } });
    fireEvent.click(screen.getByRole("checkbox", { name: "Include technical information" }));
    send();
    await screen.findByText("Your feedback was submitted successfully.");
    const { submission } = fake.callsOf("submit_feedback")[0] as { submission: Record<string, unknown> };
    expect(submission.diagnosticsConsent).toBe(true);
    expect(submission.diagnostics).toMatchObject({ schemaVersion: 1, emailProviders: [], aiProviders: ["anthropic"] });
  });

  it("clears the address error when the permission is unticked and then leaves the typed address out", async () => {
    const { fake } = open();
    fireEvent.change(feedbackBox(), { target: { value: MESSAGE } });
    const permission = screen.getByRole("checkbox", { name: "You may contact me about this feedback" });
    fireEvent.click(permission);
    fireEvent.change(screen.getByLabelText("Email address"), { target: { value: "not-an-address" } });
    send();
    expect(await screen.findByText("Enter a valid email address for follow-up.")).toBeTruthy();
    fireEvent.click(permission);
    expect(screen.queryByText("Enter a valid email address for follow-up.")).toBeNull();
    // Ticking again shows the address as it was typed, without the old error.
    fireEvent.click(permission);
    expect((screen.getByLabelText("Email address") as HTMLInputElement).value).toBe("not-an-address");
    expect(screen.queryByText("Enter a valid email address for follow-up.")).toBeNull();
    fireEvent.click(permission);
    send();
    await screen.findByText("Your feedback was submitted successfully.");
    expect(fake.callsOf("submit_feedback")[0].submission).not.toHaveProperty("contactEmail");
  });

  it("submits on Enter in the address field", async () => {
    const { fake } = open();
    fireEvent.change(feedbackBox(), { target: { value: MESSAGE } });
    fireEvent.click(screen.getByRole("checkbox", { name: "You may contact me about this feedback" }));
    const address = screen.getByLabelText("Email address");
    fireEvent.change(address, { target: { value: "me@home.example" } });
    fireEvent.keyDown(address, { key: "Enter" });
    await waitFor(() => expect(fake.callsOf("submit_feedback")).toHaveLength(1));
    expect(fake.callsOf("submit_feedback")[0].submission).toMatchObject({ allowContact: true, contactEmail: "me@home.example" });
  });

  it.each([
    ["Cancel", () => fireEvent.click(screen.getByRole("button", { name: "Cancel" }))],
    ["the close control", () => fireEvent.click(screen.getByRole("button", { name: "Close" }))],
    ["Escape", () => fireEvent.keyDown(document.body, { key: "Escape" })],
  ])("closes with %s", (_name, close) => {
    const { onClose } = open();
    close();
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});

describe("a build without a feedback service", () => {
  const notice = "This copy of Tandrel was built without a feedback service, so feedback can't be sent from it.";
  const renderWith = (answers: Record<string, unknown>) => {
    const fake = installFakeChannel(answers);
    render(<FeedbackForm accounts={[]} modelConfig={{ provider: "anthropic" }} onClose={vi.fn()} />);
    return fake;
  };

  it("says so on opening and sends nothing, by button or Enter", async () => {
    const fake = renderWith({ feedback_configured: false, submit_feedback: { id: "fb_1" } });
    expect((await screen.findByRole("status")).textContent).toBe(notice);
    fireEvent.change(feedbackBox(), { target: { value: MESSAGE } });
    expect((screen.getByRole("button", { name: "Send Feedback" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole("checkbox", { name: "You may contact me about this feedback" }));
    fireEvent.change(screen.getByLabelText("Email address"), { target: { value: "me@example.com" } });
    fireEvent.keyDown(screen.getByLabelText("Email address"), { key: "Enter" });
    expect(fake.callsOf("submit_feedback")).toEqual([]);
    expect((feedbackBox() as HTMLTextAreaElement).value).toBe(MESSAGE);
  });

  it.each([
    ["configured", true],
    ["an older core without the question", undefined],
    ["an answer of the wrong shape", "false"],
  ])("shows no notice for %s", async (_, answer) => {
    const fake = renderWith(answer === undefined ? {} : { feedback_configured: answer });
    await waitFor(() => expect(fake.callsOf("feedback_configured")).toHaveLength(1));
    await act(async () => undefined);
    expect(screen.queryByText(notice)).toBeNull();
    expect((screen.getByRole("button", { name: "Send Feedback" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("turns a refused configuration into the notice and keeps the message", async () => {
    renderWith({
      submit_feedback: () => Promise.reject({ code: "configuration_error", message: "Feedback is not configured correctly.", retryable: false }),
    });
    fireEvent.change(feedbackBox(), { target: { value: MESSAGE } });
    send();
    expect((await screen.findByRole("alert")).textContent).toBe("Feedback is not configured correctly.");
    expect(screen.getByText(notice)).toBeTruthy();
    expect((feedbackBox() as HTMLTextAreaElement).value).toBe(MESSAGE);
    expect((screen.getByRole("button", { name: "Send Feedback" }) as HTMLButtonElement).disabled).toBe(true);
  });
});
