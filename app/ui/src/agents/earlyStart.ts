// Imported first by the page's entry, so the agents document, the shell's
// settings and whether This PC's set-up gate applies are asked for before
// the rest of the page's code (React and the shell) is evaluated.
import { hasWindowKey } from "../ipc";
import { askDocEarly } from "./earlyDoc";
import { askSettingsEarly } from "../shell/earlySettings";
import { askDistroApp } from "../setup/distroApp";

if (hasWindowKey) {
  askSettingsEarly();
  askDocEarly();
  // Whether the set-up gate applies, known before the first view is drawn.
  askDistroApp();
}
