// A test file for run.test.mjs to run through run.mjs: it leaves a tmux
// server running in its temporary folder (as an app's terminals do) and a
// file in its output folder, then passes, fails or hangs as
// QUORRIN_RUN_FIXTURE says.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

test("leaves a tmux server and a picture behind", async () => {
  const socket = join(tmpdir(), "tmux.sock");
  const r = spawnSync("tmux", ["-S", socket, "new-session", "-d", "sleep 600"], { encoding: "utf8" });
  assert.equal(r.status, 0, r.stderr);
  const pid = spawnSync("tmux", ["-S", socket, "display-message", "-p", "#{pid}"], { encoding: "utf8" }).stdout.trim();
  writeFileSync(join(process.env.QUORRIN_TEST_OUT, "shot.txt"), "picture\n");
  console.log(`tmux server ${pid}`);
  const mode = process.env.QUORRIN_RUN_FIXTURE;
  if (mode === "fail") assert.fail("the fixture fails");
  // Until it is killed, as a test past its time-out is.
  if (mode === "hang") await new Promise(() => setInterval(() => {}, 1 << 30));
});
