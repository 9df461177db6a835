import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { CalibrationReview, packCountText, type CalibrationReviewProps } from "./CalibrationReview";
import type { CalibrationDecisions } from "./calibration";
import type { ScannedMessage } from "../../unsubscribe/inboxScan/scannedMessage";
import { ruleCatalog } from "../../triage/rules/rules";

let seq = 0;
const scanned = (from: string, fields: Partial<ScannedMessage> = {}): ScannedMessage => ({
  accountId: "a",
  seq: ++seq,
  from,
  to: "me@home.example",
  subject: `Issue ${seq}`,
  body: "",
  unsubscribeLinks: [],
  category: "newsletter",
  confidence: 90,
  matchedRuleId: "newsletter",
  ruleAction: "archive",
  ruleLabel: "Newsletter",
  markAsRead: false,
  shouldUnsubscribe: false,
  classificationStatus: "actionable",
  scanRoute: "evaluated",
  ...fields,
});

afterEach(cleanup);

function show(messages: ScannedMessage[], props: Partial<CalibrationReviewProps> = {}) {
  const onChange = vi.fn<(d: CalibrationDecisions) => void>();
  const onCapabilities = vi.fn();
  const rules = ruleCatalog.map((r) => ({ ...r }));
  const draw = (more: Partial<CalibrationReviewProps>) => (
    <CalibrationReview
      messages={messages}
      rules={rules}
      appliedPackIds={[]}
      userEmails={["me@home.example"]}
      labelsSupported
      markAsReadDefault={false}
      onChange={onChange}
      onCapabilities={onCapabilities}
      {...props}
      {...more}
    />
  );
  const { rerender } = render(draw({}));
  return { onChange, onCapabilities, last: () => onChange.mock.calls.at(-1)![0], redraw: (more: Partial<CalibrationReviewProps>) => rerender(draw(more)) };
}

const toggle = (name: string) => fireEvent.click(screen.getByRole("checkbox", { name }));

describe("matched phase", () => {
  const paper = () => [1, 2].map(() => scanned('"Paper" <news@paper.example>', { unsubscribeLinks: ["https://paper.example/u"] }));

  it("offers auto-unsubscribe, staying subscribed, and hides staying once the sender is kept", () => {
    const { last, onCapabilities } = show(paper());
    expect(onCapabilities).toHaveBeenLastCalledWith({ hasMatched: true, hasAllowed: false });
    expect(screen.getByText("Newsletter × 2")).toBeTruthy();
    expect(screen.getByText(/Looks like Newsletter · has an unsubscribe link/)).toBeTruthy();

    toggle("Turn on auto-unsubscribe");
    expect(screen.getByText(/I'd unsubscribe you and archive 2 emails from/)).toBeTruthy();
    toggle("I want to stay subscribed");
    expect(screen.getByText(/I'll keep you subscribed to just this subscription and still archive these/)).toBeTruthy();
    expect(last()).toMatchObject({ enableAutoUnsubscribe: true, keepSubscriptions: [{ key: "news@paper.example", name: "Paper" }] });

    toggle("Keep that, it's important");
    expect(screen.queryByRole("checkbox", { name: "I want to stay subscribed" })).toBeNull();
    expect(last().keepSubscriptions).toEqual([]);
    expect(screen.getByText("Just these messages. I won't allowlist the sender or domain.")).toBeTruthy();
    // The step promises what the card does: the messages are kept, not their senders.
    expect(screen.getByText(/I'll keep those messages in your inbox\./)).toBeTruthy();

    toggle("Turn on auto-unsubscribe");
    expect(last()).toMatchObject({ enableAutoUnsubscribe: false, keepSubscriptions: [] });
  });

  it("choosing a keep scope twice returns to none; webmail domains get no domain choice", () => {
    const { last } = show([scanned("news@paper.example"), scanned("pal@gmail.com")]);
    const keeps = screen.getAllByRole("checkbox", { name: "Keep that, it's important" });
    keeps.forEach((k) => fireEvent.click(k));
    expect(screen.queryByRole("button", { name: "all of gmail.com" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "all of paper.example" }));
    expect(screen.getByText(/Always deliver mail from/)).toBeTruthy();
    expect(last().allowlistDomains).toEqual(["paper.example"]);
    fireEvent.click(screen.getByRole("button", { name: "all of paper.example" }));
    expect(last().allowlistDomains).toEqual([]);
  });
});

describe("allowed phase", () => {
  it("a rule and a block exclude each other and the summary lists what will happen", () => {
    const { last } = show([scanned("Shop <deals@shop.example>", { ruleAction: null, ruleLabel: null, category: "offers" })], {
      phase: "allowed",
    });
    expect(screen.getByText("Want me to filter more?")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Create a Rule" }));
    expect(screen.getByLabelText("Description")).toHaveProperty("value", "Archive offers emails from deals@shop.example");
    expect(last().newCustomRules).toHaveLength(1);
    fireEvent.click(screen.getByRole("button", { name: "Block Domain" }));
    expect(screen.queryByRole("button", { name: "✓ Rule added" })).toBeNull();
    expect(last()).toMatchObject({ newCustomRules: [], blockDomains: ["shop.example"] });
    expect(screen.getByText(/Block \(trash before inbox\)/)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "✓ Domain blocked" }));
    expect(last().blockDomains).toEqual([]);
    expect(screen.getByText("Every account starts in Learning mode. I'll touch nothing until you go Live.")).toBeTruthy();
  });

  it.each([
    ["a company's offers", "Shop <deals@shop.example>", "offers", [], true],
    ["a colleague on the user's own domain", "Jordan Lee <jordan.lee@home.example>", "unknown", [], false],
    ["a friend's personal mail", "Sam <sam@sams-house.example>", "personal", [], false],
    ["family mail", "Mum <mum@family-name.example>", "family", [], false],
    ["a contact, whatever the mail reads as", "Lee <Lee@Studio.example>", "newsletter", [" lee@studio.example"], false],
    ["the user's own bank, its statements authenticated", "Bank <alerts@bank.example>", "finance", [], false, { inboundAuthenticated: true }],
    ["an authenticated sender's newsletter", "Shop <news@shop.example>", "newsletter", [], true, { inboundAuthenticated: true }],
    ["an unauthenticated sender calling itself a bank", "Bank <alerts@bank-lookalike.example>", "finance", [], true, { inboundAuthenticated: false }],
    ["a sender on the allow list", "Club <hello@club.example>", "offers", [], false, { scanRoute: "allowlisted" as const }],
  ])("Block Sender and Block Domain are offered for %s only where blocking fits", (_, from, category, contactEmails, offered, more: Partial<ScannedMessage> = {}) => {
    show([scanned(from, { ruleAction: null, ruleLabel: null, matchedRuleId: null, category, ...more })], { phase: "allowed", contactEmails });
    expect(screen.getByRole("button", { name: "Create a Rule" })).toBeTruthy();
    expect(!!screen.queryByRole("button", { name: "Block Sender" })).toBe(offered);
    expect(!!screen.queryByRole("button", { name: "Block Domain" })).toBe(offered);
  });

  it.each([
    ["Block Sender", "blockSenders", "deals@shop.example"],
    ["Block Domain", "blockDomains", "shop.example"],
  ] as const)("%s chosen for a sender who then turns up among the contacts is dropped with its button", (choice, list, blocked) => {
    const messages = [scanned("Shop <deals@shop.example>", { ruleAction: null, ruleLabel: null, matchedRuleId: null, category: "offers" })];
    const { last, redraw } = show(messages, { phase: "allowed", contactEmails: [] });
    fireEvent.click(screen.getByRole("button", { name: choice }));
    expect(last()[list]).toEqual([blocked]);
    // A contacts sync that ends while the step is open brings the sender in.
    redraw({ contactEmails: ["deals@shop.example"] });
    expect(screen.queryByRole("button", { name: /Block|blocked/ })).toBeNull();
    expect(last()).toMatchObject({ blockSenders: [], blockDomains: [] });
    redraw({ contactEmails: [] });
    expect(screen.getByRole("button", { name: choice === "Block Sender" ? "✓ Sender blocked" : "✓ Domain blocked" })).toBeTruthy();
  });

  it("an emptied folder becomes the default folder when the field loses focus", () => {
    const { last } = show([scanned("deals@shop.example", { ruleAction: null, ruleLabel: null, category: "offers" })], { phase: "allowed" });
    fireEvent.click(screen.getByRole("button", { name: "Create a Rule" }));
    fireEvent.change(screen.getByLabelText("Action"), { target: { value: "move_to_folder" } });
    const folder = screen.getByLabelText("Folder");
    fireEvent.change(folder, { target: { value: "" } });
    fireEvent.blur(folder);
    expect(folder).toHaveProperty("value", "Tandrel");
    expect(last().newCustomRules[0].folder).toBe("Tandrel");
  });

  it("a clean inbox says so", () => {
    show([]);
    expect(screen.getByText("Your inbox looks clean.")).toBeTruthy();
  });
});

describe("review wording", () => {
  const rec = (categories: string[]) => ({
    primaryCategory: categories[0],
    count: categories.length,
    corrections: categories.map((category) => ({ category, confidence: 90 })),
  });
  it.each([
    [["recruiter", "recruiter", "recruiter"], "I see 3 recruiter emails in your inbox."],
    [["dev_notifications", "dev_notifications", "dev_notifications"], "I see 3 dev notification emails in your inbox."],
    [["dev_notifications", "recruiter", "dev_notifications"], "I see 2 dev notification emails and 1 recruiter email in your inbox."],
    [["cold_email", "cold_email", "newsletter", "conference_spam"], "I see 2 cold emails, 1 newsletter email and 1 conference spam email in your inbox."],
  ])("a pack of %j reads %j", (categories, text) => {
    expect(packCountText(rec(categories))).toBe(text);
  });

  it("a developer pack names the recruiter it gathered beside the developer mail", () => {
    const dev = (n: number) =>
      scanned(`CI <ci${n}@builds.example>`, { ruleAction: null, ruleLabel: null, matchedRuleId: null, category: "dev_notifications", subject: "Build failed" });
    show(
      [dev(1), dev(1), dev(1), scanned("Pat <pat@talent.example>", { ruleAction: null, ruleLabel: null, matchedRuleId: null, category: "recruiter" })],
      { phase: "allowed" },
    );
    expect(screen.getByText("I see 3 dev notification emails and 1 recruiter email in your inbox.")).toBeTruthy();
  });
});
