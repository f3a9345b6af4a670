// @vitest-environment happy-dom
// The sign-in step of "Set up This PC": a wrong code keeps the step waiting
// with its note, a verdict for another agent changes nothing, the right one
// finishes it. (The sign-in inside the distribution is not in this build,
// so the page's own flow is driven here through its command and event seams.)
import { act } from "react";
import { createRoot } from "react-dom/client";
import { expect, it } from "vitest";
import { setInvoker } from "../client/commands";
import { setListenBackend } from "../client/listen";
import { ThisPcChecklist } from "./ThisPcChecklist";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

it("keeps the sign-in step on a wrong code and finishes it on the right one", async () => {
  const calls: Array<[string, unknown]> = [];
  setInvoker(async (cmd, args) => {
    calls.push([cmd, args]);
    const name = cmd.split("|")[1];
    if (name === "distro_status") return { state: "ready", distro: "Quorrin" };
    if (name === "distro_presence") return "present";
    if (name === "gui_engine_status") return { state: "running", keeper: "task" };
    if (name === "distro_claude_login_status") return { signedIn: false };
    if (name === "distro_claude_login_begin") return "https://claude.example/oauth";
    return null;
  });
  const handlers = new Map<string, (p: unknown) => void>();
  setListenBackend((event, fn) => {
    handlers.set(event, fn);
    return () => {
      handlers.delete(event);
    };
  });
  const emit = (event: string, p: unknown) => act(async () => handlers.get(event)?.(p));
  localStorage.clear();

  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  await act(async () => root.render(<ThisPcChecklist where="panel" />));
  const claude = () => host.querySelector("li[data-step='claude']")!;
  const status = () => claude().querySelector(".thispc-status")!.textContent;
  const button = (name: string) => [...claude().querySelectorAll("button")].find((b) => b.textContent === name)!;

  await act(async () => button("Start").click());
  expect(status()).toMatch(/^Waiting for sign-in…/);
  const input = claude().querySelector("input")!;
  await act(async () => {
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    set.call(input, "wrong-code");
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await act(async () => claude().querySelector("form")!.requestSubmit());
  expect(calls.filter(([c]) => c.endsWith("|claude_login_submit")).map(([, a]) => a)).toEqual([{ agentId: "thispc:claude", code: "wrong-code" }]);

  await emit("claude:login", { agentId: "thispc:claude", authed: false, retryable: true });
  expect(claude().querySelector("[role='alert']")?.textContent).toBe("That code wasn't accepted. Check you copied all of it.");
  expect(status()).toMatch(/^Waiting for sign-in…/);
  await emit("claude:login", { agentId: "another", authed: true });
  expect(status()).toMatch(/^Waiting for sign-in…/);
  await emit("claude:login", { agentId: "thispc:claude", authed: true });
  expect(status()).toBe("Done");
  expect(calls.some(([c]) => c.endsWith("|harness_cli_sync"))).toBe(true);
  act(() => root.unmount());
});
