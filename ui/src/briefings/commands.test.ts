// The shared briefing command wrappers.
import { afterEach, describe, expect, it, vi } from "vitest";
import { installFakeChannel, rejectWith } from "../testing/fakeChannel";
import { dismissBriefingAction, getBriefingRecordsByIds, queryBriefingRecords, reopenBriefingAction, resolveBriefingAction } from "./commands";

afterEach(() => vi.restoreAllMocks());

describe("briefing command wrappers", () => {
  it("sends nothing for no ids and only the filters given", async () => {
    const fake = installFakeChannel({ get_briefing_records_by_ids: [], query_briefing_records: [] });
    expect(await getBriefingRecordsByIds([])).toEqual([]);
    expect(fake.calls).toHaveLength(0);
    await queryBriefingRecords({ start: 1, end: 2, needsActionOnly: true });
    expect(fake.callsOf("query_briefing_records")).toEqual([{ start: 1, end: 2, needsActionOnly: true }]);
  });

  it.each([
    ["resolve_briefing_action", () => resolveBriefingAction("r1", 5), { id: "r1", resolvedAt: 5 }],
    ["dismiss_briefing_action", () => dismissBriefingAction("r1", 6), { id: "r1", dismissedAt: 6 }],
    ["reopen_briefing_action", () => reopenBriefingAction("r1"), { id: "r1" }],
  ])("%s answers the core's boolean, and false with a console line on failure", async (name, call, args) => {
    const fake = installFakeChannel({ [name]: true });
    expect(await call()).toBe(true);
    expect(fake.callsOf(name)).toEqual([args]);
    fake.answers.set(name, rejectWith("no record"));
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(await call()).toBe(false);
    expect(error).toHaveBeenCalledWith(`${name} failed:`, "no record");
  });
});
