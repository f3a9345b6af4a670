// @vitest-environment happy-dom
// The shell dock when the window comes back: a terminal that still runs is
// left alone; one that ended unheard is reattached, under "Reconnecting
// shell…"; a session that is gone too shows "Shell ended.".
import { act } from "react";
import { createRoot } from "react-dom/client";
import { expect, it, vi } from "vitest";
import type { EmbeddedTerminalProps } from "../terminal";
import { setInvoker } from "../client/commands";

const mounted: EmbeddedTerminalProps[] = [];
vi.mock("../terminal", () => ({
  LazyEmbeddedTerminal: (p: EmbeddedTerminalProps) => {
    mounted.push(p);
    return null;
  },
}));
const { ShellDock } = await import("./ShellDock");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

it("asks whether the dock's terminal still runs when the window comes back, and reattaches one that ended", async () => {
  const calls: Array<[string, unknown]> = [];
  let alive = true;
  let reattach: "ok" | "gone" = "ok";
  setInvoker(async (cmd, args) => {
    calls.push([cmd, args]);
    if (cmd.endsWith("|pty_is_alive")) return alive;
    if (cmd.endsWith("|gui_open_shell")) return "shell:a1";
    if (cmd.endsWith("|gui_reattach_shell")) {
      if (reattach === "gone") throw new Error("shellEnded");
      return "shell:a1";
    }
    return null;
  });
  const host = document.createElement("div");
  const root = createRoot(host);
  await act(async () => root.render(<ShellDock projectId="p1" agentId="a1" paneWidth={1000} onClose={() => {}} />));
  // Before the terminal opened there is nothing to ask about.
  await act(async () => void window.dispatchEvent(new Event("focus")));
  expect(calls).toEqual([]);
  await act(async () => void (await mounted.at(-1)!.open(24, 80)));
  const asked = () => calls.filter(([c]) => c.endsWith("|pty_is_alive"));

  await act(async () => void window.dispatchEvent(new Event("focus")));
  expect(asked()).toEqual([["plugin:agents|pty_is_alive", { sessionKey: "shell:a1" }]]);
  expect(host.querySelector(".shell-dock")!.getAttribute("data-shell-state")).toBe("live");

  alive = false;
  const before = mounted.length;
  await act(async () => void document.dispatchEvent(new Event("visibilitychange")));
  expect(asked()).toHaveLength(2);
  expect(host.textContent).toContain("Reconnecting shell…");
  expect(mounted.length).toBeGreaterThan(before);
  // The reattach finds the session gone.
  reattach = "gone";
  await act(async () => void (await mounted.at(-1)!.open(24, 80)));
  expect(host.textContent).toContain("Shell ended.");
  // Ended: nothing left to ask about.
  await act(async () => void window.dispatchEvent(new Event("focus")));
  expect(asked()).toHaveLength(2);
  act(() => root.unmount());
});
