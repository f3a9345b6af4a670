// The watchdog of a browser test run (run.mjs): reads the run's FIFO, which
// the launcher alone holds open for writing, until the launcher has ended.
// "done" says the launcher ended the run itself; without it (ctest killed
// the launcher and its children at the test's time-out) it ends what is
// left in the run's folder, which is kept, with a note of what it ended.
import { openSync, readSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { endRun } from "./run_end.mjs";

const [dir, fifo] = process.argv.slice(2);
const fd = openSync(fifo, "r");
let said = "";
const buf = Buffer.alloc(256);
for (let n; (n = readSync(fd, buf)) > 0; ) said += buf.toString("utf8", 0, n);
if (!said.includes("done")) {
  const left = await endRun(dir);
  try {
    writeFileSync(join(dir, "watchdog.txt"), `the launcher ended before the test's clean-up; ended: ${left.join(", ") || "nothing"}\n`);
  } catch {
    // the folder is gone
  }
}
