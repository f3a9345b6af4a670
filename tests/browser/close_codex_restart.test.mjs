// Codex chats on this PC after the app was stopped with Ctrl-C and started
// again, twice, as a person meets it under `make run` (scripts/run.sh, the
// release app, This PC set up through its checklist): the engine the keeper
// kept still runs their `codex app-server`, which this run of the app has
// never seen. One chat, answered once by the real Codex CLI against the
// fake model server, is closed from its menu; the project, with the other
// chat in it, is removed from its own. Each goes at the first try and the
// engine lets go of the app servers. A removal refused because a process
// still works in the chat's folder brings the project back with the chat in
// front, not the welcome pane's "Add a project directory".
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { freePortPair, git, OUT, startModel, waitFor } from "./quorrin.mjs";
import { makeRunEnd, makeRunRestart, makeRunStart, TREE } from "./make_run_sandbox.mjs";

mkdirSync(OUT, { recursive: true });

const work = mkdtempSync(join(tmpdir(), "qcx-w-"));
const folderAnswer = join(work, "folder-answer");
let s, page, model, proj;
let step = 0;
const shot = (name) => page.screenshot({ path: join(OUT, `close-codex-restart-${String(++step).padStart(2, "0")}-${name}.png`) });
const sidebar = () => page.getByRole("navigation", { name: "Projects" });
const pane = () => page.locator(".pane.on .chat-pane");
const inDistro = (script) =>
  execFileSync(join(TREE, "standins", "wsl.exe"), ["-d", "Quorrin", "-e", "sh", "-c", script], {
    env: { ...s.env(), XDG_DATA_HOME: s.sandbox, LOCALAPPDATA: join(s.sandbox, "local") },
    encoding: "utf8",
  });
// The working folders of the `codex app-server` processes in this test's folders.
function appServerFolders() {
  const out = [];
  for (const pid of readdirSync("/proc").filter((x) => /^\d+$/.test(x))) {
    try {
      const args = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0");
      const cwd = readlinkSync(`/proc/${pid}/cwd`);
      if (args.includes("app-server") && cwd.startsWith(s.root + "/")) out.push(cwd);
    } catch {}
  }
  return out;
}
const appServers = () => appServerFolders().length;
const detail = () => `${s.detail()}\n--- app servers: ${appServers()}`;

before(async () => {
  // The add-project dialog's answer, empty until the project is added.
  writeFileSync(folderAnswer, "");
  process.env.QUORRIN_TEST_FOLDER_DIALOG = folderAnswer;
  model = await startModel({ rules: [], default: { reply: { text: "ok" } } }, work);
  s = await makeRunStart({ prefix: "qcx-", port: await freePortPair(), viewport: { width: 1200, height: 800 } });
  page = s.page;
  proj = join(s.home, "work", "proj");
  mkdirSync(proj, { recursive: true });
  git(["init", "-q", "-b", "main"], proj);
  writeFileSync(join(proj, "README"), "the project\n");
  git(["add", "README"], proj);
  git(["-c", "user.email=t@t", "-c", "user.name=t", "commit", "-q", "-m", "one"], proj);
});

after(async () => {
  await makeRunEnd(s);
  model?.stop();
  rmSync(work, { recursive: true, force: true });
});

// Each start of the release app decides once, after its engine is up,
// where the document lives (the file, or the engine's store it moves
// into); the test goes on after the `starts`-th decision.
const storeDecided = (starts) =>
  s.until(() => (s.appLog().match(/INFO store\.backend kind=/g) ?? []).length >= starts, `the store's decision of start ${starts}`, 120000);

async function openAgentMenu(label) {
  const row = sidebar().locator(".agent-row").filter({ hasText: label });
  await row.getByRole("button", { name: /^Actions for / }).click();
  return row;
}

test("Codex chats kept running by the engine across two Ctrl-C restarts close, and their project goes, at the first try", async () => {
  await page.getByRole("region", { name: "Set up This PC" }).waitFor({ timeout: 30000 });
  await page.locator(".thispc li[data-step='wsl'] .thispc-status").filter({ hasText: "Done" }).waitFor({ timeout: 20000 });
  await page.locator(".thispc li[data-step='engine']").getByRole("button", { name: "Start" }).click();
  await page.locator(".agents-view").waitFor({ timeout: 300000 }).catch((e) => assert.fail(`${e.message}\n${detail()}`));
  await storeDecided(1);
  // Codex in the distribution, signed in with a key, on the fake model server.
  const config = [
    'model = "gpt-fake"',
    'model_provider = "quorrin_fake"',
    "check_for_update_on_startup = false",
    "[model_providers.quorrin_fake]",
    'name = "quorrin fake"',
    `base_url = "${model.url}/v1"`,
    'wire_api = "responses"',
    'experimental_bearer_token = "sk-quorrin-fake-model"',
    "request_max_retries = 0",
    "stream_max_retries = 0",
    "[features]",
    "plugins = false",
    "",
  ].join("\n");
  inDistro(`mkdir -p "$HOME/.codex" && printf '%s' '${config}' > "$HOME/.codex/config.toml" && printf '%s' '{"OPENAI_API_KEY":"sk-quorrin-fake-model"}' > "$HOME/.codex/auth.json"`);

  writeFileSync(folderAnswer, proj + "\n");
  await sidebar().getByRole("button", { name: "Add project" }).click();
  await sidebar().getByRole("group", { name: "proj" }).waitFor({ timeout: 30000 });
  // Two Codex chats beside the project's first agent: the first answered once.
  for (const label of ["agent 2", "agent 3"]) {
    await sidebar().getByRole("button", { name: "Add agent to proj" }).click();
    await page.getByRole("menuitem", { name: "Codex chat" }).click();
    await sidebar().locator(".agent-row").filter({ hasText: label }).waitFor({ timeout: 30000 });
    await page.waitForSelector(".pane.on .chat-pane[data-phase='ready']", { timeout: 120000 }).catch(async (e) => {
      await shot(`${label.replace(" ", "-")}-not-ready`);
      assert.fail(`${e.message}\n${detail()}`);
    });
    if (label === "agent 2") {
      const box = pane().getByRole("textbox", { name: "Message" });
      await box.fill("hello codex");
      await box.press("Enter");
      await pane().getByText("Worked for").waitFor({ timeout: 120000 }).catch(async (e) => {
        await shot("turn-failed");
        assert.fail(`${e.message}\n${detail()}`);
      });
    }
  }
  await shot("codex-answered");
  await waitFor(() => appServers() >= 2, "both chats' app servers", 60000, { detail });

  for (let round = 1; round <= 2; round++) {
    page = await makeRunRestart(s);
    await storeDecided(1 + round);
  }
  assert.ok(appServers() >= 2, `the kept engine's app servers ran on: ${detail()}`);
  const from = s.appLog().length;

  // The answered chat, closed from its menu.
  const row = await openAgentMenu("agent 2");
  await page.getByRole("menuitem", { name: "Remove agent 2" }).click();
  const dialog = page.getByRole("dialog", { name: "Close agent?" });
  await dialog.getByText("Nothing to save — this just removes the agent.", { exact: true }).waitFor({ timeout: 120000 });
  await dialog.getByRole("button", { name: "Close", exact: true }).click();
  await dialog.waitFor({ state: "detached", timeout: 60000 }).catch(async (e) => {
    await shot("close-refused");
    assert.fail(`${e.message}\n${await page.getByRole("dialog").allInnerTexts()}\n${detail()}`);
  });
  await row.waitFor({ state: "detached", timeout: 60000 });
  await shot("codex-closed");
  const closed = s.appLog().slice(from);
  assert.match(closed, /INFO gui\.release_on_close agent=\S+ outcome=released/, detail());
  assert.doesNotMatch(closed, /agent_remove\.refused/, detail());

  // The project's removal from its menu, confirmed.
  const removeProject = async () => {
    await sidebar().getByRole("button", { name: "More actions for proj" }).click();
    await page.getByRole("menuitem", { name: "Remove", exact: true }).click();
    const review = page.getByRole("dialog", { name: /^(Remove project\?|Delete unsaved work\?)$/ });
    const primary = review.locator(".dialog-actions .danger");
    await waitFor(async () => (await primary.count()) && (await primary.isEnabled()), "the project's review", 120000, { detail });
    await primary.click();
    await review.waitFor({ state: "detached", timeout: 30000 });
  };

  // The other Codex chat in front, a process of the person's in its folder:
  // the removal is refused, and the project comes back with the chat.
  await sidebar().getByRole("button", { name: /^agent 3/ }).click();
  await page.waitForSelector(".pane.on .chat-pane[data-phase='ready']", { timeout: 120000 });
  const [folder] = appServerFolders();
  assert.ok(folder, detail());
  const busy = spawn("sleep", ["600"], { cwd: folder, stdio: "ignore" });
  try {
    await removeProject();
    await page.locator(".error-banner").waitFor({ timeout: 120000 });
    await sidebar().getByRole("group", { name: "proj" }).waitFor({ timeout: 20000 });
    await page.locator(".pane.on .chat-pane").waitFor({ timeout: 20000 });
    await shot("project-removal-refused");
    assert.equal(await page.getByText("Add a project directory to spin up your first agent.").count(), 0, "the welcome pane beside a listed project");
    assert.match(s.appLog().slice(from), /project_remove\.refused project=|agent_remove\.refused agent=/, detail());
  } finally {
    busy.kill("SIGKILL");
  }
  await page.locator(".error-banner").getByRole("button", { name: "Dismiss error" }).click();

  // Removed again, with nothing in the way.
  const again = s.appLog().length;
  await removeProject();
  await waitFor(() => /project\.removed project_id=|project_remove\.refused project=|agent_remove\.refused agent=/.test(s.appLog().slice(again)), "the removal's answer", 120000, { detail });
  await shot("project-removed");
  const removed = s.appLog().slice(again);
  assert.match(removed, /project\.removed project_id=\S+ agent_count=2 /, detail());
  assert.doesNotMatch(removed, /_remove\.refused/, detail());
  assert.equal(await page.locator(".error-banner").count(), 0);
  await sidebar().getByText("No projects yet.").waitFor({ timeout: 20000 });
  await waitFor(() => appServers() === 0, "the app servers' end", 30000, { detail });
});
