// Closing unchanged agents after the app was stopped with Ctrl-C and
// started again, as a person meets it under `make run` (scripts/run.sh, the
// release app, This PC set up through its checklist): a project of one
// commit, a Claude Code chat on this PC (its clone in the distribution) and
// one moved through its header onto an SSH host that came from "Use my SSH
// setup" (the test's own ~/.ssh/config pointing at the loopback sshd, whose
// account is this user's, root where the suite runs as root), each with one
// turn answered by the real Claude Code CLI against the fake model server.
// After two Ctrl-C stops and starts the project's removal names no unsaved
// work, and each agent's close says "Nothing to save".
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { endProcessesUnder, endSshMasters, freePortPair, git, OUT, startModel, startSshd, tmuxServersEnd, waitFor } from "./quorrin.mjs";
import { makeRunEnd, makeRunRestart, makeRunStart, TREE } from "./make_run_sandbox.mjs";

mkdirSync(OUT, { recursive: true });

const REAL_CLAUDE = new URL("../harness/node_modules/.bin/claude", import.meta.url).pathname;
// Short: the host's home holds the app's sockets there.
const work = mkdtempSync(join(tmpdir(), "qcr-"));
const hostTmux = join(work, "host-tmux");
const hostbin = join(work, "hostbin");
const folderAnswer = join(work, "folder-answer");
let s, page, sshd, model, proj;
let step = 0;
const shot = (name) => page.screenshot({ path: join(OUT, `close-restart-${String(++step).padStart(2, "0")}-${name}.png`) });
const sidebar = () => page.getByRole("navigation", { name: "Projects" });
const pane = () => page.locator(".pane.on .chat-pane");
const inDistro = (script) =>
  execFileSync(join(TREE, "standins", "wsl.exe"), ["-d", "Quorrin", "-e", "sh", "-c", script], {
    env: { ...s.env(), XDG_DATA_HOME: s.sandbox, LOCALAPPDATA: join(s.sandbox, "local") },
    encoding: "utf8",
  });
const FAKE_ENV = { DISABLE_TELEMETRY: "1", CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1", DISABLE_AUTOUPDATER: "1" };

before(async () => {
  sshd = await startSshd(join(work, "sshd"), hostTmux);
  model = await startModel({ rules: [], default: { reply: { text: "ok" } } }, work);
  // The host's Claude Code: the pinned CLI on the fake model server, on its
  // login PATH.
  mkdirSync(hostbin, { recursive: true });
  const env = Object.entries({ ...FAKE_ENV, ANTHROPIC_BASE_URL: model.url, ANTHROPIC_API_KEY: "sk-quorrin-fake-model" }).map(([k, v]) => `${k}='${v}'`);
  writeFileSync(join(hostbin, "claude"), `#!/bin/sh\nexport ${env.join(" ")}\nexec '${REAL_CLAUDE}' "$@"\n`, { mode: 0o755 });
  writeFileSync(join(sshd.dir, "home", ".bash_profile"), `export PATH=${hostbin}:$PATH\n`);
  // The add-project dialog's answer, and the host relay's ports: a base of
  // the test's own, below the kernel's ephemeral range.
  process.env.QUORRIN_TEST_FOLDER_DIALOG = folderAnswer;
  writeFileSync(folderAnswer, "");
  process.env.QUORRIN_PORT_BASE = String(10000 + 100 * (process.pid % 220));
  s = await makeRunStart({ prefix: "qcs-", port: await freePortPair(), viewport: { width: 1200, height: 800 } });
  page = s.page;
  // The user's own SSH setup: "mybox", its key and known host.
  const ownSsh = join(s.home, ".ssh");
  mkdirSync(ownSsh, { recursive: true, mode: 0o700 });
  copyFileSync(join(sshd.dir, "user_ed25519"), join(ownSsh, "id_mybox"));
  chmodSync(join(ownSsh, "id_mybox"), 0o600);
  writeFileSync(join(ownSsh, "known_hosts"), sshd.knownHost);
  writeFileSync(join(ownSsh, "config"), ["Host mybox", "  HostName 127.0.0.1", `  Port ${sshd.port}`, `  User ${sshd.user}`, "  IdentityFile ~/.ssh/id_mybox", "  IdentitiesOnly yes", "  StrictHostKeyChecking yes", ""].join("\n"));
  chmodSync(join(ownSsh, "config"), 0o600);
  // The project: one commit.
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
  await tmuxServersEnd(join(hostTmux, `tmux-${process.getuid()}`));
  sshd?.proc.kill("SIGKILL");
  endSshMasters(work);
  // The host's engine and its harness, started over ssh in the host's home.
  await endProcessesUnder(work);
  rmSync(work, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
});

async function ctrlCAndStartAgain() {
  page = await makeRunRestart(s);
}

// One message, answered.
async function oneTurn(text) {
  const box = pane().getByRole("textbox", { name: "Message" });
  await box.fill(text);
  await box.press("Enter");
  await pane().getByText("Worked for").waitFor({ timeout: 120000 }).catch(async (e) => {
    await shot("turn-failed");
    assert.fail(`${e.message}\n${s.detail()}`);
  });
}

test("a project with a chat on this PC and one on a host from my SSH setup, each answered once", async () => {
  const step = (id) => page.locator(`.thispc li[data-step='${id}']`);
  await page.getByRole("region", { name: "Set up This PC" }).waitFor({ timeout: 30000 });
  await step("wsl").locator(".thispc-status").filter({ hasText: "Done" }).waitFor({ timeout: 20000 });
  await step("engine").getByRole("button", { name: "Start" }).click();
  await page.locator(".agents-view").waitFor({ timeout: 300000 }).catch((e) => assert.fail(`${e.message}\n${s.detail()}`));
  // Claude in the distribution signed in by the person (a key helper), on
  // the fake model server.
  const settingsJson = JSON.stringify({ apiKeyHelper: "echo sk-quorrin-fake-model", env: { ...FAKE_ENV, ANTHROPIC_BASE_URL: model.url } });
  inDistro(`mkdir -p "$HOME/.claude" && printf '%s' '${settingsJson}' > "$HOME/.claude/settings.json"`);

  writeFileSync(folderAnswer, proj + "\n");
  await sidebar().getByRole("button", { name: "Add project" }).click();
  await sidebar().getByRole("group", { name: "proj" }).waitFor({ timeout: 30000 });

  // The host, from the user's own SSH setup, set up.
  await page.getByRole("button", { name: "Quorrin settings" }).click();
  const settings = page.getByRole("dialog", { name: "Settings" });
  await settings.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Remote hosts" }).click();
  await settings.getByRole("button", { name: "Add host" }).click();
  const wizard = page.getByRole("dialog", { name: "Add a remote host" });
  await wizard.getByRole("button", { name: "Use my SSH setup" }).click();
  await wizard.getByText("Copied config, known_hosts and 1 key (id_mybox).").waitFor({ timeout: 30000 });
  const alias = wizard.getByRole("combobox");
  await waitFor(async () => (await alias.count()) === 1 && (await alias.locator("option").allTextContents()).includes("mybox"), "mybox among the aliases", 30000);
  await alias.selectOption("mybox");
  await wizard.getByRole("button", { name: "Add host" }).click();
  const results = page.getByRole("dialog", { name: "Host capabilities" });
  await results.getByText("✓ Reachable").waitFor({ timeout: 60000 });
  const copy = results.getByRole("checkbox");
  if (await copy.count()) await copy.uncheck();
  await results.getByRole("button", { name: "Set up this host" }).click();
  const setup = page.getByRole("dialog", { name: "Host set up" });
  await setup.getByText("Claude is ready on this host").waitFor({ timeout: 180000 }).catch(async (e) => {
    await shot("host-setup-failed");
    assert.fail(`${e.message}\n${await page.getByRole("dialog").allInnerTexts()}\n${s.detail()}`);
  });
  await shot("host-ready");
  await setup.getByRole("button", { name: "Done" }).click();
  await setup.waitFor({ state: "detached" });
  await page.keyboard.press("Escape");
  await settings.waitFor({ state: "detached" });

  // The project's first agent, a chat on this PC, answered once.
  await sidebar().getByRole("button", { name: /^agent 1/ }).click();
  await page.waitForSelector(".pane.on .chat-pane[data-phase='ready']", { timeout: 120000 });
  await oneTurn("hello on this pc");
  await shot("this-pc-answered");

  // A second one moved onto the host through its header, answered once there.
  await sidebar().getByRole("button", { name: "Add agent to proj" }).click();
  await page.getByRole("menuitem", { name: "Claude Code chat" }).click();
  await page.waitForSelector(".pane.on .chat-pane[data-phase='ready']", { timeout: 120000 });
  await pane().getByRole("button", { name: "Where this thread runs: This PC" }).click();
  await pane().getByRole("listbox", { name: "Where this thread runs" }).getByRole("option").filter({ hasText: "mybox" }).click();
  // Typed at once, without waiting for the move: it waits for the move and
  // the chat's start on the host itself, and is answered there.
  await oneTurn("hello on the host");
  await pane().getByRole("button", { name: "Where this thread runs: mybox" }).waitFor({ timeout: 10000 });
  await sidebar().getByText("Remote: mybox").waitFor();
  assert.match(s.appLog(), /gui\.target_changed agent=\S+ from=local to=\S+/, s.detail());
  await shot("host-answered");
});

test("after Ctrl-C and make run again, twice, nothing is unsaved: the project's removal says so, and each agent closes with Nothing to save", async () => {
  for (let round = 1; round <= 2; round++) await ctrlCAndStartAgain();

  // The project's removal reviews both agents, finds nothing to lose, and
  // is cancelled.
  await sidebar().getByRole("button", { name: "More actions for proj" }).click();
  await page.getByRole("menuitem", { name: "Remove", exact: true }).click();
  const review = page.getByRole("dialog", { name: "Remove project?" });
  await review.getByText("Closing removes all 2 agents. Nothing will be permanently lost.", { exact: true }).waitFor({ timeout: 120000 }).catch(async (e) => {
    await shot("project-review");
    assert.fail(`${e.message}\n${await page.getByRole("dialog").allInnerTexts()}\n${s.detail()}`);
  });
  await shot("project-review");
  await review.getByRole("button", { name: "Cancel" }).click();
  await review.waitFor({ state: "detached" });

  // Each agent, the host's first: its own review, then Close.
  for (const [label, where] of [["agent 2", "on the host"], ["agent 1", "on this PC"]]) {
    const row = sidebar().locator(".agent-row").filter({ hasText: label });
    await row.getByRole("button", { name: /^Actions for / }).click();
    await page.getByRole("menuitem", { name: `Remove ${label}` }).click();
    const dialog = page.getByRole("dialog", { name: "Close agent?" });
    await dialog.getByText("Nothing to save — this just removes the agent.", { exact: true }).waitFor({ timeout: 120000 }).catch(async (e) => {
      await shot(`review-${label.replace(" ", "-")}`);
      assert.fail(`${label} ${where}: ${e.message}\n${await page.getByRole("dialog").allInnerTexts()}\n${s.detail()}`);
    });
    await shot(`review-${label.replace(" ", "-")}`);
    await dialog.getByRole("button", { name: "Close", exact: true }).click();
    await dialog.waitFor({ state: "detached", timeout: 60000 });
    await row.waitFor({ state: "detached", timeout: 60000 });
  }
  await shot("closed");
});
