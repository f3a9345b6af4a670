// The page's unit tests (`npm test` in app/ui, ctest's ui_vitest): Vitest's
// run, and its verdict with one exception. The runner gives each test file's
// worker a fixed 5 s to start (a new Node process, the runner's own code,
// the file's DOM environment), which it cannot be told to lengthen. That
// start costs about half a second, up to two on this machine beside the
// rest of the suite, and more than 5 s in a burst of load; the file then
// still runs, but the run fails ("Timeout starting forks runner"), and a
// file whose start overran near the end of the run is not run at all.
// Such a run is judged by its files: when every error is an overrun start
// and no file failed, the files that did not report are run once more, and
// the run passes only when every file it was given passed. Any other error,
// or a failed file, fails as Vitest says.
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const ui = join(here, "..", "app", "ui");
const vitest = join(ui, "node_modules", "vitest", "vitest.mjs");
const reporter = join(here, "ui_vitest_verdict.mjs");
const OVERRUN = /^\[vitest-pool\]: Timeout starting \w+ runner\.$/;
const done = (m) => m.state === "passed" || m.state === "skipped";

function run(args) {
  const dir = mkdtempSync(join(tmpdir(), "ui-vitest-"));
  const file = join(dir, "verdict.json");
  try {
    const r = spawnSync(process.execPath, [vitest, "run", "--reporter=dot", `--reporter=${reporter}`, ...args], {
      cwd: process.cwd(),
      stdio: "inherit",
      env: { ...process.env, QUORRIN_UI_VITEST_VERDICT: file },
    });
    let verdict = null;
    try {
      verdict = JSON.parse(readFileSync(file, "utf8"));
    } catch {
      // no verdict: Vitest ended before its reporters did
    }
    return { status: r.status ?? 1, verdict };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// "pass", "fail", or the files to run again.
export function judge(v) {
  if (!v || v.reason === "interrupted" || !v.specs.length) return "fail";
  // A run that failed with no error at all failed for a reason of its own.
  if (!v.errors.length || !v.errors.every((e) => OVERRUN.test(e))) return "fail";
  if (v.modules.some((m) => m.state === "failed")) return "fail";
  const reported = new Set(v.modules.filter(done).map((m) => m.file));
  const missing = v.specs.filter((f) => !reported.has(f));
  return missing.length ? missing : "pass";
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const first = run(args);
  if (first.status === 0) process.exit(0);
  let verdict = judge(first.verdict);
  const overran = first.verdict?.errors.length ?? 0;
  if (Array.isArray(verdict)) {
    console.log(`ui_vitest: ${overran} worker start(s) overran the runner's 5 s; running the ${verdict.length} file(s) that did not report again`);
    // Given as filters after the run's own arguments (any filters of those
    // widen the second run, never narrow it).
    const again = run([...args, ...verdict]);
    verdict = again.status === 0 ? "pass" : judge(again.verdict) === "pass" ? "pass" : "fail";
  } else if (verdict === "pass") {
    console.log(`ui_vitest: ${overran} worker start(s) overran the runner's 5 s; every file then ran and passed`);
  }
  process.exit(verdict === "pass" ? 0 : first.status || 1);
}
