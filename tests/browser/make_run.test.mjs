// `make run` as a person meets it on a fresh machine: scripts/run.sh starts
// the release app on its default sandbox under a home of the test's own
// (its engine on a pair of ports from the kernel, given as ENGINE_PORT as
// the README says), with no distribution yet. The page shows "Set up This PC"; its "Quorrin engine"
// step makes the distribution from the wsl.exe stand-in's image with its
// progress, and the app starts its engine there under the keeper task of the
// PowerShell stand-in, which Runtime names. Closed with Ctrl-C, the app
// leaves the engine to the keeper, which starts it again when it is killed;
// `scripts/run.sh stop` stops the keeper's run and the engine.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, openSync, readdirSync, readFileSync, rmSync, symlinkSync } from "node:fs";
import { join } from "node:path";
import { alive, freePortPair, openBrowser, OUT, shotsLightDark } from "./quorrin.mjs";
import { makeRunEnd, makeRunStart, RUN_SH } from "./make_run_sandbox.mjs";

mkdirSync(OUT, { recursive: true });

let s, sandbox, port, runSh, browser, page;
const out = () => s.out();
const appLog = () => s.appLog();
const detail = () => s.detail();
const until = (pred, what, ms = 20000) => s.until(pred, what, ms);
const terminalEnv = () => s.env();
const health = () => fetch(`http://127.0.0.1:${port}/health`).then((r) => r.ok, () => false);
const listener = () => {
  const r = spawnSync("ss", ["-Hltnp", `sport = :${port}`], { encoding: "utf8" });
  return /pid=(\d+)/.exec(r.stdout ?? "")?.[1] ?? null;
};
const shots = (name) => shotsLightDark(page, join(OUT, `make-run-${name}`));

before(async () => {
  // The engine's port and its second slot, from the kernel.
  port = await freePortPair();
  s = await makeRunStart({ prefix: "qmr-", port });
  ({ sandbox, runSh, browser, page } = s);
});

after(async () => {
  // The test closes the browser itself before it ends the app.
  if (!browser) s.browser = null;
  await makeRunEnd(s);
});

// Settings → Runtime, until its engine line matches.
async function runtimeSays(re) {
  await page.getByRole("button", { name: "Quorrin settings" }).click();
  await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Runtime" }).click();
  await page
    .waitForFunction((src) => new RegExp(src).test(document.querySelector("#engine-status")?.textContent ?? ""), re.source, { timeout: 30000 })
    .catch(async () => assert.fail(`Runtime says ${await page.locator("#engine-status").textContent()}\n${detail()}`));
}

test("a first make run: the checklist makes the distribution with its progress, the keeper keeps its engine after the app, run.sh stop ends both", async () => {
  const gate = page.getByRole("region", { name: "Set up This PC" });
  const step = (id) => page.locator(`.thispc li[data-step='${id}']`);
  const status = (id) => step(id).locator(".thispc-status");

  // The page on Linux shows the checklist, WSL there and the engine to do.
  await gate.waitFor({ timeout: 30000 });
  await status("wsl").filter({ hasText: "Done" }).waitFor({ timeout: 20000 });
  assert.equal(await status("engine").textContent(), "To do");
  assert.match(out(), new RegExp(`engine: +port ${port}, in the distribution .*which the app makes on its first start`));
  assert.equal(existsSync(join(sandbox, "quorrin", "wsl-standin", "Quorrin")), false, "run.sh laid the distribution out itself");
  await shots("gate");

  // The engine step makes it, saying each stage.
  await step("engine").getByRole("button", { name: "Start" }).click();
  await status("engine").filter({ hasText: /Downloading Ubuntu…|Installing tools…/ }).waitFor({ timeout: 20000 });
  await shots("creating");
  await until(() => /INFO distro\.create outcome=ok/.test(appLog()), "the distribution made", 240000);
  const distro = join(sandbox, "quorrin", "wsl-standin", "Quorrin");
  assert.ok(existsSync(join(distro, ".standin-image")), "not made from the stand-in's image");
  assert.equal(JSON.parse(readFileSync(join(distro, "etc", "quorrin", "distro.json"), "utf8")).provisionRevision, 2);
  // Then its engine, on the port make run was given, kept by the keeper task.
  await page.locator(".agents-view").waitFor({ timeout: 120000 }).catch((e) => assert.fail(`${e.message}\n${detail()}`));
  assert.ok(await health(), `no engine answers on ${port}`);
  await until(() => /keeper\.task op=register mode=startup outcome=ok/.test(appLog()), "the keeper task registered");

  // Runtime says what keeps it, as it is here: the stand-in's task, which
  // nothing starts at boot.
  await runtimeSays(/^Engine: running · kept by the stand-in's scheduled task \(while this machine stays up; not started at boot or sign-in\)/);
  await shots("runtime");
  await page.keyboard.press("Escape");
  await browser.close();
  browser = null;

  // Ctrl-C ends the app; the keeper and the engine stay, and are named.
  process.kill(-runSh.pid, "SIGINT");
  await until(() => runSh.exitCode !== null || runSh.signalCode !== null, "run.sh's end", 60000);
  assert.match(out(), /quorrin has ended \(exit status 0\)/);
  assert.match(out(), /the keeper task "Engine-channels": its hold script, pid \d+/);
  const engine = new RegExp(`tillerd, the app's engine: pid (\\d+), port ${port}`).exec(out())?.[1];
  assert.ok(engine, `no engine on ${port} named at the end:\n${out()}`);

  // Killed while the app is closed, the engine is started again by the keeper.
  process.kill(Number(engine), "SIGKILL");
  await until(() => listener() !== null && listener() !== engine, "the keeper's restart of the engine", 60000);
  await until(health, "the restarted engine's health", 20000);
  const again = Number(listener());

  // run.sh stop ends the keeper's run first (its TERM reaches the engine it
  // runs, the engine's retirement), then any engine still there.
  const stop = spawnSync("bash", [RUN_SH, "stop"], { env: terminalEnv(), encoding: "utf8", timeout: 120000 });
  assert.equal(stop.status, 0, stop.stdout + stop.stderr);
  assert.match(stop.stdout, /stopping the keeper task "Engine-channels"/);
  assert.match(stop.stdout, /The sandbox's engine and agents are stopped\./);
  assert.equal(alive(again), false, `the engine ${again} still runs after run.sh stop:\n${stop.stdout}`);
  assert.equal(await health(), false, "the engine still answers after run.sh stop");
});

// The keeper's folder for its elevated runs (in the temporary folder, which
// every local user shares here) squatted by a link: the keeper is refused,
// and the refusal is named in the log and in Runtime, not only its code.
test("a make run whose keeper folder is squatted logs the refusal's code and says in Runtime the keeper failed", async () => {
  // The task gone (so the app registers it again) and the folder a link.
  rmSync(join(sandbox, "powershell", "tasks", "Quorrin", "Engine-channels"), { force: true });
  const { root, run, outFile } = s;
  const own = join(run, "tmp", `quorrin-${process.getuid()}`);
  rmSync(own, { recursive: true, force: true });
  mkdirSync(join(root, "elsewhere"), { mode: 0o700 });
  symlinkSync(join(root, "elsewhere"), own);
  const before = appLog().length;
  const fd = openSync(outFile, "a");
  runSh = s.runSh = spawn("bash", [RUN_SH], { env: terminalEnv(), stdio: ["ignore", fd, fd], detached: true });
  // The line names the code alone.
  await until(() => /WARN keeper\.task op=register outcome=error code=0x[0-9A-F]{8}$/m.exec(appLog().slice(before)), "the refused registration", 120000);
  const urlFile = join(run, "com.quorrin.nightly-window-url");
  const url = await until(() => (existsSync(urlFile) ? readFileSync(urlFile, "utf8").trim() : null), "the window address", 60000);
  browser = s.browser = await openBrowser();
  page = await browser.newPage({ viewport: { width: 1200, height: 760 } });
  // The checklist finished, as the window's own profile keeps it from the
  // first start (this browser's profile is a fresh one).
  await page.addInitScript(() => {
    const done = { status: "done", reason: null, rebootRequired: false, progress: null, note: null };
    localStorage.setItem("agents:first-run-this-pc", JSON.stringify({ wsl: done, engine: done, claude: done, git: done, updatedAtMs: 1 }));
  });
  await page.goto(url);
  await page.locator(".agents-view").waitFor({ timeout: 120000 }).catch((e) => assert.fail(`${e.message}\n${detail()}`));
  await runtimeSays(/kept by the app \(keeper failed\)/);
  await shots("runtime-keeper-refused");
  assert.equal(existsSync(join(root, "elsewhere", "qr-keeper-register.ps1")), false);
  assert.equal(readdirSync(join(root, "elsewhere")).length, 0, "the run wrote into the squatted folder");
  process.kill(-runSh.pid, "SIGINT");
  await until(() => runSh.exitCode !== null || runSh.signalCode !== null, "run.sh's end", 60000);
});
