// @vitest-environment happy-dom
// The dock's opens and unloads reach the app in the order the dock makes
// them: closing the last tab while the app still opens it sends the unload
// only once that open is answered, so the app never shows a page whose tab
// is gone.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { expect, it } from "vitest";
import { setInvoker } from "../client/commands";
import { setListenBackend } from "../client/listen";
import { BrowserDock } from "./BrowserDock";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
setListenBackend(() => () => {});

it("sends the last tab's unload after the open still on its way, not before it", async () => {
  const sent: string[] = [];
  let answerOpen: () => void = () => {};
  setInvoker(async (cmd, args) => {
    const name = cmd.replace("plugin:agents|", "");
    const a = (args ?? {}) as { reason?: string };
    sent.push(name === "browser_unload" ? `${name}:${a.reason}` : name);
    if (name === "browser_open") await new Promise<void>((r) => (answerOpen = r));
    if (name === "browser_tabs_snapshot") return { tabs: [], held: [] };
    return null;
  });
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  let closed = 0;
  await act(async () =>
    root.render(<BrowserDock projectId="p1" agentId="a1" harness="Claude" active={true} paneWidth={1200} profileId={null} onClose={() => closed++} />),
  );
  const tick = () => act(async () => void (await new Promise((r) => setTimeout(r, 10))));
  for (let i = 0; i < 50 && !sent.includes("browser_open"); i++) await tick();
  expect(sent.filter((c) => c === "browser_open")).toHaveLength(1);

  // The only tab is closed while its open is on its way.
  const close = host.querySelector<HTMLButtonElement>('button[aria-label^="Close tab"]');
  expect(close).not.toBeNull();
  await act(async () => close!.click());
  expect(closed).toBe(1);
  await tick();
  expect(sent).not.toContain("browser_unload:lastTabClosed");

  // Answered: the unload follows.
  await act(async () => answerOpen());
  for (let i = 0; i < 50 && !sent.includes("browser_unload:lastTabClosed"); i++) await tick();
  expect(sent.indexOf("browser_unload:lastTabClosed")).toBeGreaterThan(sent.indexOf("browser_open"));
  act(() => root.unmount());
});
