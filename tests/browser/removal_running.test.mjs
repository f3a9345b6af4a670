// A project whose agent's folder on this PC still has a process working in
// it (a `sleep` of the test's own, no harness at all): its removal in the
// page of the real quorrin is refused, says that something still runs in
// the folder (not that a Claude is shutting down) and changes nothing; once
// the process ends, the same removal goes through and the project is gone,
// the agent's clone with it: a clone in the folder of the project's earlier
// name (one made before a rename), which the project's own folder of
// clones does not hold.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { git, gitRepo, openAgentsPage, openBrowser, startQuorrin, waitFor, writeDocument, OUT } from "./quorrin.mjs";

mkdirSync(OUT, { recursive: true });
let app, browser, page, clone, sleeper;

before(async () => {
  app = await startQuorrin(async (d) => {
    const root = join(d.home, "..");
    const alpha = gitRepo(join(root, "work", "alpha"), "alpha\n");
    clone = join(d.home, ".quorrin", "projects", "p1", "busy-1");
    mkdirSync(join(clone, ".."), { recursive: true });
    git(["clone", "-q", alpha, clone], root);
    writeDocument(d, {
      schemaVersion: 1,
      projects: [{ id: "p1", name: "Alpha", path: alpha, createdAt: 1718000000,
        agents: [{ id: "busy-1", kind: "claude", label: "Busy", createdAt: 1718000000, model: "opus", effort: "default", uiMode: "terminal", bare: false, permissionMode: "default", clonePath: clone }] }],
    });
  });
  browser = await openBrowser();
  page = await openAgentsPage(browser, app);
});

after(async () => {
  sleeper?.kill("SIGKILL");
  await browser?.close();
  await app?.stop();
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
