// Imported first by the page's entry, so the agents document and the
// shell's settings are asked for before the rest of the page's code (React
// and the shell) is evaluated. A page opened for one terminal view alone
// asks for nothing.
import { hasWindowKey } from "../ipc";
import { askDocEarly } from "./earlyDoc";
import { askSettingsEarly } from "../shell/earlySettings";

if (hasWindowKey && !sessionStorage.getItem("quorrin.test.terminal")) {
  askSettingsEarly();
  askDocEarly();
}
