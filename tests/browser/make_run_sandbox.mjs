// `make run` as a person starts it on a fresh machine, for the tests that
// meet it so: scripts/run.sh on the release app under a home of the test's
// own (its engine on a pair of ports from the kernel, given as ENGINE_PORT
// as the README says), the real Claude Code CLI on the PATH it is started
// with (the distribution's provisioning links it in), no distribution yet,
// and the page opened in Chromium at the window's address.
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { nobodysAddresses, openBrowser, treeGiven, waitFor } from "./quorrin.mjs";
import assert from "node:assert/strict";

export const TREE = treeGiven("QUORRIN_TEST_BUILD_DIR");
export const RUN_SH = new URL("../../scripts/run.sh", import.meta.url).pathname;
const HARNESS_BIN = new URL("../harness/node_modules/.bin", import.meta.url).pathname;

// `prefix`: the temporary folder's name; `initScript`: run in the page
// before its own scripts; `cliOnPath` false: a machine with no Claude Code
// on its PATH; `env`: more of the terminal's environment.
export async function makeRunStart({ prefix, port, viewport = { width: 1200, height: 760 }, initScript = null, cliOnPath = true, env: more = {} }) {
  // A home as short as a person's: the distribution's tmux sockets lie
  // deep below it, and a socket's path has at most 107 bytes.
  const root = mkdtempSync(join(tmpdir(), prefix));
  const home = join(root, "u");
  const run = join(root, "run");
  const sandbox = join(home, ".local", "share", "quorrin", "sandbox");
  mkdirSync(home, { recursive: true });
  mkdirSync(run, { recursive: true, mode: 0o700 });
  mkdirSync(join(run, "tmp"), { recursive: true, mode: 0o700 });
  const outFile = join(root, "run-sh.out");
  const s = { root, home, run, sandbox, port, outFile, runSh: null, browser: null, page: null };
  s.out = () => (existsSync(outFile) ? readFileSync(outFile, "utf8") : "");
  s.appLog = () => {
    const f = join(sandbox, "com.quorrin.nightly", "logs", "vuvudazid.log");
    return existsSync(f) ? readFileSync(f, "utf8") : "";
  };
  s.detail = () => `--- run.sh:\n${s.out().slice(-3000)}\n--- app log:\n${s.appLog().slice(-4000)}`;
  s.until = (pred, what, ms = 20000) => waitFor(pred, what, ms, { every: 100, detail: s.detail });
  // The environment of a person's terminal: nothing of another sandbox.
  // Its temporary files in a folder of the test's own (a person's own
  // TMPDIR), not the /tmp other suites and `make run` share. The vendors'
  // addresses are of this machine, unless the test names its own.
  const nobody = await nobodysAddresses();
  s.env = () => {
    const env = { ...process.env, ...nobody, ...more, HOME: home, XDG_RUNTIME_DIR: run, TMPDIR: join(run, "tmp"), ENGINE_PORT: String(port), QUORRIN_TEST_BUILD_DIR: TREE, PATH: cliOnPath ? `${HARNESS_BIN}:${process.env.PATH}` : process.env.PATH };
    for (const k of ["XDG_DATA_HOME", "DISPLAY", "WAYLAND_DISPLAY", "TMUX", "LOCALAPPDATA", "USERNAME", "QUORRIN_WSL_STANDIN_ROOT", "QUORRIN_POWERSHELL_STANDIN_ROOT", "QUORRIN_TEST_ENGINE_ATTACH", "QUORRIN_TEST_ENGINE_PORTS", "QUORRIN_TEST_ENGINE_TOKEN_FILE"])
      delete env[k];
    return env;
  };
  const fd = openSync(outFile, "a");
  // A job of its own, as a terminal's foreground job is: Ctrl-C is a SIGINT to its group.
  s.runSh = spawn("bash", [RUN_SH], { env: s.env(), stdio: ["ignore", fd, fd], detached: true });
  const urlFile = join(run, "com.quorrin.nightly-window-url");
  const url = await s.until(() => (existsSync(urlFile) ? readFileSync(urlFile, "utf8").trim() : null), "the window address", 60000);
  s.browser = await openBrowser();
  s.page = await s.browser.newPage({ viewport });
  s.page.on("pageerror", (e) => console.log("pageerror:", e.message));
  if (initScript) await s.page.addInitScript(initScript);
  await s.page.goto(url);
  return s;
}

// The browser closed, run.sh and what it left running ended, the folder gone.
export async function makeRunEnd(s) {
  if (!s) return;
  await s.browser?.close();
  if (s.runSh && s.runSh.exitCode === null && s.runSh.signalCode === null) {
    try {
      process.kill(-s.runSh.pid, "SIGKILL");
    } catch {}
  }
  spawnSync("bash", [RUN_SH, "stop"], { env: s.env(), stdio: "ignore", timeout: 60000 });
  spawnSync(join(TREE, "standins", "wsl.exe"), ["--terminate", "Quorrin"], { env: { ...process.env, XDG_DATA_HOME: s.sandbox }, stdio: "ignore" });
  if (!process.env.KEEP) rmSync(s.root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
}

// Ctrl-C in make run's terminal (a SIGINT to its process group), then make
// run again, the page opened on the window's new address with the This PC
// checklist finished, as the window's own profile keeps it (this browser's
// profile is a fresh one).
export async function makeRunRestart(s, viewport = { width: 1200, height: 800 }) {
  await s.browser.close();
  process.kill(-s.runSh.pid, "SIGINT");
  await s.until(() => s.runSh.exitCode !== null || s.runSh.signalCode !== null, "run.sh's end", 60000);
  assert.match(s.out(), /quorrin has ended \(exit status 0\)/);
  const urlFile = join(s.run, "com.quorrin.nightly-window-url");
  rmSync(urlFile, { force: true });
  s.runSh = spawn("bash", [RUN_SH], { env: s.env(), stdio: ["ignore", openSync(s.outFile, "a"), openSync(s.outFile, "a")], detached: true });
  const url = await s.until(() => (existsSync(urlFile) ? readFileSync(urlFile, "utf8").trim() : null), "the window address", 60000);
  s.browser = await openBrowser();
  s.page = await s.browser.newPage({ viewport });
  await s.page.addInitScript(() => {
    const done = { status: "done", reason: null, rebootRequired: false, progress: null, note: null };
    localStorage.setItem("agents:first-run-this-pc", JSON.stringify({ wsl: done, engine: done, claude: done, git: done, updatedAtMs: 1 }));
  });
  await s.page.goto(url);
  await s.page.waitForSelector(".agents-view[data-initializing='0']", { timeout: 120000 });
  return s.page;
}
