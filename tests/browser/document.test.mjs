// An unreadable agents.json and backup against the real quorrin: the page's
// first edit keeps the unreadable file aside, and the banner says under
// which name; a page opened later still shows it.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { openBrowser, openAgentsPage, pageInvoke, routeCommands, startQuorrin, watchCommands } from "./quorrin.mjs";

const GARBLED = '{"schemaVersion":1,"projects":[{"id":"p1","name":';

let app, browser, page, agentsDir, work;

before(async () => {
  app = await startQuorrin((dirs) => {
    agentsDir = join(dirs.data, "quorrin", "apps", "agents");
    mkdirSync(agentsDir, { recursive: true });
    writeFileSync(join(agentsDir, "agents.json"), GARBLED);
    mkdirSync(join(dirs.home, ".quorrin"), { recursive: true });
    writeFileSync(join(dirs.home, ".quorrin", "vuvudazid-backup.json"), "not json");
    work = join(dirs.home, "..", "work");
    mkdirSync(work, { recursive: true });
  });
  browser = await openBrowser();
  page = await openAgentsPage(browser, app);
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

test("the first edit keeps the unreadable document aside and the banner names the copy", async () => {
  const banner = page.locator("[role='status'][aria-label='Document kept aside']");
  assert.equal(await banner.count(), 0);
  const added = await pageInvoke(page, "plugin:agents|project_add", { path: work });
  assert.ok(added.ok, JSON.stringify(added.value));
  const kept = readdirSync(agentsDir).filter((n) => n.startsWith("agents.json.corrupt-"));
  assert.equal(kept.length, 1, app.log());
  assert.equal(readFileSync(join(agentsDir, kept[0]), "utf8"), GARBLED);
  await banner.waitFor({ timeout: 10000 });
  assert.equal(
    (await banner.textContent()).replace("×", "").trim(),
    `agents.json could not be read. Its contents were kept as ${kept[0]} and a new agents.json was started.`,
  );
  await banner.locator("button[aria-label='Dismiss']").click();
  assert.equal(await banner.count(), 0);

  // A page that was not there for the event reads it at its start, in the
  // one read that also feeds the compatibility banner.
  const later = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await routeCommands(later);
  const watched = watchCommands(later);
  await later.goto(app.url);
  const shown = later.locator("[role='status'][aria-label='Document kept aside']");
  await shown.waitFor({ timeout: 20000 });
  assert.ok((await shown.textContent()).includes(kept[0]));
  await later.waitForSelector(".agents-view[data-initializing='0']", { timeout: 20000 });
  assert.deepEqual(watched.of("vuvudazid_compat").map((c) => c.args), [{}]);
  await later.close();
});
