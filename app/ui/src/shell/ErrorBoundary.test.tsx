// @vitest-environment happy-dom
// The error boundary in a DOM: a child that throws while rendering gives the
// full-window fallback and one "ui.render_error" line through log_event;
// healthy children render as they are.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLogSender } from "../client/log";
import { ErrorBoundary } from "./ErrorBoundary";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function Broken(): never {
  throw new Error("render failed");
}

describe("ErrorBoundary", () => {
  let host: HTMLDivElement;
  let root: Root;
  let sent: Array<[string, Record<string, unknown>]>;

  beforeEach(() => {
    sent = [];
    setLogSender(async (cmd, args) => {
      sent.push([cmd, args]);
    });
    host = document.createElement("div");
    document.body.appendChild(host);
    root = createRoot(host);
    // React reports the caught error on the console as well; keep the run quiet.
    vi.spyOn(console, "error").mockImplementation(() => {});
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
    vi.restoreAllMocks();
  });

  it("shows the fallback and logs the render error once", () => {
    act(() =>
      root.render(
        <ErrorBoundary name="App">
          <Broken />
        </ErrorBoundary>,
      ),
    );
    expect(host.querySelector("[role=alert]")?.textContent).toBe("Something went wrong");
    expect(host.querySelector("button")?.textContent).toBe("Reload");
    expect(host.querySelector(".boundary")).toBeNull();
    const lines = sent.filter(([cmd]) => cmd === "log_event");
    expect(lines).toEqual([
      ["log_event", { level: "error", event: "ui.render_error", detail: "action=render_error component=App" }],
    ]);
  });

  it("renders healthy children without a line", () => {
    act(() =>
      root.render(
        <ErrorBoundary name="App">
          <p>fine</p>
        </ErrorBoundary>,
      ),
    );
    expect(host.querySelector(".boundary p")?.textContent).toBe("fine");
    expect(host.querySelector("[role=alert]")).toBeNull();
    expect(sent).toEqual([]);
  });
});
