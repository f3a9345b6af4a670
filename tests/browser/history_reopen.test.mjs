// A past thread reopened from the history palette on This PC, whose agents
// work in the app's distribution (the wsl.exe stand-in): the real quorrin
// and tillerd, the engine's harness the real Claude Code CLI offline
// against the fake model server, with the distribution's home as its HOME.
// The reopened agent's clone is made in the distribution, its pane shows
// the thread the CLI wrote and goes on with it there; at the next start the
// thread audit finds that thread where the harness wrote it.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { distroEnginePlace, gitRepo, openAgentsView, openBrowser, OUT, standinTmuxStop, startEngine, startModel, startQuorrin, treeGiven, waitFor } from "./quorrin.mjs";

const STANDINS = treeGiven("QUORRIN_STANDINS");
mkdirSync(OUT, { recursive: true });
const REAL_CLAUDE = new URL("../harness/node_modules/.bin/claude", import.meta.url).pathname;

const SCENARIO = {
  rules: [
    { when: { lastUserText: "count the zebra stripes" }, reply: { text: "There are 42 stripes on this zebra." } },
    { when: { lastUserText: "how many again?" }, reply: { text: "Still 42 stripes, as counted before." } },
  ],
  default: { reply: { text: "ok" } },
};

// Short: the distribution's home holds ssh's sockets.
const work = mkdtempSync(join(tmpdir(), "qhr-"));
const standinRoot = join(work, "w");
const distroHome = join(standinRoot, "Quorrin", "home", "quorrin");
let model, engine, app, browser, page, proj, session;

before(async () => {
  process.env.PATH = `${STANDINS}:${process.env.PATH}`;
  app = await startQuorrin(async (d) => {
    const root = join(d.home, "..");
    model = await startModel(SCENARIO, root);
    // This PC's distribution, its engine installed there; the engine the
    // test starts runs its harnesses under the distribution's home, as the
    // engine started in the distribution does.
    mkdirSync(join(standinRoot, "Quorrin", "etc"), { recursive: true });
    writeFileSync(join(standinRoot, "Quorrin", "etc", "default-user"), "quorrin\n");
    mkdirSync(join(distroHome, ".claude"), { recursive: true, mode: 0o700 });
    distroEnginePlace(d);
    const claudeEnv = {
      ...process.env,
      HOME: distroHome,
      CLAUDE_CONFIG_DIR: join(distroHome, ".claude"),
      TMPDIR: join(d.run, "tmp"),
      DISABLE_TELEMETRY: "1",
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1",
      DISABLE_AUTOUPDATER: "1",
      ANTHROPIC_BASE_URL: model.url,
      ANTHROPIC_API_KEY: "sk-quorrin-fake-model",
    };
    engine = await startEngine(d, model, null, {
      env: { HOME: distroHome, CLAUDE_CONFIG_DIR: join(distroHome, ".claude"), QUORRIN_TILLERD_CACHE_DIR: join(root, "engine-cache") },
    });
    // The project, and a past thread of it that the real CLI wrote in the
    // distribution's home.
    proj = join(root, "work", "zebra");
    gitRepo(proj, "zebra\n");
    const r = spawnSync(REAL_CLAUDE, ["-p", "count the zebra stripes", "--output-format", "json"], { cwd: proj, env: claudeEnv, encoding: "utf8" });
    assert.equal(r.status, 0, `${r.stdout}\n${r.stderr}`);
    session = JSON.parse(r.stdout).session_id;
    const doc = { schemaVersion: 1, projects: [{ id: "p1", name: "zebra", path: proj, createdAt: 1718000000, agents: [] }] };
    writeFileSync(join(d.data, "quorrin", "apps", "agents", "agents.json"), JSON.stringify(doc));
    return { ...engine.appEnv, QUORRIN_TEST_GUI_ENGINE_READY_MS: "5000", QUORRIN_WSL_STANDIN_ROOT: standinRoot };
  });
  browser = await openBrowser();
  ({ page } = await openAgentsView(browser, app));
});

after(async () => {
  await browser?.close();
  await engine?.stop();
  model?.stop();
  await app?.stop();
  await standinTmuxStop(standinRoot);
  rmSync(work, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
});

test("a past thread reopened on This PC works in a clone in the distribution, shows its thread and goes on with it; the next start's audit finds it", async () => {
  const tail = () => app.log().split("\n").filter((l) => /history|this_pc|clone|remote_seed|spawn|reopen/.test(l)).slice(-40).join("\n");
  await page.keyboard.press("Control+Shift+P");
  const dialog = page.getByRole("dialog", { name: "Thread history" });
  await dialog.waitFor();
  await dialog.getByRole("textbox", { name: "Search threads" }).fill("zebra");
  const past = dialog.getByRole("listbox", { name: "Threads" }).getByRole("option", { name: /^count the zebra stripes · zebra/ });
  await past.waitFor({ timeout: 30000 });
  // While the reopen runs (its request held here until seen), the thread
  // stands as "Reopening…" under its project in the sidebar and in the palette.
  const reopenCall = /\/ipc\/plugin(%3A|:)agents(%7C|\|)history_reopen$/;
  let release;
  const held = new Promise((r) => (release = r));
  const hold = async (route) => {
    await held;
    await route.continue();
  };
  await page.route(reopenCall, hold);
  const project = page.getByRole("navigation", { name: "Projects" }).getByRole("group", { name: "zebra" });
  try {
    await past.dispatchEvent("mousedown");
    await project.getByRole("status").filter({ hasText: "Reopening…" }).waitFor({ timeout: 20000 });
    await dialog.getByRole("option", { name: /^count the zebra stripes · zebra · Reopening…$/ }).waitFor();
    await page.screenshot({ path: join(OUT, "history-reopening.png") });
  } finally {
    release();
  }
  await dialog.waitFor({ state: "detached", timeout: 120000 }).catch(async (e) => {
    await page.screenshot({ path: join(OUT, "history-reopen-failed.png") });
    throw new Error(`${e.message}\n${await dialog.textContent().catch(() => "")}\n${tail()}`);
  });

  await page.unroute(reopenCall, hold);
  // Adopted: the pending row has given way to the new agent's.
  await project.getByText("Reopening…").waitFor({ state: "detached" });
  assert.equal(await project.locator(".agent-row").count(), 1);

  // Its pane shows the thread the CLI wrote.
  await page.waitForSelector(".pane.on .chat-pane[data-phase='ready']", { timeout: 60000 }).catch((e) => {
    throw new Error(`${e.message}\n${tail()}`);
  });
  const pane = page.locator(".pane.on");
  await pane.locator(".msg.user").filter({ hasText: "count the zebra stripes" }).waitFor({ timeout: 20000 });
  await pane.locator(".msg.assistant").filter({ hasText: "There are 42 stripes on this zebra." }).waitFor({ timeout: 20000 });

  // Its clone is in the distribution, recorded, and none was made beside the app.
  const doc = JSON.parse(readFileSync(join(app.dirs.data, "quorrin", "apps", "agents", "agents.json"), "utf8"));
  const agent = doc.projects[0].agents[0];
  assert.equal(agent.claudeSessionId, session);
  const clone = join(distroHome, ".quorrin", "clones", "p1", agent.id);
  assert.equal(agent.clonePath, clone);
  assert.ok(existsSync(join(clone, ".git")), clone);
  assert.equal(readFileSync(join(clone, "README.md"), "utf8"), "zebra\n");
  const besides = join(app.dirs.home, ".quorrin", "projects");
  assert.ok(!existsSync(besides) || readdirSync(besides, { recursive: true }).every((n) => !String(n).includes(agent.id)), besides);
  // The reopen and the spawn each prepared it in the distribution.
  const prepared = app.log().match(new RegExp(`INFO this_pc\\.prepare agent=${agent.id} cwd=clone transport=wsl`, "g")) ?? [];
  assert.ok(prepared.length >= 2, tail());

  // The thread goes on there: the model hears the earlier turn, from the clone.
  const composer = pane.getByRole("textbox", { name: "Message" });
  await composer.fill("how many again?");
  await composer.press("Enter");
  await pane.locator(".msg.assistant").filter({ hasText: "Still 42 stripes, as counted before." }).waitFor({ timeout: 60000 });
  const asked = model.requests().filter((q) => q.lastUserText === "how many again?");
  assert.ok(asked.length >= 1);
  assert.ok(asked.at(-1).messages >= 3, JSON.stringify(asked.at(-1)));
  // The CLI wrote that turn in the distribution's home, under the clone's
  // name, working in the clone.
  const transcripts = join(distroHome, ".claude", "projects", clone.replace(/[^A-Za-z0-9]/g, "-"));
  const turn = readdirSync(transcripts)
    .filter((n) => n.endsWith(".jsonl"))
    .flatMap((n) => readFileSync(join(transcripts, n), "utf8").split("\n").filter(Boolean))
    .map((l) => JSON.parse(l))
    .find((e) => e.type === "user" && JSON.stringify(e.message ?? "").includes("how many again?"));
  assert.equal(turn?.cwd, clone);
  await page.screenshot({ path: join(OUT, "history-reopen-distribution.png") });

  // The next start's audit reads the thread where the harness wrote it.
  const auditFile = join(app.dirs.data, "com.quorrin.nightly", "logs", "thread-audit.json");
  rmSync(auditFile, { force: true });
  await page.close();
  app = await app.restart();
  const row = await waitFor(
    () => {
      if (!existsSync(auditFile)) return null;
      return JSON.parse(readFileSync(auditFile, "utf8")).agents.find((a) => a.agentId === agent.id) ?? null;
    },
    "the thread audit's row",
    30000,
  );
  assert.deepEqual({ bucket: row.bucket, reason: row.reason, remote: row.remote }, { bucket: "resumable", reason: "stash", remote: false });
});
