// "Add project" clicked just after a start, while the store decision still
// waits for an engine that never answers: the page's edit waits for the
// decision as any other write does and goes through once the document is
// on the file, never refused because it came too early.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { gitRepo, openBrowser, routeCommands, startQuorrin, waitFor } from "./quorrin.mjs";

let app, browser, page, work, agentsJson;

before(async () => {
  app = await startQuorrin((dirs) => {
    const root = join(dirs.home, "..");
    work = gitRepo(join(root, "work", "early"), "early\n");
    const answer = join(root, "folder-answer");
    writeFileSync(answer, work + "\n");
    agentsJson = join(dirs.data, "quorrin", "apps", "agents", "agents.json");
    // Nothing answers on the engine's port: the decision waits its whole
    // time for one before it settles on the file.
    return { QUORRIN_TEST_FOLDER_DIALOG: answer, QUORRIN_TEST_STORE_ENGINE_WAIT_MS: "20000" };
  });
  browser = await openBrowser();
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await routeCommands(page);
  await page.goto(app.url);
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

test("Add project just after a start goes through once the store is decided", async () => {
  const sidebar = page.getByRole("navigation", { name: "Projects" });
  const add = sidebar.getByRole("button", { name: "Add project" });
  await add.waitFor({ timeout: 20000 });
  await waitFor(() => app.log().includes("store.cutover decision=stayFile reason=cutoverNotEnabled"), "the decision begun", 20000, {
    detail: () => app.log(),
  });
  assert.ok(!app.log().includes("store.backend kind="), `decided before the click:\n${app.log()}`);
  await add.click();
  const failed = page.getByText("Failed to add project");
  const outcome = await Promise.race([
    sidebar.getByRole("group", { name: "early" }).waitFor({ timeout: 60000 }).then(() => "added"),
    failed.waitFor({ timeout: 60000 }).then(async () => await failed.textContent()),
  ]);
  const log = app.log();
  assert.equal(outcome, "added", log);
  assert.ok(log.includes("store.backend kind=file"), log);
  assert.ok(!log.includes("reason=backendDeciding"), log);
  const doc = JSON.parse(readFileSync(agentsJson, "utf8"));
  assert.deepEqual(doc.projects.map((p) => p.name), ["early"]);
});
