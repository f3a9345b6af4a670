// A project whose agent's folder on this PC still has a process working in
// it (a `sleep` of the test's own, no harness at all): its removal in the
// page of the real quorrin is refused, says that something still runs in
// the folder (not that a Claude is shutting down) and changes nothing; once
// the process ends, the same removal goes through and the project is gone,
// the agent's clone with it: a clone in the folder of the project's earlier
// name (one made before a rename), which the project's own folder of
// clones does not hold.
// With this PC's engine down, closing a bare agent (its clone on this PC's
// side, torn down under the coordinated cleanup) is refused at once as a
// check that could not finish (the engine cannot say what it runs there),
// keeps everything, and goes through once the engine is back.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { closeAll, git, gitRepo, openAgentsPage, openBrowser, pageInvoke, startEngine, startModel, startQuorrin, waitFor, writeDocument, OUT } from "./quorrin.mjs";

mkdirSync(OUT, { recursive: true });
let app, browser, page, clone, quiet, sleeper, model, engine;

before(async () => {
  app = await startQuorrin(async (d) => {
    const root = join(d.home, "..");
    const alpha = gitRepo(join(root, "work", "alpha"), "alpha\n");
    const beta = gitRepo(join(root, "work", "beta"), "beta\n");
    clone = join(d.home, ".quorrin", "projects", "p1", "busy-1");
    quiet = join(d.home, ".quorrin", "projects", "p2", "quiet-1");
    mkdirSync(join(clone, ".."), { recursive: true });
    mkdirSync(join(quiet, ".."), { recursive: true });
    git(["clone", "-q", alpha, clone], root);
    git(["clone", "-q", beta, quiet], root);
    const agent = (id, label, clonePath, bare = false) =>
      ({ id, kind: "claude", label, createdAt: 1718000000, model: "opus", effort: "default", uiMode: bare ? "gui" : "terminal", bare, permissionMode: "default", clonePath });
    writeDocument(d, {
      schemaVersion: 1,
      projects: [
        { id: "p1", name: "Alpha", path: alpha, createdAt: 1718000000, agents: [agent("busy-1", "Busy", clone)] },
        { id: "p2", name: "Beta", path: beta, createdAt: 1718000000, agents: [agent("quiet-1", "Quiet", quiet, true)] },
      ],
    });
    model = await startModel({ rules: [], default: { text: "ok" } }, root);
    engine = await startEngine(d, model);
    return engine.appEnv;
  });
  browser = await openBrowser();
  page = await openAgentsPage(browser, app);
});

after(async () => {
  sleeper?.kill("SIGKILL");
  await closeAll({ browser, engine, model, app });
});

const tail = () => app.log().split("\n").filter((l) => /remove|cleanup|refused|scan/.test(l)).slice(-30).join("\n");
const sidebar = () => page.getByRole("navigation", { name: "Projects" });
const banner = () => page.locator(".error-banner");

async function removeProject(name) {
  const group = sidebar().getByRole("group", { name });
  await group.getByRole("button", { name: `More actions for ${name}` }).click();
  await page.getByRole("menuitem", { name: "Remove", exact: true }).click();
  const dialog = page.getByRole("dialog", { name: /^(Remove project\?|Delete unsaved work\?)$/ });
  const primary = dialog.locator(".dialog-actions .danger");
  const typed = dialog.getByRole("textbox", { name: "Type delete_forever to confirm" });
  await waitFor(async () => {
    if ((await typed.count()) && !(await typed.inputValue())) await typed.fill("delete_forever");
    return (await primary.count()) && (await primary.isEnabled());
  }, `the review of ${name}`, 60000, { detail: tail });
  await primary.click();
  await dialog.waitFor({ state: "detached", timeout: 30000 });
}

test("a removal refused for a process in the agent's folder names it as that, and goes once it ends", async () => {
  sleeper = spawn("sleep", ["3600"], { cwd: clone, stdio: "ignore" });
  await new Promise((ok, fail) => sleeper.once("spawn", ok).once("error", fail));
  await sidebar().getByRole("group", { name: "Alpha" }).waitFor({ timeout: 20000 });
  await removeProject("Alpha");
  await waitFor(() => /project_remove\.refused project=p1 |agent_remove\.refused agent=busy-1 /.test(app.log()), "the refusal", 60000, { detail: tail });
  assert.match(app.log(), /WARN agent_remove\.refused agent=busy-1 reason=childReleaseUnconfirmed detail=processRunning/, tail());
  await banner().waitFor({ timeout: 20000 });
  await page.screenshot({ path: join(OUT, "removal-running-refused.png") });
  assert.equal(await banner().locator("span").innerText(),
    "Something is still running in the folder being removed — a terminal, a command, or a process started there — so nothing was changed. Stop it, then try again.");
  await sidebar().getByRole("group", { name: "Alpha" }).waitFor({ timeout: 20000 });
  assert.ok(existsSync(clone));

  sleeper.kill("SIGKILL");
  await new Promise((ok) => (sleeper.exitCode !== null || sleeper.signalCode !== null ? ok() : sleeper.once("exit", ok)));
  await banner().getByRole("button", { name: "Dismiss error" }).click();
  await removeProject("Alpha");
  await waitFor(() => /project\.removed project_id=p1 /.test(app.log()), "the removal", 60000, { detail: tail });
  await sidebar().getByRole("group", { name: "Alpha" }).waitFor({ state: "detached", timeout: 20000 });
  assert.equal(await banner().count(), 0, await banner().allInnerTexts().then((t) => t.join("\n")));
  assert.equal(existsSync(clone), false, tail());
});

test("with this PC's engine down, closing a bare agent is refused as a check that could not finish and keeps its clone; with the engine back it closes", async () => {
  const row = () => sidebar().locator(".agent-row").filter({ hasText: "Quiet" });
  const linkKind = async () => (await pageInvoke(page, "plugin:agents|gui_tillerd_status")).value?.kind;
  const unreachable = "Couldn't finish checking what still runs in the folders being removed, so nothing was changed. Try again in a moment.";
  const close = async () => {
    await row().getByRole("button", { name: /^Actions for / }).click();
    await page.getByRole("menuitem", { name: "Remove Quiet" }).click();
    const dialog = page.getByRole("dialog");
    const primary = dialog.getByRole("button", { name: /^(Close|Close anyway|Delete forever)$/ }).first();
    const typed = dialog.getByRole("textbox", { name: "Type delete_forever to confirm" });
    await waitFor(async () => {
      if ((await typed.count()) && !(await typed.inputValue())) await typed.fill("delete_forever");
      return (await primary.count()) && (await primary.isEnabled());
    }, "the close review", 60000, { detail: tail });
    await primary.click();
    return dialog;
  };
  await row().waitFor({ timeout: 20000 });
  await waitFor(async () => (await linkKind()) === "ready", "the engine link", 30000, { detail: tail });
  const port = engine.port;
  await engine.stop();
  await waitFor(async () => (await linkKind()) !== "ready", "the link to notice the engine gone", 20000, { detail: tail });

  const t0 = Date.now();
  const refusedIn = await close();
  await waitFor(() => /WARN cleanup\.preflight_refused host_id=local reason=unreachable/.test(app.log()), "the refusal", 60000, { detail: tail });
  await page.getByText(unreachable, { exact: true }).first().waitFor({ timeout: 20000 });
  console.log(`the close with the engine down was refused ${Date.now() - t0} ms after it was confirmed`);
  await page.screenshot({ path: join(OUT, "removal-engine-down-refused.png") });
  // The agent's lease showed it had no child: no release was waited on (no
  // "still shutting down"), the check of its clone refused.
  assert.doesNotMatch(app.log(), /gui\.release_on_close agent=quiet-1 /, tail());
  assert.match(app.log(), /WARN agent_remove\.refused agent=quiet-1 reason=unreachable detail=cleanupRefused/, tail());
  assert.ok(existsSync(join(quiet, ".git")));
  // The review stays open with the refusal in it, the agent in the sidebar.
  await refusedIn.getByText(unreachable, { exact: true }).waitFor();
  await row().waitFor({ timeout: 20000 });

  // The engine back, the same review's Close goes through.
  engine = await startEngine(app.dirs, model, port);
  await waitFor(async () => (await linkKind()) === "ready", "the engine link back", 60000, { detail: tail });
  await refusedIn.getByRole("button", { name: "Close", exact: true }).click();
  await refusedIn.waitFor({ state: "detached", timeout: 60000 }).catch(async (e) => {
    throw new Error(`${e.message}\n${tail()}`);
  });
  await row().waitFor({ state: "detached", timeout: 60000 });
  await waitFor(() => !existsSync(quiet), "the clone removed", 30000, { detail: tail });
  assert.equal(await banner().count(), 0, await banner().allInnerTexts().then((t) => t.join("\n")));
});
