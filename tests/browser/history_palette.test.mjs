// The thread history palette in Chromium against the real quorrin and
// tillerd: opened once with its chord and nothing typed, it lists the past
// threads, a thread written after the engine's last pass over the
// transcripts among them: the opening's refresh is waited for.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { closeAll, gitRepo, openAgentsView, openBrowser, OUT, startEngine, startModel, startQuorrin, waitFor } from "./quorrin.mjs";

mkdirSync(OUT, { recursive: true });

let model, engine, app, browser, page, dirs, proj;

// A past Claude Code session of `dir`, as the CLI leaves it under the home.
function pastSession(home, dir, id, prompt) {
  const folder = join(home, ".claude", "projects", dir.replace(/[^A-Za-z0-9]/g, "-"));
  mkdirSync(folder, { recursive: true });
  const line = { type: "user", cwd: dir, gitBranch: "main", timestamp: "2026-01-02T10:00:00Z", sessionId: id, message: { role: "user", content: prompt } };
  writeFileSync(join(folder, `${id}.jsonl`), JSON.stringify(line) + "\n");
}

before(async () => {
  app = await startQuorrin(async (d) => {
    dirs = d;
    const root = join(dirs.home, "..");
    model = await startModel({ default: { reply: { text: "ok" } } }, root);
    proj = join(root, "work", "zebra");
    gitRepo(proj, "zebra\n");
    pastSession(dirs.home, proj, "7d3c1a52-1d4e-4f5a-8b6c-00000000b001", "count the zebra stripes");
    // Many folders of other projects: a pass takes a while to list them
    // before it reads a transcript, as on a home of long use.
    for (let i = 0; i < 4000; i++) mkdirSync(join(dirs.home, ".claude", "projects", `-work-old-${i}`));
    engine = await startEngine(dirs, model, null, { env: { QUORRIN_TILLERD_CACHE_DIR: join(root, "engine-cache") } });
    const doc = { schemaVersion: 1, projects: [{ id: "p1", name: "zebra", path: proj, createdAt: 1718000000, agents: [] }] };
    writeFileSync(join(dirs.data, "quorrin", "apps", "agents", "agents.json"), JSON.stringify(doc));
    return engine.appEnv;
  });
  browser = await openBrowser();
  ({ page } = await openAgentsView(browser, app));
});

after(async () => closeAll({ browser, engine, model, app }));

test("the palette's first opening lists the past threads with nothing typed, one written since the engine's last pass too", async () => {
  // The engine's start-up pass is over; a thread is written after it.
  await waitFor(() => /INFO tillerd\.history_index_pass files=1 /.test(engine.log()), "the engine's first pass", 20000);
  pastSession(dirs.home, proj, "7d3c1a52-1d4e-4f5a-8b6c-00000000b002", "paint the giraffe spots");
  await page.keyboard.press("Control+Shift+P");
  const dialog = page.getByRole("dialog", { name: "Thread history" });
  await dialog.waitFor();
  const threads = dialog.getByRole("listbox", { name: "Threads" });
  const names = () => threads.getByRole("option").allTextContents();
  await waitFor(async () => (await names()).length === 2, "both threads", 20000).catch(async (e) => {
    await page.screenshot({ path: join(OUT, "history-palette-first-open.png") });
    throw new Error(`${e.message}\n${await dialog.innerText()}\n${JSON.stringify(await names())}\n${app.log().match(/.*history.*/g)?.slice(-6).join("\n")}\n${engine.log().match(/.*history.*/g)?.slice(-6).join("\n")}`);
  });
  assert.deepEqual((await names()).sort(), ["count the zebra stripes · zebra", "paint the giraffe spots · zebra"]);
  assert.equal(await dialog.getByRole("textbox", { name: "Search threads" }).inputValue(), "");
  await page.screenshot({ path: join(OUT, "history-palette-first-open.png") });
});
