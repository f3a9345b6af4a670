// Runs one browser test file (`node run.mjs <file>`, as its ctest entry
// does) in a folder of its own for this run: the file's temporary folders
// (TMPDIR, so Chromium's profiles and every folder the test makes) and its
// pictures (QUORRIN_TEST_OUT) lie under it, never in the build tree or in
// a folder another run shares. Whatever still runs there when the file has
// ended (a tmux server, an engine, a Chromium the test could not close) is
// ended, also when ctest killed the file at its time-out: a watchdog outside
// ctest's process tree waits for this launcher's end and ends them then.
// The folder goes when the file passed (unless KEEP is set, as for the
// sandbox of `make run`'s tests), and is kept to look at otherwise.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, realpathSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { constants, tmpdir } from "node:os";
import { basename, join } from "node:path";
import { fileURLToPath } from "node:url";
import { endRun } from "./run_end.mjs";

const file = process.argv[2];
if (!file) {
  console.error("usage: node run.mjs <test file>");
  process.exit(2);
}
// Short: the sandboxes below it hold sockets, whose paths have at most 107 bytes.
const dir = realpathSync(mkdtempSync(join(tmpdir(), "qb-")));
mkdirSync(join(dir, "out"));
console.log(`# ${basename(file)} runs in ${dir} (kept when it fails)`);

// The watchdog: `setsid -f` forks it off, so it is no child of this
// launcher (ctest kills a timed-out test's whole tree of children). It
// holds a connection to this launcher's socket, which the kernel closes
// when the launcher ends, whatever the way (no child has it: it closes on
// exec); the test starts once it is there.
const socket = join(dir, "watchdog.sock");
const server = createServer();
await new Promise((r) => server.listen(socket, r));
const watched = new Promise((r) => server.once("connection", r));
spawn("setsid", ["-f", process.execPath, fileURLToPath(new URL("./run_watchdog.mjs", import.meta.url)), dir, socket], { stdio: "ignore" }).unref();
const watch = await watched;
watch.on("error", () => {}); // a watchdog gone has nothing to be told
server.close();
rmSync(socket, { force: true });

const env = { ...process.env, TMPDIR: dir, QUORRIN_TEST_OUT: join(dir, "out") };
const child = spawn(process.execPath, ["--test", file], { env, stdio: "inherit" });
const [code, signal] = await new Promise((r) => child.once("exit", (c, s) => r([c, s])));
const passed = code === 0;
const left = await endRun(dir, { remove: passed && !process.env.KEEP });
if (left.length) console.log(`# ended what the test left running: ${left.join(", ")}`);
if (!passed || process.env.KEEP) console.log(`# the test's folder is kept: ${dir}`);
// The watchdog has nothing left to do.
watch.end("done\n");
process.exitCode = code ?? 128 + (constants.signals[signal] ?? 0);
