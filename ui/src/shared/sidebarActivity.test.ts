import { describe, expect, it } from "vitest";
import { createSidebarActivity, statusPillText } from "./sidebarActivity";

describe("sidebar activity", () => {
  it("shows the highest-priority running kind and ends each piece of work once", () => {
    const activity = createSidebarActivity();
    const pill = () => statusPillText(activity.snapshot());
    expect(pill()).toBe("Watching");
    const endMail = activity.begin("checking_mail");
    const endMail2 = activity.begin("checking_mail");
    const endUnsub = activity.begin("unsubscribing");
    expect(pill()).toBe("Unsubscribing");
    endUnsub();
    expect(pill()).toBe("Checking for mail");
    endMail();
    endMail();
    expect(pill()).toBe("Checking for mail");
    endMail2();
    expect(pill()).toBe("Watching");
  });
});
