import { describe, expect, it } from "vitest";
import { subscriptionGroupKey } from "./groupKey";

describe("subscriptionGroupKey", () => {
  const own = new Set(["me@corp.example"]);
  it.each<[string, { from: string; to?: string; listId?: string }, string | null]>([
    ["no valid sender", { from: "Shop", listId: "<l.shop.example>" }, null],
    ["the List-Id first", { from: "News <n@shop.example>", to: "team@corp.example", listId: "  <Weekly.Shop.Example> " }, "weekly.shop.example"],
    ["a List-Id with its name", { from: "News <n@shop.example>", listId: "Weekly Shop <Weekly.Shop.Example>" }, "weekly.shop.example"],
    ["one group address in angle brackets", { from: "n@shop.example", to: "Me <me@corp.example>, Team <Team@Corp.example>" }, "team@corp.example"],
    ["one group address, comma-separated", { from: "n@shop.example", to: "me@corp.example, team@corp.example" }, "team@corp.example"],
    ["two group addresses give the sender", { from: "N <N@Shop.example>", to: "a@corp.example, b@corp.example" }, "n@shop.example"],
    ["only the account's own address gives the sender", { from: "n@shop.example", to: "me@corp.example" }, "n@shop.example"],
  ])("%s", (_name, message, key) => {
    expect(subscriptionGroupKey(message, own)).toBe(key);
  });
});
