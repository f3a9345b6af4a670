// The terminal view's way into the page: its own chunk, loaded when the
// first terminal agent is shown.
import { lazy } from "react";

export const LazyTerminalView = lazy(() => import("./TerminalView"));
export type { TerminalViewProps } from "./TerminalView";
