// Closing agents in the real page against the real quorrin and real git
// clones: one whose clone still waits on its baseline decision closes
// through its review as any other; a close whose files cannot be promoted
// keeps everything and offers a retry.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { closeAll, git, openBrowser, pageInvoke, routeCommands, startEngine, startModel, startQuorrin, openAgentsPage, waitFor as until } from "./quorrin.mjs";

let app, browser, page, proj, clones, model, engine;

before(async () => {
  app = await startQuorrin(async (dirs) => {
    proj = join(dirs.home, "..", "work", "base");
    mkdirSync(proj, { recursive: true });
    git(["init", "-q", "-b", "main"], proj);
    writeFileSync(join(proj, ".gitignore"), ".env*\n");
    writeFileSync(join(proj, "README.md"), "base\n");
    git(["add", "."], proj);
    git(["commit", "-q", "-m", "first"], proj);
    writeFileSync(join(proj, ".env"), "MODE=project\n");
    const parent = join(dirs.home, ".quorrin", "projects", "base-p1");
    mkdirSync(parent, { recursive: true });
    clones = {};
    for (const id of ["keep", "drop", "files", "stuck", "dirty"]) {
      clones[id] = join(parent, `agent-${id}`);
      git(["clone", "-q", proj, clones[id]], parent);
      if (id === "keep" || id === "drop") writeFileSync(join(clones[id], ".env"), `MODE=${id}\n`);
    }
    writeFileSync(join(clones.dirty, "README.md"), "changed by the agent\n");
    writeFileSync(join(clones.files, "notes.txt"), "made by the agent\n");
    writeFileSync(join(clones.files, "draft.md"), "also the agent's\n");
    // The agent made d/x.txt where the project has a file named d: the
    // file cannot be promoted until that file is out of the way.
    mkdirSync(join(clones.stuck, "d"));
    writeFileSync(join(clones.stuck, "d", "x.txt"), "the agent's\n");
    writeFileSync(join(proj, "d"), "in the way\n");
    const agent = (id) => ({
      id,
      kind: "claude",
      label: `${id} agent`,
      createdAt: 1718000000,
      clonePath: clones[id],
      baselinePending: id === "keep" || id === "drop",
    });
    const agentsDir = join(dirs.data, "quorrin", "apps", "agents");
    mkdirSync(agentsDir, { recursive: true });
    const doc = {
      schemaVersion: 1,
      projects: [{ id: "p1", name: "base", path: proj, createdAt: 1718000000, agents: [agent("keep"), agent("drop"), agent("files"), agent("stuck"), agent("dirty")] }],
    };
    writeFileSync(join(agentsDir, "agents.json"), JSON.stringify(doc));
    // This PC's engine, which a close asks what still runs in the clone.
    model = await startModel({ rules: [], default: { text: "ok" } }, join(dirs.home, ".."));
    engine = await startEngine(dirs, model);
    return engine.appEnv;
  });
  browser = await openBrowser();
  page = await openAgentsPage(browser, app);
});

after(async () => {
  await closeAll({ browser, engine, model, app });
});

const stored = () =>
  JSON.parse(readFileSync(join(app.dirs.data, "quorrin", "apps", "agents", "agents.json"), "utf8")).projects.flatMap((p) => p.agents.map((a) => a.id));

// An agent whose clone still waits on its baseline decision closes through
// its review as any other: the review offers no decision of its own.
async function closeThroughReview(label, button) {
  const row = page.getByRole("navigation", { name: "Projects" }).locator(".agent-row").filter({ hasText: label });
  await row.getByRole("button", { name: /^Actions for / }).click();
  await page.getByRole("menuitem", { name: `Remove ${label}` }).click();
  const dialog = page.getByRole("dialog");
  const go = dialog.getByRole("button", { name: button });
  await go.waitFor({ timeout: 20000 });
  assert.equal(await dialog.getByText(/[Bb]aseline/).count(), 0, await dialog.innerText());
  const typed = dialog.getByRole("textbox", { name: "Type delete_forever to confirm" });
  if (await typed.count()) await typed.fill("delete_forever");
  await go.click();
  await dialog.waitFor({ state: "detached", timeout: 20000 }).catch(async (e) => {
    throw new Error(`${e.message}\n${await dialog.innerText()}\n${app.log().slice(-3000)}`);
  });
  await row.waitFor({ state: "detached", timeout: 10000 });
}

const skipPatterns = () =>
  JSON.parse(readFileSync(join(app.dirs.data, "quorrin", "apps", "agents", "agents.json"), "utf8")).projects[0].promoteIgnoreGlobs ?? [];

test("a file to promote is ignored by a project skip pattern from the close review, and the pattern removed again", async () => {
  const row = page.getByRole("navigation", { name: "Projects" }).locator(".agent-row").filter({ hasText: "files agent" });
  await row.getByRole("button", { name: /^Actions for / }).click();
  await page.getByRole("menuitem", { name: "Remove files agent" }).click();
  const dialog = page.getByRole("dialog");
  const promote = dialog.getByRole("group", { name: "Local files to promote" });
  await promote.getByText("notes.txt").waitFor({ timeout: 20000 });
  await promote.getByText("draft.md").waitFor();

  await dialog.getByRole("button", { name: "Ignore notes.txt" }).click();
  const ignored = dialog.getByRole("group", { name: "Ignored in this session" });
  await ignored.getByText("notes.txt").waitFor({ timeout: 20000 });
  await promote.getByText("notes.txt").waitFor({ state: "detached", timeout: 20000 });
  assert.deepEqual(skipPatterns(), ["notes.txt"], app.log().slice(-3000));
  await promote.getByText("draft.md").waitFor();

  await dialog.getByRole("button", { name: "Stop ignoring notes.txt" }).click();
  await promote.getByText("notes.txt").waitFor({ timeout: 20000 });
  await ignored.waitFor({ state: "detached" });
  assert.deepEqual(skipPatterns(), []);
  await dialog.getByRole("button", { name: "Cancel" }).click();
  await dialog.waitFor({ state: "detached" });
  assert.ok(existsSync(join(clones.files, "notes.txt")));
});

test("an agent whose baseline decision is open closes through its close review, which offers no baseline decision", async () => {
  await closeThroughReview("drop agent", "Discard all & close");
  assert.equal(readFileSync(join(proj, ".env"), "utf8"), "MODE=project\n");
  assert.equal(existsSync(clones.drop), false, app.log().slice(-3000));
  assert.deepEqual(stored(), ["keep", "files", "stuck", "dirty"]);

  await closeThroughReview("keep agent", "Discard all & close");
  assert.equal(readFileSync(join(proj, ".env"), "utf8"), "MODE=project\n");
  assert.equal(existsSync(clones.keep), false);
  assert.deepEqual(stored(), ["files", "stuck", "dirty"]);
});

test("the project's menu says a rename moves its folder", async () => {
  const sidebar = page.getByRole("navigation", { name: "Projects" });
  await sidebar.getByRole("button", { name: "More actions for base" }).click();
  const rename = page.getByRole("menuitem", { name: "Rename…", exact: true });
  await rename.waitFor();
  assert.equal(await rename.getAttribute("title"), "Rename project base (renames its folder)");
  const hint = rename.getByText("Renames the project's folder on disk too", { exact: true });
  assert.equal(await hint.isVisible(), true);
  assert.equal(await rename.evaluate((b) => document.getElementById(b.getAttribute("aria-describedby"))?.textContent), "Renames the project's folder on disk too");
  await page.keyboard.press("Escape");
  await rename.waitFor({ state: "detached" });
});

test("the project's browser profile for new threads: none yet says so calmly; a profile added in the settings is chosen and stored, and goes with its removal", async () => {
  const sidebar = page.getByRole("navigation", { name: "Projects" });
  const entry = page.getByRole("menuitem", { name: "Browser profile for new threads…", exact: true });
  const dialog = page.getByRole("dialog", { name: "Browser profile for new threads in base" });
  await sidebar.getByRole("button", { name: "More actions for base" }).click();
  assert.equal(await entry.getAttribute("title"), "Default browser profile: Default");
  await entry.click();
  await dialog.getByText("No browser profiles yet — new threads use the Default profile. Add profiles in Settings, under Browser.", { exact: true }).waitFor({ timeout: 10000 });
  assert.equal(await dialog.getByRole("alert").count(), 0, "not shown as a failure");
  await dialog.getByRole("button", { name: "Close" }).click();
  await dialog.waitFor({ state: "detached" });

  const added = await pageInvoke(page, "plugin:agents|browser_profile_add", { name: "Work" });
  assert.equal(added.ok, true);
  await sidebar.getByRole("button", { name: "More actions for base" }).click();
  await entry.click();
  await dialog.getByRole("list", { name: "Browser profiles" }).getByRole("button", { name: "Work" }).click();
  await dialog.waitFor({ state: "detached" });
  const stored = () => JSON.parse(readFileSync(join(app.dirs.data, "quorrin", "apps", "agents", "agents.json"), "utf8"));
  // Stored by the time the dialog closes, and the menu names it at once.
  assert.equal(stored().projects[0].defaultBrowserProfileId, added.value.id);
  await sidebar.getByRole("button", { name: "More actions for base" }).click();
  assert.equal(await entry.getAttribute("title"), "Default browser profile: Work");
  await entry.click();
  assert.equal(await dialog.getByRole("status").textContent(), "Default browser profile: Work");
  assert.equal(await dialog.getByRole("button", { name: "Work", pressed: true }).count(), 1);
  await dialog.getByRole("button", { name: "Close" }).click();
  await dialog.waitFor({ state: "detached" });
  // Removed, the project's reference goes with it: the Default profile again.
  const removed = await pageInvoke(page, "plugin:agents|browser_profile_remove", { id: added.value.id });
  assert.deepEqual([removed.ok, removed.value], [true, { storeWiped: true }]);
  assert.equal(stored().projects[0].defaultBrowserProfileId, undefined);
  assert.deepEqual(stored().browserProfiles ?? [], []);
});

test("a close whose files can't be promoted keeps the agent and its clone, and its retry closes once they can", async () => {
  const row = page.getByRole("navigation", { name: "Projects" }).locator(".agent-row").filter({ hasText: "stuck agent" });
  await row.getByRole("button", { name: /^Actions for / }).click();
  await page.getByRole("menuitem", { name: "Remove stuck agent" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByRole("group", { name: "Local files to promote" }).getByText("d/x.txt").waitFor({ timeout: 20000 });
  // Reviewed from the sidebar, the agent is not in front: its row says the review waits.
  await row.getByText("stuck agent is ready to close — switch to it to review", { exact: true }).waitFor({ timeout: 10000 });
  const typed = dialog.getByRole("textbox", { name: "Type delete_forever to confirm" });
  if (await typed.count()) await typed.fill("delete_forever");
  await dialog.getByRole("button", { name: "Promote & close" }).click();

  const failed = page.getByRole("dialog", { name: "Some files weren't promoted" });
  await failed.waitFor({ timeout: 20000 });
  await failed.getByText("The thread, its clone and every file in it are kept until all the files you selected are in the project.", { exact: true }).waitFor();
  const list = failed.getByRole("group", { name: "Not promoted" });
  assert.match(await list.textContent(), /d\/x\.txt — /);
  assert.equal(await failed.getByRole("button", { name: "Cancel" }).count(), 1);
  assert.equal(await failed.getByRole("alert").count(), 0, "the refusal is the dialog, not an error line");
  assert.ok(existsSync(join(clones.stuck, "d", "x.txt")), "the clone is kept");
  assert.deepEqual(stored(), ["files", "stuck", "dirty"]);
  assert.equal(readFileSync(join(proj, "d"), "utf8"), "in the way\n");

  rmSync(join(proj, "d"));
  await failed.getByRole("button", { name: "Retry" }).click();
  await page.getByRole("dialog").waitFor({ state: "detached", timeout: 20000 });
  await row.waitFor({ state: "detached", timeout: 10000 });
  assert.equal(readFileSync(join(proj, "d", "x.txt"), "utf8"), "the agent's\n", app.log().slice(-3000));
  assert.equal(existsSync(clones.stuck), false);
  assert.deepEqual(stored(), ["files", "dirty"]);
});

test("an agent with uncommitted changes and a remote asks to delete its unsaved work in its title alone", async () => {
  const row = page.getByRole("navigation", { name: "Projects" }).locator(".agent-row").filter({ hasText: "dirty agent" });
  await row.getByRole("button", { name: /^Actions for / }).click();
  await page.getByRole("menuitem", { name: "Remove dirty agent" }).click();
  const dialog = page.getByRole("dialog", { name: "Delete unsaved work?" });
  await dialog.getByRole("button", { name: "Delete forever" }).waitFor({ timeout: 20000 });
  await dialog.getByText("Re-checking…").waitFor({ state: "detached", timeout: 20000 });
  // Its title, then the typed confirmation: no sentence of the page's own.
  assert.deepEqual(await dialog.locator(":scope > p").allInnerTexts(), []);
  await dialog.getByRole("button", { name: "Cancel" }).click();
  await dialog.waitFor({ state: "detached" });
  assert.equal(readFileSync(join(clones.dirty, "README.md"), "utf8"), "changed by the agent\n");
});
