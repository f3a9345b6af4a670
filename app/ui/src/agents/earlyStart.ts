// Imported first by the page's entry, so the agents document, the shell's
// settings and whether This PC's set-up gate applies are asked for before
// the rest of the page's code (React and the shell) is evaluated.
import { hasWindowKey } from "../ipc";
import { askDocEarly } from "./earlyDoc";
import { askSettingsEarly } from "../shell/earlySettings";
import { askDistroApp } from "../setup/distroApp";

if (hasWindowKey) {
  // The app loaded the page with a terminal agent in front: the view's
  // code (named in the page, so already on its way) runs now, before the
  // rest of the page's start.
  if (document.querySelector('meta[name="quorrin-terminal-front"]')) void import("../terminal").then((m) => m.preloadTerminalView(), () => {});
  askSettingsEarly();
  askDocEarly();
  // Whether the set-up gate applies, known before the first view is drawn.
  askDistroApp();
}
