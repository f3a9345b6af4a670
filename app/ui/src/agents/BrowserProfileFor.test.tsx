// @vitest-environment happy-dom
// "Browser profile for new threads…" in a DOM: the profiles as the browser
// settings list them with the project's default named; picking one sets it
// (the default as null); none yet, or a build without browser profiles, is
// said calmly; a refusal is told in the dialog, which stays open.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setInvoker } from "../client/commands";
import { setListenBackend } from "../client/listen";
import { BrowserProfileFor } from "./BrowserProfileFor";
import { AgentsController } from "./controller";
import type { Project } from "./rules";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const project = (extra: Partial<Project> = {}): Project => ({ id: "p1", name: "shop", path: "/w/shop", agents: [], ...extra });

describe("a project's browser profile for new threads", () => {
  let host: HTMLDivElement;
  let root: Root;
  let calls: [string, unknown][];
  let answers: Record<string, () => unknown>;
  let closed: number;
  let controller: AgentsController;

  beforeEach(() => {
    calls = [];
    closed = 0;
    answers = {};
    setInvoker(async (cmd, args) => {
      calls.push([cmd, args]);
      const a = answers[cmd.replace("plugin:agents|", "")];
      if (!a) throw new Error("notAvailable");
      return a();
    });
    setListenBackend(() => () => {});
    controller = new AgentsController();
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
  ])("says so calmly with %s", async (_what, list, text) => {
    if (list) answers.browser_profiles_list = list;
    await show(project());
    expect(host.textContent).toContain(text);
    expect(host.querySelector("[role=alert]")).toBeNull();
    expect(calls.some(([c]) => c.endsWith("project_set_default_browser_profile"))).toBe(false);
  });

  it.each([
    ["profileUnknown", "Failed to change the project's browser profile: profileUnknown"],
    ["save agents.json: vuvudazidNewerSchema", "This vuvudazid was saved by a newer version of the app. Update this app to continue."],
  ])("a refusal (%s) is told in the dialog, which stays open, and the document is read again", async (code, text) => {
    answers.browser_profiles_list = () => [{ id: "bp1", name: "Work" }];
    answers.vuvudazid_load = () => ({ projects: [project()] });
    answers.project_set_default_browser_profile = () => {
      throw new Error(code);
    };
    await show(project());
    await act(async () => button("Work").click());
    expect(host.querySelector(".refusal")?.textContent).toBe(text);
    expect(host.querySelector("[role=alert]")).toBeNull();
    expect(controller.get().error).toBeNull();
    expect(calls.map(([c]) => c.replace("plugin:agents|", ""))).toEqual(["browser_profiles_list", "project_set_default_browser_profile", "vuvudazid_load"]);
    expect(closed).toBe(0);
    expect(button("Work").disabled).toBe(false);
  });
});
