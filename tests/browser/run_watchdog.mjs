// The watchdog of a browser test run (run.mjs): holds a connection to the
// launcher's socket until the launcher has ended. "done" says the launcher
// ended the run itself; without it (ctest killed the launcher and its
// children at the test's time-out, or the launcher was gone before the
// watchdog reached it) it ends what is left in the run's folder, which is
// kept, with a note of what it ended.
import { writeFileSync } from "node:fs";
import { connect } from "node:net";
import { join } from "node:path";
import { endRun } from "./run_end.mjs";

const [dir, socket] = process.argv.slice(2);
let said = "";
const c = connect(socket);
c.setEncoding("utf8");
c.on("data", (d) => (said += d));
c.on("error", () => {}); // the launcher gone: its close follows
c.on("close", async () => {
  if (said.includes("done")) return;
  const left = await endRun(dir);
  try {
    writeFileSync(join(dir, "watchdog.txt"), `the launcher ended before the test's clean-up; ended: ${left.join(", ") || "nothing"}\n`);
  } catch {
    // the folder is gone
  }
});
