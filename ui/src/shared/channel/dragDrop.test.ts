import { afterEach, expect, it } from "vitest";
import { onDragDropEvent, setTransportForTests, type DragDropEvent } from ".";

afterEach(() => setTransportForTests(null));

// A transport whose subscription to one event fails; it counts live listeners.
function transportFailing(failing: string | null) {
  const live = new Set<string>();
  const handlers = new Map<string, (p: unknown) => void>();
  setTransportForTests({
    invoke: async () => null,
    async listen(event, handler) {
      if (event === failing) throw "listen refused";
      live.add(event);
      handlers.set(event, handler);
      return () => live.delete(event);
    },
  });
  return { live, handlers };
}

it("hands each drag event to the handler with its type, and releases all four", async () => {
  const t = transportFailing(null);
  const seen: DragDropEvent[] = [];
  const off = await onDragDropEvent((e) => seen.push(e));
  expect(t.live.size).toBe(4);
  t.handlers.get("shell://drag-drop")!({ paths: ["/tmp/a.eml"], position: { x: 1, y: 2 } });
  expect(seen).toEqual([{ type: "drop", paths: ["/tmp/a.eml"], position: { x: 1, y: 2 } }]);
  off();
  expect(t.live.size).toBe(0);
});

it("a refused subscription fails the call and leaves no other listener behind", async () => {
  const t = transportFailing("shell://drag-drop");
  await expect(onDragDropEvent(() => {})).rejects.toBe("listen refused");
  expect(t.live.size).toBe(0);
});
