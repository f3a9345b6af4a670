// A browser test file run as its ctest entry runs it (run.mjs): in a folder
// of its own, outside the build tree; what it leaves running (here a tmux
// server, which no kill of the test's process tree reaches) is ended when
// it passes, when it fails and when it is killed as ctest kills a test past
// its time-out; the folder goes with a pass and stays otherwise.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, readdirSync, readFileSync } from "node:fs";

const RUN = new URL("./run.mjs", import.meta.url).pathname;
const FIXTURE = new URL("./run_fixture.mjs", import.meta.url).pathname;

// A zombie has ended too (one whose parent is gone waits for init to
// reap it).
function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2)[0] !== "Z";
  } catch {
    return false;
  }
}

// Every process below `root`, from /proc.
function descendants(root) {
  const kids = new Map();
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      kids.set(ppid, [...(kids.get(ppid) ?? []), Number(d)]);
    } catch {
      // gone meanwhile
    }
  }
  const out = [];
  for (const todo = [root]; todo.length; )
    for (const c of kids.get(todo.pop()) ?? []) {
      out.push(c);
      todo.push(c);
    }
  return out;
}

// Polls `pred` until it holds (ctest's time-out bounds the wait).
async function until(pred) {
  while (!pred()) await new Promise((r) => setTimeout(r, 20));
}

// This file's own runner marks its children as its own: the launcher's
// runner is a first one.
const { NODE_TEST_CONTEXT: _, ...ENV } = process.env;

for (const mode of ["pass", "fail", "hang"]) {
  test(`a test file that ends by ${mode === "hang" ? "being killed at its time-out" : mode === "pass" ? "passing" : "failing"}: what it left running ends, its folder ${mode === "pass" ? "goes" : "stays"}`, async () => {
    const child = spawn(process.execPath, [RUN, FIXTURE], { env: { ...ENV, QUORRIN_RUN_FIXTURE: mode, KEEP: "" }, stdio: ["ignore", "pipe", "inherit"] });
    let out = "";
    child.stdout.on("data", (d) => (out += d));
    const exited = new Promise((r) => child.once("exit", (code, signal) => r({ code, signal })));
    const started = () => /tmux server (\d+)/.exec(out);
    if (mode === "hang") {
      await until(started);
      assert.ok(alive(Number(started()[1])));
      // As ctest ends a test past its time-out: every process of the
      // launcher's tree killed at once.
      for (const pid of [...descendants(child.pid), child.pid]) process.kill(pid, "SIGKILL");
      assert.equal((await exited).signal, "SIGKILL");
    } else {
      assert.equal((await exited).code, mode === "pass" ? 0 : 1, out);
    }
    const dir = /# \S+ runs in (\S+) /.exec(out)[1];
    const server = Number(started()[1]);
    if (mode === "hang") {
      // The watchdog says what it ended once it has.
      await until(() => existsSync(`${dir}/watchdog.txt`));
      assert.match(readFileSync(`${dir}/watchdog.txt`, "utf8"), new RegExp(`ended: .*\\b${server} `));
    } else {
      assert.match(out, new RegExp(`# ended what the test left running: .*\\b${server} `));
    }
    assert.equal(alive(server), false, "the tmux server still runs");
    assert.equal(existsSync(dir), mode !== "pass", out);
    if (mode !== "pass") assert.equal(readFileSync(`${dir}/out/shot.txt`, "utf8"), "picture\n");
  });
}
