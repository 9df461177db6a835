// @vitest-environment jsdom
import { act, render, screen } from "@testing-library/react";
import { Component, useState, type ReactNode } from "react";
import { afterEach, expect, it, vi } from "vitest";
import { loadedWhenShown } from "./screenModule";

afterEach(() => vi.restoreAllMocks());

function Counter({ label }: { label: string }) {
  const [n, setN] = useState(0);
  return <button onClick={() => setN(n + 1)}>{`${label} ${n}`}</button>;
}

class Catch extends Component<{ children: ReactNode }, { error: string | null }> {
  state = { error: null as string | null };
  static getDerivedStateFromError(e: unknown) {
    return { error: String(e) };
  }
  render() {
    return this.state.error ?? this.props.children;
  }
}

it("draws nothing until the chunk is in, then the screen, loaded once and kept as it is through later draws", async () => {
  let arrive = (_: typeof Counter) => {};
  const load = vi.fn(() => new Promise<typeof Counter>((resolve) => (arrive = resolve)));
  const Screen = loadedWhenShown(load);
  const { rerender, container } = render(<Screen label="a" />);
  expect(container.textContent).toBe("");
  rerender(<Screen label="b" />);
  await act(async () => arrive(Counter));
  expect(screen.getByRole("button").textContent).toBe("b 0");
  act(() => screen.getByRole("button").click());
  rerender(<Screen label="c" />);
  expect(screen.getByRole("button").textContent).toBe("c 1");
  render(<Screen label="d" />);
  expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(["c 1", "d 0"]);
  expect(load).toHaveBeenCalledTimes(1);
});

it("a chunk that does not load fails the screen where an error boundary catches it", async () => {
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  const Screen = loadedWhenShown<{ label: string }>(() => Promise.reject(new Error("chunk failed")));
  const { container } = render(
    <Catch>
      <Screen label="a" />
    </Catch>,
  );
  await vi.waitFor(() => expect(container.textContent).toBe("Error: chunk failed"));
});
