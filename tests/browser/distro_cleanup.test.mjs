// Cleaning up this PC's clones in its distribution (the wsl.exe stand-in's
// folder), in the real page against the real quorrin and real git clones:
// an idle clone's build caches reclaimed from Disk usage, an agent's and a
// merged project's removal taking their folders there (and a moved
// agent's removal, its first project's with the last of them), a long idle
// clone's caches evicted by the start-up sweep, a clone no agent
// owns listed under "Leftover agent copies found" and removed from its
// review, and paths that lead out of the distribution's clones folder (a
// "..", a link, a name of shell metacharacters) never followed.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, readdirSync, symlinkSync, writeFileSync } from "node:fs";
import { join, relative } from "node:path";
import { STANDINS, closeAll, git, gitRepo, openBrowser, openAgentsPage, pageInvoke, startEngine, startModel, startQuorrin, waitFor, writeDocument } from "./quorrin.mjs";

let app, browser, page, clones, bases, outside, work, model, engine;
const OLD = 1718000000;
const METACHAR = "x;$(touch pwned)`touch pwned2`";

// `target` named from the distribution's clones folder through "..", as
// written (path.join would take the ".." out).
const dotdot = (target) => `${clones}/p1/${relative(join(clones, "p1"), target)}`;

// A clone of `repo` at `dir`, with what `files` names written into it.
function cloneAt(repo, dir, files = {}) {
  mkdirSync(join(dir, ".."), { recursive: true });
  git(["clone", "-q", repo, dir], join(dir, ".."));
  for (const [rel, text] of Object.entries(files)) {
    mkdirSync(join(dir, rel, ".."), { recursive: true });
    writeFileSync(join(dir, rel), text);
  }
}

before(async () => {
  app = await startQuorrin(async (dirs) => {
    work = join(dirs.home, "..", "work");
    const distroHome = join(dirs.data, "quorrin", "wsl-standin", "Quorrin", "home", "quorrin");
    clones = join(distroHome, ".quorrin", "clones");
    bases = join(distroHome, ".quorrin", "base");
    outside = join(work, "outside");
    const repo = (name) => {
      const dir = join(work, name);
      gitRepo(dir, `${name}\n`);
      writeFileSync(join(dir, ".gitignore"), ".env*\ntarget/\n");
      git(["add", "."], dir);
      git(["commit", "-q", "-m", "ignore"], dir);
      return dir;
    };
    const alpha = repo("alpha"), source = repo("source"), target = repo("target"), early = repo("early"), late = repo("late");
    const big = "x".repeat(2 * 1024 * 1024);
    cloneAt(alpha, join(clones, "p1", "idle"), { "target/debug/big": big, "src/main.rs": "fn main() {}\n" });
    cloneAt(alpha, join(clones, "p1", "stale"), { "target/debug/big": big, "src/main.rs": "fn main() {}\n" });
    cloneAt(alpha, join(clones, "p1", "pending"), { ".env": "MODE=pending\n" });
    cloneAt(alpha, join(clones, "p1", "plain"));
    // Folders outside the distribution's clones, reached by a record's ".."
    // and by a link in the clones folder: their caches are never touched.
    cloneAt(alpha, join(outside, "dotdot"), { "target/keep": "mine\n" });
    cloneAt(alpha, join(outside, "linked"), { "target/keep": "mine\n" });
    symlinkSync(join(outside, "linked"), join(clones, "p1", "linked"));
    // Leftovers no agent owns, one named with shell metacharacters; a link
    // to a folder outside and a group folder that is a link are not theirs.
    cloneAt(alpha, join(clones, "p1", "left"), { "notes.txt": "left behind\n" });
    cloneAt(alpha, join(clones, "p1", METACHAR));
    cloneAt(alpha, join(outside, "victim"));
    symlinkSync(join(outside, "victim"), join(clones, "p1", "lnk"));
    symlinkSync(outside, join(clones, "evil"));
    // Two projects to merge: the source's agent keeps its clone in the
    // source's folder, beside the source's spare and base.
    cloneAt(source, join(clones, "p2", "s1"), { "wip.txt": "uncommitted\n" });
    cloneAt(source, join(clones, "p2", ".spare"));
    cloneAt(source, join(bases, "p2"));
    cloneAt(target, join(clones, "p3", "t1"));
    cloneAt(target, join(bases, "p3"));
    // A second merge whose two moved agents are removed one by one, before
    // their project.
    cloneAt(early, join(clones, "p4", "e1"));
    cloneAt(early, join(clones, "p4", "e2"));
    cloneAt(early, join(clones, "p4", ".spare"));
    cloneAt(early, join(bases, "p4"));
    cloneAt(late, join(clones, "p5", "l1"));
    cloneAt(late, join(bases, "p5"));
    const agent = (id, clonePath, extra = {}) => ({ id, kind: "claude", label: `${id} agent`, createdAt: OLD, lastActiveAt: OLD, clonePath, ...extra });
    writeDocument(dirs, {
      schemaVersion: 1,
      projects: [
        {
          id: "p1",
          name: "alpha",
          path: alpha,
          createdAt: OLD,
          agents: [
            // Idle an hour: its caches go when the person asks. Idle since
            // long ago: the start-up sweep takes them by itself.
            agent("idle", join(clones, "p1", "idle"), { lastActiveAt: Math.floor(Date.now() / 1000) - 3600 }),
            agent("stale", join(clones, "p1", "stale")),
            agent("pending", join(clones, "p1", "pending"), { baselinePending: true }),
            agent("plain", join(clones, "p1", "plain")),
            agent("dotdot", dotdot(join(outside, "dotdot"))),
            agent("linked", join(clones, "p1", "linked")),
          ],
        },
        { id: "p2", name: "source", path: source, createdAt: OLD, agents: [agent("s1", join(clones, "p2", "s1"))] },
        { id: "p3", name: "target", path: target, createdAt: OLD, agents: [agent("t1", join(clones, "p3", "t1"))] },
        { id: "p4", name: "early", path: early, createdAt: OLD, agents: [agent("e1", join(clones, "p4", "e1")), agent("e2", join(clones, "p4", "e2"))] },
        { id: "p5", name: "late", path: late, createdAt: OLD, agents: [agent("l1", join(clones, "p5", "l1"))] },
      ],
    });
    // This PC's engine, which a removal asks what still runs in the clones.
    model = await startModel({ rules: [], default: { text: "ok" } }, work);
    engine = await startEngine(dirs, model);
    return { ...engine.appEnv, PATH: `${STANDINS}:${engine.appEnv.PATH}` };
  });
  browser = await openBrowser();
  page = await openAgentsPage(browser, app);
});

after(async () => {
  await closeAll({ browser, engine, model, app });
});

const tail = () => app.log().slice(-4000);
// The sweeps' and the evictions' lines, which the engine's reconnect lines
// push out of the tail.
const gcLines = () => app.log().split("\n").filter((l) => /gc_|disk_usage|reclaim/.test(l)).slice(-40).join("\n");
const sidebar = () => page.getByRole("navigation", { name: "Projects" });

// Through a close review: confirmed with the typed word when the review
// asks for it, by its button named `button`.
async function confirmIn(dialog, button) {
  const primary = dialog.getByRole("button", { name: button }).first();
  const typed = dialog.getByRole("textbox", { name: "Type delete_forever to confirm" });
  // The review shows its buttons before its assessment has come: the typed
  // word, when the case asks for it, appears with the assessment.
  await waitFor(async () => {
    if ((await typed.count()) && !(await typed.inputValue())) await typed.fill("delete_forever");
    return (await primary.count()) && (await primary.isEnabled());
  }, `the review's ${button}`, 30000, { detail: tail });
  await primary.click();
  await dialog.waitFor({ state: "detached", timeout: 30000 });
}

async function closeAgent(label, button) {
  const row = sidebar().locator(".agent-row").filter({ hasText: label });
  await row.getByRole("button", { name: /^Actions for / }).click();
  await page.getByRole("menuitem", { name: `Remove ${label}` }).click();
  await confirmIn(page.getByRole("dialog"), button);
  await row.waitFor({ state: "detached", timeout: 20000 });
}

test("idle clones in the distribution lose their build caches, by themselves after three days and from Disk usage when asked; a record leading out of the clones folder reclaims nothing", async () => {
  await sidebar().getByRole("button", { name: /^Overview/ }).click();
  const usage = page.getByRole("region", { name: "Overview" }).getByRole("region", { name: "Disk usage" });
  const size = (label) => usage.locator("li").filter({ hasText: label }).locator(".size");
  let title = "";
  const titled = async (label, re) => re.test((title = (await size(label).getAttribute("title")) ?? ""));
  await waitFor(() => titled("stale agent", / 0 B of build caches/), "the stale clone's caches gone", 60000, { detail: () => `${title}\n${gcLines()}\n${tail()}` });
  assert.equal(existsSync(join(clones, "p1", "stale", "target")), false, tail());
  assert.equal(readFileSync(join(clones, "p1", "stale", "src", "main.rs"), "utf8"), "fn main() {}\n");
  assert.match(app.log(), /gc_evict dst=\S+\/clones\/p1\/stale dirs=\[\S+\/stale\/target\] est_bytes=2097152 /);

  await waitFor(() => titled("idle agent", /2\.0 MB of build caches/), "the caches measured", 60000, { detail: () => `${title}\n${tail()}` });
  await usage.getByRole("button", { name: "Reclaim build caches of idle agent" }).click();
  await waitFor(() => titled("idle agent", / 0 B of build caches/), "the caches gone from the list", 60000, { detail: () => `${title}\n${tail()}` });
  assert.equal(existsSync(join(clones, "p1", "idle", "target")), false, tail());
  assert.equal(readFileSync(join(clones, "p1", "idle", "src", "main.rs"), "utf8"), "fn main() {}\n");
  assert.equal(await usage.getByRole("status").count(), 0);

  for (const label of ["dotdot agent", "linked agent"]) {
    await usage.getByRole("button", { name: `Reclaim build caches of ${label}` }).click();
    await waitFor(() => new RegExp(`agent_reclaim_caches agent=${label.split(" ")[0]} dirs=0 est_bytes=0`).test(app.log()), `${label} answered`, 20000, { detail: tail });
  }
  assert.equal(readFileSync(join(outside, "dotdot", "target", "keep"), "utf8"), "mine\n");
  assert.equal(readFileSync(join(outside, "linked", "target", "keep"), "utf8"), "mine\n");
  assert.match(app.log(), /gc_evict refused out-of-scope clone=\S*\/\.\.\//);
});

test("removing an agent takes its clone out of the distribution, through its close review or its open baseline decision", async () => {
  // The page offers no baseline decision; the command settles it all the same.
  const settled = await pageInvoke(page, "plugin:agents|agent_resolve_baseline", { projectId: "p1", agentId: "pending", apply: false });
  assert.equal(settled.ok, true, JSON.stringify(settled.value));
  await waitFor(() => !existsSync(join(clones, "p1", "pending")), "the pending clone removed", 20000, { detail: tail });
  assert.doesNotMatch(app.log(), /dropping record anyway/);
  await closeAgent("plain agent", /^(Close|Close anyway|Delete forever)$/);
  await waitFor(() => !existsSync(join(clones, "p1", "plain")), "the clone removed", 20000, { detail: tail });
  assert.ok(existsSync(join(clones, "p1", "idle")));
});

test("a merged project's removal takes the moved agent's clone and its first project's spare and base out of the distribution", async () => {
  const merged = await pageInvoke(page, "plugin:agents|project_merge_into", { sourceProjectId: "p2", targetProjectId: "p3" });
  assert.equal(merged.ok, true, JSON.stringify(merged.value));
  // Merged behind the page's back: it reads the document again.
  await page.reload();
  await page.waitForSelector(".agents-view[data-initializing='0']", { timeout: 20000 });
  const group = sidebar().getByRole("group", { name: "target" });
  await group.locator(".agent-row").filter({ hasText: "s1 agent" }).waitFor({ timeout: 20000 });
  await group.getByRole("button", { name: "More actions for target" }).click();
  await page.getByRole("menuitem", { name: "Remove", exact: true }).click();
  const dialog = page.getByRole("dialog", { name: "Delete unsaved work?" });
  await dialog.waitFor({ timeout: 30000 });
  assert.match(await dialog.textContent(), /s1 agent/);
  await confirmIn(dialog, /^Delete forever$/);
  await group.waitFor({ state: "detached", timeout: 30000 });
  await waitFor(() => /project\.removed project_id=p3 /.test(app.log()), "the project removed", 30000, { detail: tail });
  for (const gone of [join(clones, "p2"), join(bases, "p2"), join(clones, "p3"), join(bases, "p3")])
    assert.equal(existsSync(gone), false, `${gone}\n${tail()}`);
  assert.ok(existsSync(join(clones, "p1", "idle")));
});

test("moved agents removed before their project take their first project's spare and base out of the distribution with the last of them", async () => {
  const merged = await pageInvoke(page, "plugin:agents|project_merge_into", { sourceProjectId: "p4", targetProjectId: "p5" });
  assert.equal(merged.ok, true, JSON.stringify(merged.value));
  await page.reload();
  await page.waitForSelector(".agents-view[data-initializing='0']", { timeout: 20000 });
  await sidebar().getByRole("group", { name: "late" }).locator(".agent-row").filter({ hasText: "e2 agent" }).waitFor({ timeout: 20000 });
  // Another moved agent still works in the first project's folder: it stays.
  await closeAgent("e1 agent", /^(Close|Close anyway|Delete forever)$/);
  await waitFor(() => !existsSync(join(clones, "p4", "e1")), "e1's clone removed", 20000, { detail: tail });
  for (const kept of [join(clones, "p4", "e2"), join(clones, "p4", ".spare"), join(bases, "p4")])
    assert.ok(existsSync(kept), `${kept}\n${tail()}`);
  await closeAgent("e2 agent", /^(Close|Close anyway|Delete forever)$/);
  await waitFor(() => !existsSync(join(clones, "p4")) && !existsSync(join(bases, "p4")), "the first project's folders removed", 20000, { detail: tail });
  for (const kept of [join(clones, "p5", "l1"), join(bases, "p5")]) assert.ok(existsSync(kept), `${kept}\n${tail()}`);
});

test("clones in the distribution no agent owns are listed as leftovers and removed from their review; what a link reaches is never listed", async () => {
  const notice = page.getByRole("region", { name: "Leftover agent copies found" });
  await notice.waitFor({ timeout: 20000 });
  const names = await notice.locator("li .mono").allTextContents();
  assert.deepEqual(names.sort(), ["left", METACHAR].sort(), tail());
  for (const name of ["left", METACHAR]) {
    await notice.getByRole("button", { name: `Review ${name}` }).click();
    await confirmIn(page.getByRole("dialog"), /^(Close|Close anyway|Delete forever)$/);
    await waitFor(() => !existsSync(join(clones, "p1", name)), `${name} removed`, 20000, { detail: tail });
  }
  await notice.waitFor({ state: "detached", timeout: 20000 });
  assert.equal(existsSync(join(work, "pwned")) || existsSync(join(clones, "p1", "pwned")) || existsSync(join(clones, "p1", "pwned2")), false);
  assert.ok(existsSync(join(outside, "victim", ".git")));
  assert.deepEqual(readdirSync(outside).sort(), ["dotdot", "linked", "victim"]);
  // A path the sweep never listed, outside the clones folder or through it
  // by "..", is refused whatever it names.
  for (const path of [join(outside, "victim"), dotdot(join(outside, "victim")), join(clones, "evil", "victim")]) {
    const r = await pageInvoke(page, "plugin:agents|orphan_clone_remove", { path });
    assert.equal(r.ok, false, path);
  }
  assert.ok(existsSync(join(outside, "victim", ".git")));
});
