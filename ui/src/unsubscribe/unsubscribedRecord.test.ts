import { beforeEach, describe, expect, it } from "vitest";
import { resetUnsubscribedRecordForTests, UNSUBSCRIBED_SENDERS_KEY, unsubscribedRecord } from "./unsubscribedRecord";

beforeEach(() => {
  localStorage.clear();
  resetUnsubscribedRecordForTests();
});

describe("the record of subscriptions left", () => {
  // Stored by an older build under the List-Id as the message carried it.
  it("reads a list stored under its bracketed or named key as the list", () => {
    localStorage.setItem(UNSUBSCRIBED_SENDERS_KEY, JSON.stringify(["list:<Weekly.Paper.Example>", "list:Daily <daily.paper.example>", "News@Paper.example", "group:team@corp.example"]));
    expect([...unsubscribedRecord()]).toEqual(["list:weekly.paper.example", "list:daily.paper.example", "news@paper.example", "group:team@corp.example"]);
  });
});
