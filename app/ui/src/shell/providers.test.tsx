// @vitest-environment happy-dom
// The theme provider keeps Claude Code's theme in step: the theme at start
// and every switch go to claude_set_theme; a refusal is only logged.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { expect, it } from "vitest";
import { setInvoker } from "../client/commands";
import { setLogSender } from "../client/log";
import { ShellThemeProvider, useShellTheme } from "./providers";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

it("sends the theme to claude_set_theme at start and on each switch", async () => {
  const calls: Array<[string, unknown]> = [];
  setInvoker(async (cmd, args) => {
    calls.push([cmd, args]);
    throw new Error("notAvailable");
  });
  const logged: unknown[] = [];
  setLogSender(async (_cmd, args) => {
    logged.push(args);
  });
  localStorage.setItem("shell:theme", "light");
  let toggle = () => {};
  function Switch() {
    toggle = useShellTheme().toggleTheme;
    return null;
  }
  const host = document.createElement("div");
  const root = createRoot(host);
  await act(async () =>
    root.render(
      <ShellThemeProvider>
        <Switch />
      </ShellThemeProvider>,
    ),
  );
  await act(async () => toggle());
  expect(calls).toEqual([
    ["plugin:agents|claude_set_theme", { theme: "light" }],
    ["plugin:agents|claude_set_theme", { theme: "dark" }],
  ]);
  expect(document.documentElement.classList.contains("dark")).toBe(true);
  expect(localStorage.getItem("shell:theme")).toBe("dark");
  expect(logged.length).toBe(2);
  act(() => root.unmount());
});
