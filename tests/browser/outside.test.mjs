// Changes other programs make, reaching the page of the real quorrin: an
// outside save of agents.json (written whole and renamed onto it, as editors
// and other app instances save) shows in the sidebar without a reload, and
// a thread request dropped into the requests folder adds its agent there.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { openAgentsPage, openBrowser, startQuorrin } from "./quorrin.mjs";

let app, browser, page, agentsDir, proj;

const doc = (name) =>
  JSON.stringify({
    schemaVersion: 1,
    projects: [{ id: "p1", name, path: proj, agents: [], createdAt: 1718000000 }],
    hosts: [],
  });

before(async () => {
  app = await startQuorrin((dirs) => {
    agentsDir = join(dirs.data, "quorrin", "apps", "agents");
    mkdirSync(agentsDir, { recursive: true });
    proj = join(dirs.home, "..", "work", "alpha");
    mkdirSync(proj, { recursive: true });
    writeFileSync(join(agentsDir, "agents.json"), doc("alpha"));
  });
  browser = await openBrowser();
  page = await openAgentsPage(browser, app);
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

test("an outside save of the document shows in the sidebar", async () => {
  const project = page.locator(".sidebar .project").first();
  await project.waitFor({ timeout: 20000 });
  assert.equal(await project.getAttribute("aria-label"), "alpha");
  const tmp = join(agentsDir, ".agents.json.outside");
  writeFileSync(tmp, doc("renamed outside"));
  renameSync(tmp, join(agentsDir, "agents.json"));
  await page.locator(".sidebar .project[aria-label='renamed outside']").waitFor({ timeout: 10000 });
  assert.match(app.log(), /INFO vuvudazid\.watch reloaded projects=1/);
});

test("a dropped thread request adds its agent to the sidebar", async () => {
  const started = /INFO thread_requests\.watch started dir=(\S+)/.exec(app.log());
  assert.ok(started, app.log().slice(-2000));
  const dir = started[1];
  const tmp = join(dir, ".req.part");
  writeFileSync(tmp, JSON.stringify({ title: "From another program", prompt: "hello", projectPath: proj }));
  renameSync(tmp, join(dir, "req.json"));
  // The first pass comes 15 s after the start; the agent is added before
  // its spawn, which this test's app (no engine) refuses.
  await page.getByText("From another program").first().waitFor({ timeout: 40000 });
  const stored = JSON.parse(readFileSync(join(agentsDir, "agents.json"), "utf8"));
  assert.equal(stored.projects[0].agents[0].label, "From another program");
});
