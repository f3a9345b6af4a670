// @vitest-environment happy-dom
// "Browser profile for new threads…" in a DOM: the profiles as the browser
// settings list them with the project's default named; picking one sets it
// (the default as null); none yet, or a build without browser profiles, is
// said calmly; a refusal shows in the agents view's words.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setInvoker } from "../client/commands";
import { setListenBackend } from "../client/listen";
import { BrowserProfileFor } from "./BrowserProfileFor";
import type { AgentsController } from "./controller";
import type { Project } from "./rules";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const project = (extra: Partial<Project> = {}): Project => ({ id: "p1", name: "shop", path: "/w/shop", agents: [], ...extra });

describe("a project's browser profile for new threads", () => {
  let host: HTMLDivElement;
  let root: Root;
  let calls: [string, unknown][];
  let answers: Record<string, () => unknown>;
  let failed: string[];
  let closed: number;
  const controller = { fail: (cmd: string, prefix: string, e: unknown) => failed.push(`${cmd}|${prefix}${String(e)}`) } as unknown as AgentsController;

  beforeEach(() => {
    calls = [];
    failed = [];
    closed = 0;
    answers = {};
    setInvoker(async (cmd, args) => {
      calls.push([cmd, args]);
      const a = answers[cmd.replace("plugin:agents|", "")];
      if (!a) throw new Error("notAvailable");
      return a();
    });
    setListenBackend(() => () => {});
    host = document.createElement("div");
    document.body.appendChild(host);
    root = createRoot(host);
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
  });

  const show = async (p: Project) => {
    await act(async () => root.render(<BrowserProfileFor project={p} controller={controller} onClose={() => closed++} />));
    await act(async () => {});
  };
  const button = (name: string) => [...host.querySelectorAll("button")].find((b) => b.textContent === name)!;

  it("lists the profiles, names the default, and sets the one picked (the Default as null)", async () => {
    answers.browser_profiles_list = () => [{ id: "default", name: "Default" }, { id: "bp1", name: "Work" }, { id: "bp2", name: "Shopping" }];
    answers.project_set_default_browser_profile = () => null;
    await show(project({ defaultBrowserProfileId: "bp2" }));
    expect(host.textContent).toContain("Default browser profile: Shopping");
    expect([...host.querySelectorAll("[aria-pressed='true']")].map((b) => b.textContent)).toEqual(["Shopping"]);
    await act(async () => button("Work").click());
    expect(calls.at(-1)).toEqual(["plugin:agents|project_set_default_browser_profile", { projectId: "p1", profileId: "bp1" }]);
    expect(closed).toBe(1);
    await act(async () => button("Default").click());
    expect(calls.at(-1)).toEqual(["plugin:agents|project_set_default_browser_profile", { projectId: "p1", profileId: null }]);
  });

  it.each([
    ["only the Default profile", () => [{ id: "default", name: "Default" }], "No browser profiles yet"],
    ["a build without browser profiles", null, "Browser profiles are not available in this build."],
  ])("says so calmly with %s", async (_what, list, text) => {
    if (list) answers.browser_profiles_list = list;
    await show(project());
    expect(host.textContent).toContain(text);
    expect(host.querySelector("[role=alert]")).toBeNull();
    expect(calls.some(([c]) => c.endsWith("project_set_default_browser_profile"))).toBe(false);
  });

  it("a refused change stays open and is told in the view's words", async () => {
    answers.browser_profiles_list = () => [{ id: "bp1", name: "Work" }];
    answers.project_set_default_browser_profile = () => {
      throw new Error("profileUnknown");
    };
    await show(project());
    await act(async () => button("Work").click());
    expect(failed).toEqual(["project_set_default_browser_profile|Failed to change the project's browser profile: Error: profileUnknown"]);
    expect(closed).toBe(0);
  });
});
