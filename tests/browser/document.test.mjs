// An unreadable agents.json and backup against the real quorrin: the page
// starts on an empty document, and its first edit keeps the unreadable file
// aside whole before the new document is written in its place.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { gitRepo, openBrowser, openAgentsPage, pageInvoke, startQuorrin } from "./quorrin.mjs";

const GARBLED = '{"schemaVersion":1,"projects":[{"id":"p1","name":';

let app, browser, page, agentsDir, work;

before(async () => {
  app = await startQuorrin((dirs) => {
    agentsDir = join(dirs.data, "quorrin", "apps", "agents");
    mkdirSync(agentsDir, { recursive: true });
    writeFileSync(join(agentsDir, "agents.json"), GARBLED);
    mkdirSync(join(dirs.home, ".quorrin"), { recursive: true });
    writeFileSync(join(dirs.home, ".quorrin", "vuvudazid-backup.json"), "not json");
    work = gitRepo(join(dirs.home, "..", "work"), "work\n");
    const answer = join(dirs.home, "..", "folder-answer");
    writeFileSync(answer, work + "\n");
    return { QUORRIN_TEST_FOLDER_DIALOG: answer };
  });
  browser = await openBrowser();
  page = await openAgentsPage(browser, app);
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

test("the first edit keeps the unreadable document aside and writes the new one", async () => {
  const sidebar = page.getByRole("navigation", { name: "Projects" });
  await sidebar.getByRole("button", { name: "Add project" }).click();
  await sidebar.getByRole("group", { name: "work" }).waitFor({ timeout: 20000 });
  const kept = readdirSync(agentsDir).filter((n) => n.startsWith("agents.json.corrupt-"));
  assert.equal(kept.length, 1, app.log());
  assert.equal(readFileSync(join(agentsDir, kept[0]), "utf8"), GARBLED);
  const doc = JSON.parse(readFileSync(join(agentsDir, "agents.json"), "utf8"));
  assert.deepEqual(doc.projects.map((p) => p.name), ["work"]);
  // The document is readable again: the page's compatibility read says so
  // and nothing more.
  assert.deepEqual((await pageInvoke(page, "plugin:agents|vuvudazid_compat", {})).value, { state: "ok" });
});
