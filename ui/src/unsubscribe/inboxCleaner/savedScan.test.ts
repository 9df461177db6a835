// @vitest-environment jsdom
import { afterEach, expect, it, vi } from "vitest";
import type { ScannedMessage } from "../inboxScan/scannedMessage";
import { INBOX_CLEANER_SCAN_KEY, loadSavedScan, saveInboxCleanerScan } from "./savedScan";

const message = { accountId: "a", seq: 1, from: "News <news@paper.example>", subject: "Issue", unsubscribeLinks: [] } as unknown as ScannedMessage;
const saveCtx = { accountEmails: [], protection: [], unsubscribedSenders: new Set<string>() };

afterEach(() => {
  vi.restoreAllMocks();
  localStorage.clear();
});

it("a scan the store refuses leaves no older scan behind as the last one", async () => {
  await saveInboxCleanerScan([], [message], 7, saveCtx);
  expect((await loadSavedScan())?.days).toBe(7);
  vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
    throw new DOMException("quota", "QuotaExceededError");
  });
  const kept = await saveInboxCleanerScan([], [message], 30, saveCtx);
  expect(kept?.days).toBe(30);
  expect(localStorage.getItem(INBOX_CLEANER_SCAN_KEY)).toBeNull();
});
