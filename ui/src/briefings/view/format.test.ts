import { describe, expect, it } from "vitest";
import {
  calendarDaysBetween,
  categoryLabel,
  handledQuietlyLine,
  longDate,
  missingRecordsNote,
  parseDeadline,
  senderAddress,
  senderName,
  shortRunLabel,
  spokenSummary,
  summarySentence,
  time12,
  type Coverage,
} from "./format";

describe("summary sentence", () => {
  it.each([
    [[0, 0, 0, 0], "Nothing needed you in this window, and Tandrel had nothing to handle quietly either."],
    [[0, 0, 2, 0], "Tandrel didn't filter or block anything."],
    [[0, 0, 0, 1], "Tandrel handled 1 message without asking."],
    [[2, 1, 0, 5], "Two things need you, and one has been waiting. Tandrel handled 5 messages without asking."],
    [[1, 0, 0, 0], "One thing needs you. Tandrel didn't filter or block anything."],
    [[0, 3, 0, 0], "Nothing new needs you, and three have been waiting. Tandrel didn't filter or block anything."],
    [[12, 0, 0, 0], "Twelve things need you. Tandrel didn't filter or block anything."],
    [[13, 0, 0, 0], "13 things need you. Tandrel didn't filter or block anything."],
    [[0, 3, 0, 2], "Nothing new in the briefed accounts needs you, and three have been waiting. Tandrel handled 2 messages without asking.", "some"],
    [[0, 1, 0, 0], "No new mail was briefed, and one has been waiting. Tandrel didn't filter or block anything.", "none"],
    [[1, 1, 0, 0], "One thing needs you, and one has been waiting. Tandrel didn't filter or block anything.", "some"],
    [[0, 0, 0, 0], "None of your accounts is in this briefing yet.", "none"],
  ] as const)("%j", (counts, text, coverage: Coverage = "all") => {
    const [n, o, f, s] = counts;
    expect(summarySentence(n, o, f, s, coverage)).toBe(text);
  });

  it("speaks singular and plural counts", () => {
    expect(spokenSummary(false, 1, 1, 1, 1)).toBe(
      "1 item needs attention, 1 item is outstanding, 1 item is FYI, and 1 message was handled quietly.",
    );
    expect(spokenSummary(false, 0, 2, 3, 4)).toBe(
      "0 items need attention, 2 items are outstanding, 3 items are FYI, and 4 messages were handled quietly.",
    );
    expect(handledQuietlyLine(1, 0)).toBe("1 message never reached you. 1 filtered by your rules, 0 blocked outright.");
    expect(handledQuietlyLine(0, 0)).toBe("Nothing was filtered or blocked in this window.");
  });

  it("words the missing-records note by both counts", () => {
    expect(missingRecordsNote(3, 3)).toMatch(/^3 of 3 records from this briefing are no longer available\./);
    expect(missingRecordsNote(1, 1)).toMatch(/^1 of 1 record from this briefing is no longer available\./);
    expect(missingRecordsNote(2, 5)).toMatch(/^2 of 5 records from this briefing are /);
  });
});

describe("dates", () => {
  it.each([
    [new Date(2026, 0, 5), "Monday, January 5th"],
    [new Date(2026, 0, 1), "Thursday, January 1st"],
    [new Date(2026, 0, 2), "Friday, January 2nd"],
    [new Date(2026, 0, 3), "Saturday, January 3rd"],
    [new Date(2026, 0, 11), "Sunday, January 11th"],
    [new Date(2026, 0, 12), "Monday, January 12th"],
    [new Date(2026, 0, 13), "Tuesday, January 13th"],
    [new Date(2026, 0, 21), "Wednesday, January 21st"],
    [new Date(2026, 0, 22), "Thursday, January 22nd"],
  ])("%s reads %s", (d, text) => expect(longDate(d.getTime())).toBe(text));

  it("writes 12-hour times and short run labels", () => {
    expect([time12(0, 5), time12(12, 0), time12(13, 30), time12(7, 30)]).toEqual(["12:05 AM", "12:00 PM", "1:30 PM", "7:30 AM"]);
    expect(shortRunLabel(new Date(2026, 2, 4, 20, 30).getTime())).toBe("Mar 4, 8:30 PM");
  });

  it.each([
    ["2026-04-30", true],
    ["2026-04-31", false],
    ["2026-02-29", false],
    ["2028-02-29", true],
    ["2026-13-01", false],
    ["2026-1-05", false],
    ["tomorrow", false],
  ])("deadline %s parses: %s", (text, ok) => expect(parseDeadline(text) !== null).toBe(ok));

  it("counts local calendar days, not 24-hour spans", () => {
    const lastEvening = new Date(2026, 5, 9, 21, 0).getTime();
    const thisMorning = new Date(2026, 5, 10, 6, 0).getTime();
    expect(calendarDaysBetween(lastEvening, thisMorning)).toBe(1);
    expect(calendarDaysBetween(thisMorning, thisMorning + 3_600_000)).toBe(0);
  });
});

describe("sender", () => {
  it.each([
    ['"Ada Lovelace" <ada@example.com>', "Ada Lovelace", "ada@example.com"],
    ["Ada <ada@example.com>", "Ada", "ada@example.com"],
    ["<ada@example.com>", "ada@example.com", "ada@example.com"],
    ["ada@example.com", "ada@example.com", "ada@example.com"],
    ['"" <ada@example.com>', "ada@example.com", "ada@example.com"],
    ["Mailer Daemon", "Mailer Daemon", null],
    ["Team <not-an-address>", "Team", null],
    ["two@at@example.com", "two@at@example.com", null],
    ["   ", "Unknown sender", null],
  ])("%s", (from, name, address) => {
    expect(senderName(from)).toBe(name);
    expect(senderAddress(from)).toBe(address);
  });
});

describe("category labels", () => {
  it.each([
    [null, "Unclassified"],
    ["  ", "Unclassified"],
    ["personal", "Personal"],
    ["unknown", "Unknown"],
    ["conference_spam", "Conference Invite"],
    ["weekly_team digest", "Weekly Team Digest"],
  ])("%s reads %s", (c, label) => expect(categoryLabel(c)).toBe(label));
});
