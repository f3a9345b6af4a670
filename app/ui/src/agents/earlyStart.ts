// Imported first by the page's entry, so the agents document and the
// shell's settings are asked for before the rest of the page's code (React
// and the shell) is evaluated. A page opened for one terminal view alone
// asks for nothing.
import { hasWindowKey } from "../ipc";
import { askDocEarly } from "./earlyDoc";
import { askSettingsEarly } from "../shell/earlySettings";

if (hasWindowKey && !sessionStorage.getItem("quorrin.test.terminal")) {
  // The app loaded the page with a terminal agent in front: the view's
  // code (named in the page, so already on its way) runs now, before the
  // rest of the page's start.
  if (document.querySelector('meta[name="quorrin-terminal-front"]')) void import("../terminal").then((m) => m.preloadTerminalView(), () => {});
  askSettingsEarly();
  askDocEarly();
}
