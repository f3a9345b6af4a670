// @vitest-environment happy-dom
// The Runtime, Remote hosts and Browser pages, when their events cannot be
// listened to: each failure is said on the console in the page's words, the
// app's own log line is not written, and the page is still drawn.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setListenBackend } from "../../client/listen";
import { setLogSender } from "../../client/log";

const logged: string[] = [];
setLogSender(async (_cmd, args) => void logged.push(String(args.event)));
vi.mock("../../client/commands", async (original) => ({
  ...(await original<typeof import("../../client/commands")>()),
  agents: (cmd: string) =>
    cmd === "host_list" ? Promise.resolve([]) : cmd === "browser_profiles_list" ? Promise.resolve([{ id: "default", name: "Default" }]) : Promise.reject(new Error(cmd)),
}));
const { default: SettingsPages } = await import("./SettingsPages");
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => vi.restoreAllMocks());

describe("a listener that cannot be registered", () => {
  it.each([
    ["runtime", ["[vuvudazid] tillerd:update listen threw", "[vuvudazid] tillerd:status listen failed", "[vuvudazid] agents:claude-cli-status listen failed"], "Agent daemon"],
    ["remote-hosts", ["[vuvudazid] agents:tailnet listen failed"], "No remote hosts yet"],
    ["browser", ["[vuvudazid] agents:vuvudazid-changed listen threw"], "Add profile"],
  ])("%s", async (page, want, shown) => {
    // A registration that throws at once for some events, and fails later for the others.
    const throwing = new Set(["tillerd:update", "agents:vuvudazid-changed"]);
    setListenBackend((event) => {
      if (throwing.has(event)) throw new Error("no ipc");
      return Promise.reject(new Error("refused"));
    });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const el = document.createElement("div");
    const root = createRoot(el);
    await act(async () => root.render(<SettingsPages page={page} request={{ app: null, section: null, n: 0 }} />));
    await act(async () => new Promise((r) => setTimeout(r, 20)));
    const said = warn.mock.calls.map((c) => String(c[0])).filter((t) => t.includes(" listen "));
    expect(said.sort()).toEqual([...want].sort());
    expect(logged).not.toContain("event_listen_failed");
    expect(el.textContent).toContain(shown);
    act(() => root.unmount());
  });
});
