// "Set up This PC" on a Windows user agent against the real quorrin: its
// distribution commands run the wsl.exe stand-in (WSL turned off until the
// powershell.exe stand-in turns it on, then waiting for the restart it
// records and never does), the distribution is made from the stand-in's
// image with the pinned Claude Code CLI, its engine status reads a real
// tillerd, Claude signs in inside the distribution through the sign-in
// stand-in, and the distribution is removed again. Every state leaves a
// screenshot, light and dark.
//
// The native browser views, the Claude Code and Codex settings commands and
// the host commands answer `notAvailable` in this build; each view says so
// calmly. `tests/browser/thispc.test.mjs` runs the checklist on the real
// commands; `dock_ui.test.mjs` watches the dock's commands reach the real app
// (`watchCommands` of `tests/browser/quorrin.mjs`: what the page sent and
// what the app answered, nothing answered by the test) and puts only the
// native browser's own events on the page's socket; the settings sheets and
// the wizard still answer theirs with `answerCommands`.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, copyFileSync, mkdirSync, readFileSync, renameSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { existsSync } from "node:fs";
import { asWindowsPage, freePort, openBrowser, startEngine, startModel, startQuorrin, OUT, STANDINS, shotsLightDark, waitFor, closeAll } from "./quorrin.mjs";

mkdirSync(OUT, { recursive: true });

let app, browser, page, model, engine, port, standinRoot, dirs, windowsProfile, programFiles, psRoot;

const shots = (p, name) => shotsLightDark(p, join(OUT, `thispc-${name}`));
const until = (pred, what, ms = 10000) => waitFor(pred, what, ms, { detail: () => app.log().slice(-2000) });

// WSL as Windows would have it: off, turned on with a restart pending, on.
const flag = (name, on) => (on ? writeFileSync(join(standinRoot, name), "") : rmSync(join(standinRoot, name), { force: true }));
const wsl = { off: (on) => flag(".wsl-off", on), restartPending: (on) => flag(".restart-pending", on) };
const MARKER = { schemaVersion: 1, provisionRevision: 2, generation: "2", createdAtMs: 1766000000000, image: "Ubuntu-24.04" };
function makeDistro() {
  mkdirSync(join(standinRoot, "Quorrin", "etc", "quorrin"), { recursive: true });
  writeFileSync(join(standinRoot, "Quorrin", "etc", "quorrin", "distro.json"), JSON.stringify(MARKER));
}

before(async () => {
  port = await freePort();
  app = await startQuorrin(async (d) => {
    dirs = d;
    standinRoot = join(d.data, "quorrin", "wsl-standin");
    mkdirSync(standinRoot, { recursive: true });
    wsl.off(true);
    model = await startModel({ rules: [], default: { text: "ok" } }, join(d.home, ".."));
    const agentsDir = join(d.data, "quorrin", "apps", "agents");
    mkdirSync(agentsDir, { recursive: true });
    // The Windows side of Git set-up: the user's profile and Program Files.
    windowsProfile = join(d.home, "..", "windows-profile");
    programFiles = join(d.home, "..", "program-files");
    mkdirSync(windowsProfile, { recursive: true });
    mkdirSync(programFiles, { recursive: true });
    // PowerShell as the stand-in has it, room for a distribution on the
    // drive; the image the distribution is made from carries the pinned
    // Claude Code CLI.
    psRoot = join(d.home, "..", "ps");
    mkdirSync(psRoot, { recursive: true });
    writeFileSync(join(psRoot, "free-mb"), "40960\n");
    const image = join(d.home, "..", "image");
    mkdirSync(join(image, "usr", "local", "bin"), { recursive: true });
    symlinkSync(join(import.meta.dirname, "..", "harness", "node_modules", ".bin", "claude"), join(image, "usr", "local", "bin", "claude"));
    // The engine comes later, on the port the app is told now.
    return {
      PATH: `${join(STANDINS, "powershell")}:${process.env.PATH}`,
      QUORRIN_POWERSHELL_STANDIN_ROOT: psRoot,
      QUORRIN_WSL_STANDIN_IMAGE: image,
      LOCALAPPDATA: join(d.home, "..", "local"),
      USERNAME: "Quorrin",
      USERPROFILE: windowsProfile,
      ProgramFiles: programFiles,
      QUORRIN_TEST_ENGINE_ATTACH: String(port),
      QUORRIN_TEST_ENGINE_TOKEN_FILE: join(agentsDir, "tillerd-token"),
    };
  });
  browser = await openBrowser();
  page = await browser.newPage({ viewport: { width: 1100, height: 760 } });
  page.on("pageerror", (e) => console.log("pageerror:", e.message));
  await asWindowsPage(page, null);
});

after(() => closeAll({ browser, engine, model, app }));

test("This PC on Windows: WSL turned on and its restart across reloads, the distribution made with its progress, the engine found, a deleted distribution back to To do within one poll", async () => {
  const gate = page.getByRole("region", { name: "Set up This PC" });
  const step = (id) => page.locator(`.thispc li[data-step='${id}']`);
  const status = (id) => step(id).locator(".thispc-status");

  // No WSL on this PC: every step to do.
  await page.goto(app.url);
  await gate.waitFor({ timeout: 20000 });
  await gate.getByText("About 5 minutes and 1–2 GB of disk. May need one restart.").waitFor();
  assert.deepEqual(await gate.locator(".thispc-status").allTextContents(), ["To do", "To do", "To do", "To do"]);
  await shots(page, "gate");

  // Turning it on: the elevated script through the powershell.exe stand-in
  // turns the feature on and installs WSL, which then waits for Windows to
  // restart; the run-once entry is armed with the app's quoted path.
  await step("wsl").getByRole("button", { name: "Start" }).click();
  await status("wsl").filter({ hasText: "Restart Windows to continue" }).waitFor({ timeout: 20000 });
  assert.equal(readFileSync(join(psRoot, "features.log"), "utf8"), "VirtualMachinePlatform\n");
  assert.ok(existsSync(join(standinRoot, ".restart-pending")) && !existsSync(join(standinRoot, ".wsl-off")));
  await until(() => existsSync(join(psRoot, "registry", "QuorrinFirstRun")), "the run-once entry");
  assert.match(readFileSync(join(psRoot, "registry", "QuorrinFirstRun"), "utf8"), /^".*\/quorrin"$/);
  await page.reload();
  await step("wsl").getByRole("button", { name: "Restart now" }).waitFor({ timeout: 20000 });
  assert.equal(await status("wsl").textContent(), "Restart Windows to continue");
  await shots(page, "restart");
  // The restart is asked of Windows (recorded by the stand-in, never done).
  await step("wsl").getByRole("button", { name: "Restart now" }).click();
  // Read once its line is whole: the stand-in makes the file, then writes it.
  const restarts = join(psRoot, "restarts.log");
  await until(() => existsSync(restarts) && readFileSync(restarts, "utf8").endsWith("\n"), "the restart asked of Windows");
  assert.equal(readFileSync(restarts, "utf8"), "Restart-Computer -Force\n");
  await until(() => /INFO firstrun\.reboot_requested/.test(app.log()), "the reboot line");

  // After the restart WSL works, and the engine step makes the distribution
  // from the image, saying each stage as the status reports it.
  wsl.restartPending(false);
  await page.reload();
  await status("wsl").filter({ hasText: "Done" }).waitFor({ timeout: 20000 });
  assert.equal(await status("engine").textContent(), "To do");
  await step("engine").getByRole("button", { name: "Start" }).click();
  await status("engine").filter({ hasText: /Downloading Ubuntu…|Installing tools…/ }).waitFor({ timeout: 10000 });
  await shots(page, "engine-creating");
  await until(() => /INFO distro\.create outcome=ok/.test(app.log()), "the distribution made", 120000);
  const marker = JSON.parse(readFileSync(join(standinRoot, "Quorrin", "etc", "quorrin", "distro.json"), "utf8"));
  assert.equal(marker.provisionRevision, 2);
  assert.equal(readFileSync(join(standinRoot, "Quorrin", "etc", "default-user"), "utf8"), "quorrin\n");
  // Made: the step waits for the engine to run in it.
  assert.equal(await step("engine").getAttribute("data-status"), "running");
  await shots(page, "engine-starting");

  // An engine running in it: found on the engine's own status event, and
  // the gate lifts.
  engine = await startEngine(dirs, model, port);
  await page.waitForSelector(".agents-view", { timeout: 20000 });
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("agents:first-run-this-pc")));
  assert.equal(stored.engine.status, "done");

  // The panel, opened: the distribution deleted outside the app (its engine
  // ends with it) sends the engine back to To do within one presence poll.
  await page.evaluate(() => window.dispatchEvent(new Event("agents:open-this-pc-setup")));
  const panel = page.getByRole("dialog", { name: "Set up This PC" });
  await panel.waitFor();
  await status("engine").filter({ hasText: "Done" }).waitFor();
  await shots(page, "panel");
  // Gone at once, as an unregistered distribution is, then its engine.
  const t0 = Date.now();
  renameSync(join(standinRoot, "Quorrin"), join(dirs.home, "..", "Quorrin-deleted"));
  await engine.stop();
  // One presence poll is 3 s; the engine's own status event may tell sooner.
  await status("engine").filter({ hasText: "To do" }).waitFor({ timeout: 4000 }).catch((e) => {
    throw new Error(`${e.message}\n${app.log().slice(-4000)}`);
  });
  const took = Date.now() - t0;
  console.log(`the engine step went back to To do ${took} ms after the distribution was deleted`);
  await until(() => /INFO firstrun\.step step=engine outcome=reopened:absent dur_ms=0/.test(app.log()), "the reopened log line");
  await shots(page, "engine-reopened");

  // The distribution back, with a Claude whose sign-in is the sign-in
  // stand-in: the step signs in inside it, a wrong code first.
  renameSync(join(dirs.home, "..", "Quorrin-deleted"), join(standinRoot, "Quorrin"));
  const distro = join(standinRoot, "Quorrin");
  mkdirSync(join(distro, "usr", "local", "bin"), { recursive: true });
  // The image's claude is a link to the pinned CLI: replaced, not written through.
  rmSync(join(distro, "usr", "local", "bin", "claude"), { force: true });
  copyFileSync(join(import.meta.dirname, "..", "fakes", "signin"), join(distro, "usr", "local", "bin", "claude"));
  chmodSync(join(distro, "usr", "local", "bin", "claude"), 0o755);
  mkdirSync(join(distro, "home", "quorrin"), { recursive: true });
  writeFileSync(join(distro, "home", "quorrin", ".profile"), `PATH='${join(distro, "usr", "local", "bin")}':"$PATH"\n`);
  await page.reload();
  await page.waitForSelector(".thispc", { timeout: 20000 });
  await step("claude").getByRole("button", { name: "Start" }).click();
  const code = step("claude").getByRole("textbox", { name: "Sign-in code" });
  await code.waitFor({ timeout: 25000 });
  await code.fill("n0pe");
  await step("claude").getByRole("button", { name: "Submit" }).click();
  await step("claude").getByText("That code wasn't accepted. Check you copied all of it.").waitFor({ timeout: 10000 });
  await shots(page, "claude-wrong-code");
  await code.fill("  https://claude.test/callback?code=GOOD&state=st4te ");
  await step("claude").getByRole("button", { name: "Submit" }).click();
  await status("claude").filter({ hasText: "Done" }).waitFor({ timeout: 20000 });
  await until(() => /INFO claude_login\.settled agent=thispc:claude authed=true/.test(app.log()), "the settled line");
  for (const secret of ["GOOD", "st4te", "n0pe"]) assert.equal(app.log().includes(secret), false, `${secret} in the log`);
  await shots(page, "claude-signed-in");
});

test("This PC on Windows: Git set-up copies the Windows identity into the distribution and points it at the credential manager", async () => {
  const step = (id) => page.locator(`.thispc li[data-step='${id}']`);
  const status = (id) => step(id).locator(".thispc-status");
  makeDistro();
  writeFileSync(join(windowsProfile, ".gitconfig"), '[user]\n\tname = "Ada Lovelace"\n\temail = ada@example.org\n');
  const gcm = join(programFiles, "Git", "mingw64", "bin", "git-credential-manager.exe");
  mkdirSync(join(gcm, ".."), { recursive: true });
  writeFileSync(gcm, "");

  await page.reload();
  await page.waitForSelector(".thispc", { timeout: 20000 });
  await step("git").getByRole("button", { name: "Start" }).click();
  await status("git").filter({ hasText: "Done" }).waitFor();
  await until(() => /INFO git_setup identity=copied helper=gcm/.test(app.log()), "the git set-up log line");
  const distroConfig = readFileSync(join(standinRoot, "Quorrin", "home", "quorrin", ".gitconfig"), "utf8");
  assert.match(distroConfig, /name = Ada Lovelace/);
  assert.match(distroConfig, /email = ada@example.org/);
  assert.ok(distroConfig.includes(gcm), distroConfig);
  await shots(page, "git-done");
});
