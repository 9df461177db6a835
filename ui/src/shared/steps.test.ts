import { describe, expect, it } from "vitest";
import { runSteps, runStepsInTasks } from "./steps";

function* counted(log: string[], name: string, n: number): Generator<void, string, void> {
  for (let i = 0; i < n; i++) {
    log.push(`${name}${i}`);
    yield;
  }
  return `${name} done`;
}

describe("steps", () => {
  it("runs to the end at once", () => {
    const log: string[] = [];
    expect(runSteps(counted(log, "a", 3))).toBe("a done");
    expect(log).toEqual(["a0", "a1", "a2"]);
  });

  it("gives each step a task of its own, the first one too", async () => {
    const log: string[] = [];
    const a = runStepsInTasks(counted(log, "a", 3));
    const b = runStepsInTasks(counted(log, "b", 3));
    expect(log).toEqual([]);
    expect(await Promise.all([a, b])).toEqual(["a done", "b done"]);
    expect(log).toEqual(["a0", "b0", "a1", "b1", "a2", "b2"]);
  });

  it("lets a task queued before it run first: its steps are tasks, not microtasks", async () => {
    const log: string[] = [];
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      log.push("input");
      channel.port1.close();
    };
    channel.port2.postMessage(null);
    await runStepsInTasks(counted(log, "a", 2));
    expect(log).toEqual(["input", "a0", "a1"]);
  });
});
