// The terminal module's way into the page: the agent's view and the
// embedded terminal (shell dock, host wizard) are each their own chunk,
// loaded the first time one is shown.
import { lazy } from "react";

export const LazyTerminalView = lazy(() => import("./TerminalView"));
export const LazyEmbeddedTerminal = lazy(() => import("./EmbeddedTerminal"));
export type { TerminalViewProps } from "./TerminalView";
export type { EmbeddedTerminalProps } from "./EmbeddedTerminal";
