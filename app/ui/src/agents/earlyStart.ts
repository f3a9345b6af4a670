// Imported first by the page's entry, so the agents document is asked for
// before the rest of the page's code (React and the shell) is evaluated.
// A page opened for one terminal view alone asks for nothing.
import { hasWindowKey } from "../ipc";
import { askDocEarly } from "./earlyDoc";

if (hasWindowKey && !sessionStorage.getItem("quorrin.test.terminal")) askDocEarly();
