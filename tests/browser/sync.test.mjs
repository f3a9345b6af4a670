// The overview's sync notice against the real quorrin and real git: a
// project folder behind its bare origin is synced onto it; one with a
// commit origin lacks asks first and sends back exactly the commit shown.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { git, openBrowser, routeCommands, startQuorrin, OUT, openAgentsPage } from "./quorrin.mjs";

mkdirSync(OUT, { recursive: true });

let app, browser, page, behind, diverged;

// A folder cloned from a bare origin that then moved one commit ahead.
function projectBehind(root, name) {
  const origin = join(root, `${name}.git`);
  git(["init", "-q", "--bare", "-b", "main", origin], root);
  const folder = join(root, name);
  git(["clone", "-q", origin, folder], root);
  writeFileSync(join(folder, "a.txt"), "one\n");
  git(["add", "a.txt"], folder);
  git(["commit", "-q", "-m", "one"], folder);
  git(["push", "-q", "origin", "main"], folder);
  const other = join(root, `${name}-other`);
  git(["clone", "-q", origin, other], root);
  writeFileSync(join(other, "b.txt"), "two\n");
  git(["add", "b.txt"], other);
  git(["commit", "-q", "-m", "two"], other);
  git(["push", "-q", "origin", "main"], other);
  git(["fetch", "-q", "origin"], folder);
  return folder;
}

before(async () => {
  app = await startQuorrin((dirs) => {
    const root = join(dirs.home, "..", "work");
    mkdirSync(root, { recursive: true });
    behind = projectBehind(root, "lagging");
    diverged = projectBehind(root, "forked");
    writeFileSync(join(diverged, "mine.txt"), "mine\n");
    git(["add", "mine.txt"], diverged);
    git(["commit", "-q", "-m", "mine"], diverged);
    const agentsDir = join(dirs.data, "quorrin", "apps", "agents");
    mkdirSync(agentsDir, { recursive: true });
    const project = (id, name, path) => ({ id, name, path, createdAt: 1718000000, agents: [], baseBehindOrigin: true });
    // A project whose clones found no local source of its configuration.
    const remoteOnly = join(root, "remote-only");
    git(["init", "-q", "-b", "main", remoteOnly], root);
    const noLocal = { id: "p-remote", name: "remote-only", path: remoteOnly, createdAt: 1718000000, agents: [], seedNoLocalSource: true };
    writeFileSync(join(agentsDir, "agents.json"), JSON.stringify({ schemaVersion: 1, projects: [project("p-lag", "lagging", behind), project("p-fork", "forked", diverged), noLocal] }));
  });
  browser = await openBrowser();
  page = await openAgentsPage(browser, app);
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

test("a folder behind origin is synced onto it; a diverged one asks first and discards exactly the commit shown", async () => {
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^Overview/ }).click();
  const notice = page.getByRole("region", { name: "Project sync" });
  await notice.getByText("2 behind origin").waitFor({ timeout: 10000 });
  await notice.getByRole("button", { name: "Review" }).click();
  await page.screenshot({ path: join(OUT, "sync-notice.png") });

  await notice.getByRole("button", { name: "Sync lagging" }).click();
  await notice.getByText("lagging: Synced onto origin/main.").waitFor({ timeout: 20000 });
  assert.equal(git(["rev-parse", "HEAD"], behind), git(["rev-parse", "origin/main"], behind));

  const mine = git(["rev-parse", "HEAD"], diverged).trim();
  // The synced project left the list; the other is still offered.
  await notice.getByText("1 behind origin").waitFor();
  await notice.getByRole("button", { name: "Sync forked" }).click();
  const ask = notice.getByRole("dialog", { name: "Discard commits in the project folder?" });
  await ask.waitFor({ timeout: 20000 });
  assert.match(await ask.textContent(), /has 1 commit that origin does not have/);
  await page.screenshot({ path: join(OUT, "sync-diverged.png") });
  // Nothing moved before the person agreed.
  assert.equal(git(["rev-parse", "HEAD"], diverged).trim(), mine);
  await ask.getByRole("button", { name: "Discard and sync" }).click();
  await notice.getByText("forked: Synced onto origin/main.").waitFor({ timeout: 20000 });
  assert.equal(git(["rev-parse", "HEAD"], diverged), git(["rev-parse", "origin/main"], diverged));
  await page.screenshot({ path: join(OUT, "sync-done.png") });
});

test("files in the way: the sync asks to move them aside and sends back exactly the paths shown (routed until the rescue is built)", async () => {
  const re = /\/ipc\/plugin(%3A|:)agents(%7C|\|)project_sync_to_origin$/;
  const bodies = [];
  await page.route(re, async (route) => {
    const body = JSON.parse(route.request().postData() ?? "{}");
    bodies.push(body);
    const value =
      body.overwriteFiles.length === 0
        ? { ok: false, noOrigin: false, colliding: ["notes.txt", "src/a b.txt"] }
        : { ok: true, noOrigin: false, colliding: [], branch: "main", rescued: { dir: "/w/.git/quorrin-sync-rescue/1", paths: body.overwriteFiles }, rescueFailed: false };
    await route.fulfill({ status: 200, headers: { "content-type": "application/json", "x-quorrin-ipc": "ok" }, body: JSON.stringify(value) });
  });
  try {
    const doc = JSON.parse(await (await import("node:fs")).promises.readFile(join(app.dirs.data, "quorrin", "apps", "agents", "agents.json"), "utf8"));
    doc.projects.push({ id: "p-col", name: "crowded", path: behind, createdAt: 1718000001, agents: [], baseBehindOrigin: true });
    // Another program adds the project; the page reloads its document.
    writeFileSync(join(app.dirs.data, "quorrin", "apps", "agents", "agents.json"), JSON.stringify(doc));
    await page.reload();
    await page.waitForSelector(".agents-view[data-initializing='0']", { timeout: 20000 });
    await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^Overview/ }).click();
    const notice = page.getByRole("region", { name: "Project sync" });
    await notice.getByRole("button", { name: "Review" }).click();
    await notice.getByRole("button", { name: "Sync crowded" }).click();
    const ask = notice.getByRole("dialog", { name: "Move these local files aside?" });
    await ask.waitFor();
    assert.deepEqual(await ask.getByRole("list", { name: "Files that will be moved aside" }).getByRole("listitem").allTextContents(), ["notes.txt", "src/a b.txt"]);
    await page.screenshot({ path: join(OUT, "sync-collision.png") });
    await ask.getByRole("button", { name: "Move aside and sync" }).click();
    await notice.getByText("crowded: Synced onto origin/main. Your local copies were moved aside to /w/.git/quorrin-sync-rescue/1.").waitFor();
    assert.deepEqual(bodies.map((b) => b.overwriteFiles), [[], ["notes.txt", "src/a b.txt"]]);
    assert.deepEqual(bodies.map((b) => b.discardCommits), [[], []]);
  } finally {
    await page.unroute(re);
  }
});

test("a project with no local source for its configuration is counted in the notice", async () => {
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^Overview/ }).click();
  const notice = page.getByRole("region", { name: "Project sync" });
  await notice.getByText("No local source for config — all agents are remote").waitFor({ timeout: 10000 });
  await notice.getByText("1 with no local config", { exact: true }).waitFor();
});
