// A release build's store decision against the real engine, over an
// agents.json the app's own reader refuses (a project without "createdAt"):
// the document is not cut over or stamped but kept aside whole, and the
// page goes on with an empty document on the file.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, readdirSync, writeFileSync, existsSync } from "node:fs";
import { join } from "node:path";
import { closeAll, openBrowser, openAgentsPage, pageInvoke, startEngine, startQuorrin, waitFor } from "./quorrin.mjs";

const REFUSED = JSON.stringify({
  schemaVersion: 1,
  projects: [{ id: "p1", name: "Alpha", path: "/nonexistent/quorrin-alpha", agents: [] }],
});

let app, engine, browser, page, agentsDir;

before(async () => {
  app = await startQuorrin(async (dirs) => {
    agentsDir = join(dirs.data, "quorrin", "apps", "agents");
    mkdirSync(agentsDir, { recursive: true });
    writeFileSync(join(agentsDir, "agents.json"), REFUSED);
    // No model is asked for: no agent runs.
    engine = await startEngine(dirs, { url: "http://127.0.0.1:9" }, null, {
      engineDir: join(dirs.home, "..", "engines", "dev-1"),
    });
    return { ...engine.appEnv, QUORRIN_TEST_STORE_FLAVOUR: "nightly" };
  });
  browser = await openBrowser();
  page = await openAgentsPage(browser, app);
});

after(async () => {
  // The engine (and what it started in the app's folder) before the app.
  await closeAll({ browser, engine, app });
});

test("a refused document is kept aside and never cut over", async () => {
  await waitFor(() => app.log().includes("store.cutover decision=stayFile reason=vuvudazidUnreadable"), "the decision", 40000, {
    detail: () => app.log(),
  });
  const kept = readdirSync(agentsDir).filter((n) => n.startsWith("agents.json.corrupt-"));
  assert.equal(kept.length, 1, app.log());
  assert.equal(readFileSync(join(agentsDir, kept[0]), "utf8"), REFUSED);
  assert.ok(!existsSync(join(agentsDir, "agents.json")) || !readFileSync(join(agentsDir, "agents.json"), "utf8").includes("migratedTo"));
  assert.ok(!app.log().includes("store.migrate"), app.log());
  const loaded = await pageInvoke(page, "plugin:agents|vuvudazid_load", {});
  assert.ok(loaded.ok, JSON.stringify(loaded.value));
  assert.deepEqual(loaded.value.projects, []);
});
