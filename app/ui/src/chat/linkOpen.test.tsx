// @vitest-environment happy-dom
// A remote agent's links: its HTML page is served on loopback and opened as
// a tab of its browser dock (which the dock's chat pane is told to show);
// its videos and other files are not opened from here.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { expect, it } from "vitest";
import { loadDock } from "../browser/tabs";
import { setInvoker } from "../client/commands";
import { setLogSender } from "../client/log";
import { useRef } from "react";
import { CHECK_GATHER_MS, MISSING_TITLE, PATHS_PER_CHECK, SHOW_BROWSER_DOCK, useFileLinkChecks, useLinkOpener } from "./linkOpen";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

it("serves a remote agent's HTML page into its dock and opens nothing else", async () => {
  const calls: Array<[string, unknown]> = [];
  let refuse = false;
  setInvoker(async (cmd, args) => {
    calls.push([cmd, args]);
    if (refuse) throw new Error("notHtml");
    return "http://127.0.0.1:4100/abc/report.html";
  });
  const logged: unknown[] = [];
  setLogSender(async (_cmd, args) => {
    logged.push(args);
  });
  const shown: unknown[] = [];
  window.addEventListener(SHOW_BROWSER_DOCK, (e) => shown.push((e as CustomEvent).detail));
  let open: (href: string) => void = () => {};
  function Probe() {
    open = useLinkOpener("p1", "far-1", false).open;
    return null;
  }
  const root = createRoot(document.createElement("div"));
  await act(async () => root.render(<Probe />));

  for (const href of ["./demo.webm", "./notes.txt", "/etc/passwd"]) await act(async () => open(href));
  expect(calls).toEqual([]);

  await act(async () => open("./out/report.html"));
  expect(calls).toEqual([["plugin:agents|gui_serve_html", { projectId: "p1", agentId: "far-1", path: "./out/report.html" }]]);
  expect(loadDock("far-1").tabs.map((t) => t.url)).toEqual(["http://127.0.0.1:4100/abc/report.html"]);
  expect(shown).toEqual([{ agentId: "far-1" }]);

  // A refused grant opens no tab and is only logged.
  refuse = true;
  await act(async () => open("./other.html"));
  expect(loadDock("far-1").tabs).toHaveLength(1);
  expect(shown).toHaveLength(1);
  expect(JSON.stringify(logged)).toContain("ui.serve_html_failed");
  await act(async () => root.unmount());
});

it("checks a local agent's file links as they are drawn, in batches, and unlinks the missing ones", async () => {
  const calls: Array<[string, { paths?: string[] }]> = [];
  setInvoker(async (cmd, args) => {
    const a = args as { paths: string[] };
    calls.push([cmd, a]);
    return a.paths.map((p) => !p.includes("gone"));
  });
  let links: string[] = ["./README.md", "./gone.txt", "https://example.com/x", "./README.md"];
  function Box({ local }: { local: boolean }) {
    const ref = useRef<HTMLDivElement>(null);
    useFileLinkChecks("p1", "a1", local, ref);
    return (
      <div ref={ref}>
        {links.map((h, i) => (
          <a key={i} data-href={h} role="link" tabIndex={0}>
            {h}
          </a>
        ))}
      </div>
    );
  }
  const host = document.createElement("div");
  const root = createRoot(host);
  await act(async () => root.render(<Box local={false} />));
  expect(calls).toEqual([]);
  await act(async () => root.render(<Box local />));
  await act(async () => {});
  expect(calls).toEqual([["plugin:agents|gui_paths_exist", { projectId: "p1", agentId: "a1", paths: ["./README.md", "./gone.txt"] }]]);
  const state = () => [...host.querySelectorAll("[data-href]")].map((a) => [a.getAttribute("data-path-state"), a.getAttribute("role"), a.getAttribute("title")]);
  expect(state()).toEqual([["found", "link", null], ["missing", null, MISSING_TITLE], [null, "link", null], ["found", "link", null]]);
  // Rows drawn later, in two renders close together: gathered into one
  // check; known paths are not asked again; many new ones go in batches
  // the native side checks whole.
  links = [...links, ...Array.from({ length: PATHS_PER_CHECK - 1 }, (_, i) => `./f${i}`)];
  await act(async () => root.render(<Box local />));
  links = [...links, "./f63", "./f64", "./gone.txt"];
  await act(async () => root.render(<Box local />));
  expect(calls.length).toBe(1);
  await act(async () => new Promise((r) => setTimeout(r, CHECK_GATHER_MS + 20)));
  expect(calls.slice(1).map(([, a]) => a.paths!.length)).toEqual([PATHS_PER_CHECK, 1]);
  expect(host.querySelectorAll("[data-path-state='missing']").length).toBe(2);
  await act(async () => root.unmount());
});
