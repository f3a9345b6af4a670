// The terminal module's way into the page: the agent's view and the
// embedded terminal (shell dock, host wizard) are each their own chunk,
// loaded the first time one is shown.
//
// The agent's view is not a React.lazy: React shows a suspended boundary's
// content at the earliest 300 ms after it suspended, which was most of a
// terminal's time to its first paint. This one renders nothing until its
// chunk has come, then renders the view in the same tick, and the terminal
// font is asked for as the chunk is, not after it.
import { createElement, lazy, useEffect, useState, type ComponentType } from "react";
import { ensureTerminalFontsLoaded } from "./fonts";
import type { TerminalViewProps } from "./TerminalView";

let terminalView: ComponentType<TerminalViewProps> | null = null;
let loading: Promise<ComponentType<TerminalViewProps>> | null = null;

function loadTerminalView(): Promise<ComponentType<TerminalViewProps>> {
  if (!loading) {
    void ensureTerminalFontsLoaded();
    loading = import("./TerminalView").then((m) => (terminalView = m.default));
    // A failed load is tried again by the next view that mounts.
    loading.catch(() => (loading = null));
  }
  return loading;
}

export function LazyTerminalView(props: TerminalViewProps) {
  const [view, setView] = useState<ComponentType<TerminalViewProps> | null>(() => terminalView);
  useEffect(() => {
    if (view) return;
    let live = true;
    loadTerminalView().then(
      (v) => live && setView(() => v),
      (e: unknown) => console.error("terminal view failed to load", e),
    );
    return () => {
      live = false;
    };
  }, [view]);
  return view ? createElement(view, props) : null;
}

export const LazyEmbeddedTerminal = lazy(() => import("./EmbeddedTerminal"));
export type { TerminalViewProps } from "./TerminalView";
export type { EmbeddedTerminalProps } from "./EmbeddedTerminal";
