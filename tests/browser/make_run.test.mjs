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
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { alive, freePortPair, OUT, shotsLightDark } from "./quorrin.mjs";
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

  // Runtime says what keeps it.
  await page.getByRole("button", { name: "Quorrin settings" }).click();
  await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Runtime" }).click();
  await page
    .waitForFunction(() => /^Engine: running · kept by Windows \(starts with the PC\)/.test(document.querySelector("#engine-status")?.textContent ?? ""), null, { timeout: 30000 })
    .catch(async () => assert.fail(`Runtime says ${await page.locator("#engine-status").textContent()}\n${detail()}`));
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
