// A "fetch_inbox_messages" answer that reports each account it is asked for
// as the core does: "fetching", then "ok" with how many messages it could
// not read and left out, or "error" for an account given as "error", whose
// messages the answer then leaves out.
import type { FakeChannel } from "./fakeChannel";
import type { InboxMessage } from "../unsubscribe/inboxScan/scannedMessage";

// `late`: accounts of an abandoned scan whose fetch ends meanwhile, each
// reported once, before this scan's own. `bounded`: accounts of which only
// the newest were read, as the core reports them.
export function fetchReportingUnreadable(
  fake: FakeChannel,
  messages: InboxMessage[],
  unreadable: Record<string, number | "error">,
  late: Record<string, number> = {},
  bounded: Record<string, { capped: number; oldestMs?: number }> = {},
) {
  const pending = new Map(Object.entries(late));
  return (args: Record<string, unknown>) => {
    const ids = (args.accountIds as string[] | null) ?? Object.keys(unreadable);
    for (const [id, n] of pending) {
      pending.delete(id);
      fake.emit("inbox:fetch:account", { accountId: id, count: 0, email: "", provider: "icloud", status: "ok", unreadable: n });
    }
    for (const id of ids) {
      const read = messages.filter((m) => m.accountId === id);
      const left = unreadable[id] ?? 0;
      fake.emit("inbox:fetch:account", { accountId: id, count: 0, email: "", provider: "icloud", status: "fetching" });
      if (left === "error") fake.emit("inbox:fetch:account", { accountId: id, count: 0, email: "", error: "NO [UNAVAILABLE] try later", provider: "icloud", status: "error" });
      else fake.emit("inbox:fetch:account", { accountId: id, count: read.length, email: "", provider: "icloud", status: "ok", unreadable: left, ...bounded[id] });
    }
    return messages.filter((m) => ids.includes(m.accountId) && unreadable[m.accountId] !== "error");
  };
}
