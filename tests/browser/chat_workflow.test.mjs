// A Rere Doru agent's workflow in the chat header of the real quorrin and
// tillerd, the agent's harness being the fake harness in its muse serve
// mode: a turn starts a workflow run, the header shows the run and its
// phases, its script is shown from the clone, and the run is cancelled
// from the page until the page shows it ended.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { closeAll, git, OUT, openAgentsView, openBrowser, startEngine, startModel, startQuorrin, waitFor, watchCommands, writeDocument, writeScript, openChat, treeGiven } from "./quorrin.mjs";

const FAKE_HARNESS = treeGiven("QUORRIN_FAKE_HARNESS");
mkdirSync(OUT, { recursive: true });

// The script's text carries shell and markup characters: shown as text.
const SCRIPT = "phase('lint', () => run('make lint'));\nphase('build', () => run(`make -j4 && echo \"<b>done</b>\" $HOME`));\n";

let model, engine, app, browser, page, sock, scriptPath, clone;

before(async () => {
  app = await startQuorrin(async (dirs) => {
    const root = join(dirs.home, "..");
    model = await startModel({ rules: [], default: { reply: { text: "ok" } } }, root);
    engine = await startEngine(dirs, model);
    const proj = join(root, "work", "proj");
    mkdirSync(proj, { recursive: true });
    git(["init", "-q", "-b", "main"], proj);
    writeFileSync(join(proj, "README"), "the project\n");
    git(["add", "README"], proj);
    git(["commit", "-q", "-m", "one"], proj);
    clone = join(root, "clones", "flow-1");
    git(["clone", "-q", proj, clone], root);
    mkdirSync(join(clone, ".muse", "workflows"), { recursive: true });
    scriptPath = join(clone, ".muse", "workflows", "release-check.js");
    writeFileSync(scriptPath, SCRIPT);

    // The harness on the engine's (and the app's) PATH: the fake harness in
    // serve mode, playing a turn that starts a workflow run. A cancel gets
    // the fake's built-in answer (the run's item completed, cancelled).
    const scenario = join(root, "muse-scenario.txt");
    const item = (status, phases) =>
      JSON.stringify({ kind: "workflow", workflowRunId: "wf-run-1", name: "Release check", description: "Lints, then builds the release", status, scriptPath, phases });
    writeFileSync(
      scenario,
      [
        "once contains start the release check",
        "  muse",
        `  emit {"jsonrpc":"2.0","method":"item/started","params":{"sessionId":\${@session},"item":${item("inProgress", [{ name: "lint", status: "completed" }, { name: "build", status: "running" }])}}}`,
        "",
      ].join("\n"),
    );
    writeScript(join(root, "bin", "muse"), `#!/bin/sh\nexec '${FAKE_HARNESS}' "$@" --scenario '${scenario}'\n`);
    // Signed in, as the app checks before a spawn.
    mkdirSync(join(dirs.home, ".config", "muse"), { recursive: true, mode: 0o700 });
    writeFileSync(join(dirs.home, ".config", "muse", "auth.json"), "{}", { mode: 0o600 });

    writeDocument(dirs, {
      schemaVersion: 1,
      projects: [
        {
          id: "p1",
          name: "proj",
          path: proj,
          createdAt: 1718000000,
          agents: [{ id: "flow-1", kind: "muse", label: "Flower", createdAt: 1718000000, model: "muse-spark-1.3", effort: "default", uiMode: "gui", bare: false, permissionMode: "askMe", clonePath: clone }],
        },
      ],
      hosts: [],
    });
    return { ...engine.appEnv, QUORRIN_TEST_GUI_ENGINE_READY_MS: "5000", XDG_CONFIG_HOME: join(dirs.home, ".config") };
  });
  browser = await openBrowser();
  ({ page, sock } = await openAgentsView(browser, app));
});

after(() => closeAll({ browser, engine, model, app }));

test("a workflow run shows its phases and script in the header, and is cancelled from the page until it shows ended", async () => {
  const seen = watchCommands(page);
  const pane = await openChat(page, "Flower", {
    shot: join(OUT, "chat-workflow-failed.png"),
    detail: () => `${app.log().slice(-3000)}\n${engine.log().slice(-3000)}`,
  });
  // The pane asks what its modes depend on: this PC has no distribution
  // here, so no reviewer answers where its Rere Doru would run, and "Auto"
  // is not offered.
  await waitFor(() => seen.answered("gui_muse_permission_state").length > 0, "the permission state's answer", 30000);
  assert.deepEqual(seen.answered("gui_muse_permission_state").map((c) => [c.args, c.answer]), [[{ projectId: "p1", agentId: "flow-1" }, { autoReview: false, agent: null }]]);
  assert.deepEqual(await pane.getByRole("combobox", { name: "Permission mode" }).locator("option").allTextContents(), ["Read only", "Ask me", "Unrestricted"]);
  const runButton = (word) => pane.getByRole("button", { name: `Workflow · ${word}` });
  assert.equal(await pane.getByRole("button", { name: /^Workflow · / }).count(), 0, "no run before one starts");

  const box = pane.getByRole("textbox", { name: "Message" });
  await box.fill("start the release check");
  await box.press("Enter");
  await runButton("running").waitFor({ timeout: 30000 }).catch(async (e) => {
    await page.screenshot({ path: join(OUT, "chat-workflow-failed.png") });
    throw new Error(`${e.message}\nthe pane: ${await pane.textContent()}\n${engine.log().slice(-3000)}`);
  });

  await runButton("running").click();
  const pop = pane.getByRole("dialog", { name: "Workflow" });
  await pop.getByText("Release check").waitFor({ timeout: 5000 });
  await pop.getByText("Lints, then builds the release").waitFor({ timeout: 5000 });
  assert.deepEqual(await pop.getByRole("list", { name: "Phases" }).getByRole("listitem").allTextContents(), ["lint — completed", "build — running"]);
  await page.screenshot({ path: join(OUT, "chat-workflow-running.png") });

  // The script, read by the app from the agent's clone, shown as text.
  await pop.getByRole("button", { name: "Show script" }).click();
  const shown = pop.locator("pre.workflow-script");
  await shown.waitFor({ timeout: 10000 });
  assert.equal(await shown.textContent(), SCRIPT);
  assert.equal(await pop.locator("b").count(), 0, "the script's markup is not drawn");
  assert.deepEqual(seen.answered("gui_workflow_script").map((c) => c.args), [{ projectId: "p1", agentId: "flow-1", path: scriptPath }]);
  // The control stands at the header's right end: its popover, script
  // included, opens inside the window.
  const at = await pop.boundingBox();
  assert.ok(at.x >= 0 && at.x + at.width <= 1280, `the popover spans ${at.x}..${at.x + at.width} of a 1280 px window`);
  await page.screenshot({ path: join(OUT, "chat-workflow-script.png") });

  await pop.getByRole("button", { name: "Cancel workflow" }).click();
  await runButton("ended").waitFor({ timeout: 30000 }).catch(async (e) => {
    await page.screenshot({ path: join(OUT, "chat-workflow-failed.png") });
    throw new Error(`${e.message}\nthe pane: ${await pane.textContent()}\n${engine.log().slice(-3000)}`);
  });
  await waitFor(() => seen.answered("gui_workflow_cancel").length === 1, "the cancel's answer", 10000);
  assert.deepEqual(seen.answered("gui_workflow_cancel")[0].args, { agentId: "flow-1", runId: "wf-run-1" });
  // The popover stays open on the ended run: nothing left to cancel.
  await pop.getByText("ended", { exact: true }).waitFor({ timeout: 5000 });
  assert.equal(await pop.getByRole("button", { name: "Cancel workflow" }).count(), 0);
  assert.equal(await pane.getByRole("alert").count(), 0, "no failure shown");
  await waitFor(() => /tillerd\.muse_workflow_ended agent=flow-1 run=wf-run-1 status=cancelled/.test(engine.log()), "the engine's record of the end", 10000);
  await page.screenshot({ path: join(OUT, "chat-workflow-ended.png") });
});

// The engine reads a Rere Doru session from its journal when the serve
// cannot stream it live, and says so with "vuvudazid/mirrored" (injected:
// the fake serve's one scenario streams live here): the pane says it once.
test("a Rere Doru session read from its journal says so once in the pane", async () => {
  const pane = await openChat(page, "Flower");
  const mirrored = { type: "event", payload: { jsonrpc: "2.0", method: "vuvudazid/mirrored", params: { reason: "projectionUnavailable" } } };
  await sock.inject("gui:event:flow-1", mirrored);
  await sock.inject("gui:event:flow-1", mirrored);
  await sock.inject("gui:event:flow-1", { type: "childStderr", text: "fence after the mirror", truncated: false });
  await pane.getByText("fence after the mirror").waitFor({ timeout: 10000 });
  assert.equal(await pane.getByText("Rere Doru can't stream this session live, so its messages are read from the session's journal as they are written.").count(), 1);
});
