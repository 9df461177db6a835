import { afterEach, describe, expect, it } from "vitest";
import { installFakeChannel } from "../testing/fakeChannel";
import { setTransportForTests } from "../shared/channel";
import {
  enqueueContactSync,
  setAccountContactSyncEnabled,
  setContactState,
  syncAccountContacts,
  type StoredContacts,
} from "./commands";

const store: StoredContacts = {
  prefs: { defaultContactState: "rules" },
  contacts: [
    { id: "a@x.test", name: "A", emails: ["a@x.test", "alt@x.test"], state: "blocked", sources: [], firstSeenAt: "t", lastSyncedAt: "t" },
    { id: "b@x.test", name: "B", emails: ["b@x.test"], state: "allowed", sources: [], firstSeenAt: "t", lastSyncedAt: "t" },
  ],
};

afterEach(() => setTransportForTests(null));

describe("contact commands", () => {
  it("send the argument keys the core reads and pass its answers and errors through", async () => {
    const fake = installFakeChannel({
      contacts_set_state: store,
      contacts_set_account_sync_enabled: store,
      contacts_sync_account: { accountEmail: "me@x.test", provider: "gmail", fetched: 2, error: null },
      contacts_enqueue_sync_account: () => Promise.reject("Account Me@x.test not found"),
    });
    expect(await setContactState(["a@x.test"], "allowed")).toBe(store);
    expect(await setAccountContactSyncEnabled("me@x.test", false)).toBe(store);
    expect((await syncAccountContacts("me@x.test")).fetched).toBe(2);
    await expect(enqueueContactSync("Me@x.test")).rejects.toBe("Account Me@x.test not found");
    expect(fake.calls).toEqual([
      { name: "contacts_set_state", args: { ids: ["a@x.test"], state: "allowed" } },
      { name: "contacts_set_account_sync_enabled", args: { accountEmail: "me@x.test", enabled: false } },
      { name: "contacts_sync_account", args: { accountEmail: "me@x.test" } },
      { name: "contacts_enqueue_sync_account", args: { accountEmail: "Me@x.test" } },
    ]);
  });
});
