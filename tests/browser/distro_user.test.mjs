// This PC's own distribution as a person has it, made from the wsl.exe
// stand-in's image with its Linux user as the default one, while this test
// (as CI) runs as this machine's root: the release app starts its engine
// there under the keeper task of the PowerShell stand-in, and the real
// Claude Code CLI runs in it offline against the fake model server. The
// engine, its chat harnesses and the terminal all run as that user in its
// home: a chat continued in the terminal goes on with the same
// conversation, bypass works, and the transcripts an earlier start's engine
// left in root's home are the agents' still.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { randomUUID } from "node:crypto";
import { STANDINS, git, gitRepo, openBrowser, openChat, startModel, startQuorrin, standinTmuxStop, waitFor, writeDocument, OUT } from "./quorrin.mjs";

const REAL_CLAUDE = new URL("../harness/node_modules/.bin/claude", import.meta.url).pathname;
const KEY = "sk-quorrin-fake-model";
const SCENARIO = {
  rules: [
    { when: { lastUserText: "remember the earlier words" }, reply: { text: "The earlier words are kept." } },
    { when: { lastUserText: "do you remember" }, reply: { text: "I remember the earlier words." } },
    { when: { lastUserText: "hello there" }, reply: { text: "Hello from the chat." } },
    { when: { lastUserText: "from the terminal" }, reply: { text: "Heard you in the terminal." } },
    { when: { lastUserText: "in bypass" }, reply: { text: "Working without prompts." } },
    { when: { lastUserText: "typed in the bypass terminal" }, reply: { text: "Heard you without prompts." } },
  ],
  default: { reply: { text: "ok" } },
};
const MARKER = { schemaVersion: 1, provisionRevision: 2, generation: "2", createdAtMs: 1766000000000, image: "Ubuntu-24.04" };
// The offline CLI's settings: the fake server, no traffic of its own.
const CLI_ENV = { ANTHROPIC_API_KEY: KEY, DISABLE_TELEMETRY: "1", CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1", DISABLE_AUTOUPDATER: "1" };

let app, browser, model, root, distro, standinRoot, earlierSession, clones;
mkdirSync(OUT, { recursive: true });

const wsl = (args, env = {}) =>
  spawnSync(join(STANDINS, "wsl.exe"), args, { env: { ...process.env, QUORRIN_WSL_STANDIN_ROOT: standinRoot, ...env }, encoding: "utf8" });
const must = (r, what) => assert.equal(r.status, 0, `${what}: ${r.stdout}${r.stderr}`);
const detail = () => app.log().split("\n").filter((l) => /distro|engine|keeper|spawn|transcript|permission|resume/.test(l)).slice(-40).join("\n");

before(async () => {
  app = await startQuorrin(async (d) => {
    root = join(d.home, "..");
    standinRoot = join(d.data, "quorrin", "wsl-standin");
    mkdirSync(standinRoot, { recursive: true });
    model = await startModel(SCENARIO, root);
    const env = { ...CLI_ENV, ANTHROPIC_BASE_URL: model.url };
    // The distribution as the app's creation leaves it: its user "quorrin"
    // (the Windows user "Quorrin"), the default one, the pinned CLI linked in.
    const image = join(root, "image");
    mkdirSync(join(image, "usr", "local", "bin"), { recursive: true });
    symlinkSync(REAL_CLAUDE, join(image, "usr", "local", "bin", "claude"));
    must(wsl(["--install", "Ubuntu-24.04", "--name", "Quorrin", "--location", join(root, "local", "quorrin", "wsl", "Quorrin"), "--web-download", "--no-launch"], { QUORRIN_WSL_STANDIN_IMAGE: image }), "install");
    must(wsl(["-d", "Quorrin", "-u", "root", "-e", "sh", "-c", `useradd -m -s /bin/bash -G sudo quorrin && mkdir -p /etc/quorrin && printf '%s' '${JSON.stringify(MARKER)}' > /etc/quorrin/distro.json`]), "user and marker");
    must(wsl(["--manage", "Quorrin", "--set-default-user", "quorrin"]), "default user");
    distro = join(standinRoot, "Quorrin");

    const proj = gitRepo(join(root, "work", "proj"), "proj\n");
    // The agents' clones where the app keeps This PC's, in the user's home.
    clones = {};
    for (const id of ["ask-1", "byp-1", "old-1"]) git(["clone", "-q", proj, (clones[id] = join(distro, "home", "quorrin", ".quorrin", "clones", "p1", id))], root);
    // An earlier start's engine ran as the distribution's root: the
    // Earlier agent's conversation is in root's home, written by the CLI.
    earlierSession = randomUUID();
    must(wsl(["-d", "Quorrin", "-u", "root", "--cd", clones["old-1"], "-e", "claude", "-p", "remember the earlier words", "--session-id", earlierSession], env), "the earlier conversation");
    assert.ok(existsSync(join(distro, "root", ".claude", "projects")), "the CLI as root kept no transcript in root's home");
    // The user's own CLI set up as after its first start.
    writeFileSync(
      join(distro, "home", "quorrin", ".claude.json"),
      JSON.stringify({ hasCompletedOnboarding: true, theme: "light", customApiKeyResponses: { approved: [KEY.slice(-20)], rejected: [] },
        projects: Object.fromEntries(Object.values(clones).map((c) => [c, { hasTrustDialogAccepted: true, hasCompletedProjectOnboarding: true }])) }),
    );
    const agent = (id, label, extra = {}) => ({ id, kind: "claude", label, createdAt: 1718000000, model: "opus", effort: "default", uiMode: "gui", bare: false, permissionMode: "auto", clonePath: clones[id], ...extra });
    writeDocument(d, {
      schemaVersion: 1,
      projects: [{ id: "p1", name: "proj", path: proj, createdAt: 1718000000,
        agents: [agent("ask-1", "Asker"), agent("byp-1", "Bypasser"), agent("old-1", "Earlier", { claudeSessionId: earlierSession })] }],
    });
    const psRoot = join(root, "ps");
    mkdirSync(psRoot, { recursive: true });
    return {
      ...env,
      // The app's own engine, deployed into the distribution and kept by
      // the keeper task: no test engine.
      QUORRIN_TEST_ENGINE_ATTACH: undefined,
      QUORRIN_TEST_ENGINE_TOKEN_FILE: undefined,
      PATH: `${STANDINS}:${join(STANDINS, "powershell")}:${process.env.PATH}`,
      QUORRIN_POWERSHELL_STANDIN_ROOT: psRoot,
      QUORRIN_WSL_STANDIN_ROOT: standinRoot,
      LOCALAPPDATA: join(root, "local"),
      USERNAME: "Quorrin",
    };
  });
  browser = await openBrowser();
});

after(async () => {
  await browser?.close();
  // The app first, then the keeper's run and the engine with the
  // distribution, then the distribution's tmux servers and the folders.
  await app?.stop({ keep: true });
  if (standinRoot) {
    wsl(["--terminate", "Quorrin"]);
    await standinTmuxStop(standinRoot);
  }
  model?.stop();
  if (root && !process.env.KEEP) rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
});

// The processes of the distribution whose command line matches `re`: their
// environment, and the id each runs as there (its user namespace's).
function distroProcesses(re) {
  const out = [];
  for (const pid of readdirSync("/proc").filter((n) => /^\d+$/.test(n))) {
    try {
      const cmd = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").join(" ");
      const env = Object.fromEntries(readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").filter(Boolean).map((kv) => [kv.slice(0, kv.indexOf("=")), kv.slice(kv.indexOf("=") + 1)]));
      if (env.QUORRIN_WSL_STANDIN_DIR !== distro || !re.test(cmd)) continue;
      out.push({ pid, cmd, env, uid: readFileSync(`/proc/${pid}/uid_map`, "utf8").trim().split(/\s+/)[0] });
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

async function openPage() {
  const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
  page.on("pageerror", (e) => console.log("pageerror:", e.message));
  await page.goto(app.url);
  await page.waitForSelector(".agents-view[data-initializing='0']", { timeout: 180000 }).catch((e) => assert.fail(`${e.message}\n${detail()}`));
  return page;
}

async function send(pane, text, reply) {
  const composer = pane.getByRole("textbox", { name: "Message" });
  await composer.fill(text);
  await composer.press("Enter");
  await pane.getByText(reply).waitFor({ timeout: 90000 }).catch((e) => assert.fail(`${e.message}\n${detail()}`));
}

test("the kept engine and its harnesses run as the distribution's user in its home, as the terminal does", async () => {
  const page = await openPage();
  const pane = await openChat(page, "Asker", { ms: 180000, detail });
  await send(pane, "hello there", "Hello from the chat.");
  // The engine the keeper started runs as the user in its home, not root.
  const engines = distroProcesses(/quorrin-engine-/);
  assert.ok(engines.length > 0, "no engine runs in the distribution");
  for (const e of engines) {
    assert.equal(e.env.USER, "quorrin", `${e.cmd} uid=${e.uid} HOME=${e.env.HOME}\n${detail()}`);
    assert.equal(e.env.HOME, join(distro, "home", "quorrin"), e.cmd);
    assert.notEqual(e.uid, "0", `${e.cmd} runs as the distribution's root`);
  }
  // The conversation is where the user's own CLI keeps it.
  const projects = join(distro, "home", "quorrin", ".claude", "projects");
  await waitFor(() => existsSync(projects) && readdirSync(projects).length > 0, "the transcript in the user's home", 10000);

  await pane.getByRole("button", { name: "Continue this same conversation in the terminal" }).click();
  const term = ".pane.on .vuvudazid-terminal";
  await page.locator(`${term}[data-painted='1']`).waitFor({ timeout: 60000 });
  // The CLI in the terminal resumes the conversation: its earlier turn is
  // on the screen, and a line typed there goes on with it.
  // What the terminal shows (it draws on a canvas), read from the tmux
  // session its view is attached to.
  const shown = async () => wsl(["-d", "Quorrin", "-e", "tmux", "-L", "quorrin", "capture-pane", "-p", "-t", "=quorrin-p1-ask-1:0.0"]).stdout ?? "";
  const painted = (needle) =>
    waitFor(async () => (await shown()).includes(needle), `"${needle}" in the terminal`, 60000).catch(async (e) => {
      await page.screenshot({ path: join(OUT, "distro-user-terminal-failed.png") });
      assert.fail(`${e.message}\n${await shown()}\n${detail()}`);
    });
  await painted("Hello from the chat.");
  assert.doesNotMatch(await shown(), /No conversation found/);
  await page.locator(term).click();
  await page.keyboard.type("from the terminal");
  await page.keyboard.press("Enter");
  await painted("Heard you in the terminal.");
  await page.screenshot({ path: join(OUT, "distro-user-continued-in-terminal.png") });
  await page.close();
});

test("Bypass permissions works for the distribution's user", async () => {
  const page = await openPage();
  const pane = await openChat(page, "Bypasser", { ms: 120000, detail });
  const picker = pane.getByRole("combobox", { name: "Permission mode" });
  await picker.selectOption("bypassPermissions");
  await page.getByRole("dialog", { name: "Turn off all permission prompts?" }).getByRole("button", { name: "Turn off prompts" }).click();
  await waitFor(() => /gui\.permission_mode agent=byp-1 mode=bypassPermissions/.test(app.log()), "the mode stored", 30000, { detail });
  await send(pane, "in bypass", "Working without prompts.");
  assert.equal(await picker.inputValue(), "bypassPermissions");
  assert.equal(await pane.getByText(/root\/sudo|refuses it when it runs as root|exited mid-turn/).count(), 0);
  assert.doesNotMatch(app.log(), /gui\.permission_refused agent=byp-1/);

  // Continued in the terminal, the thread stays in Bypass without Claude
  // Code's own question about that mode (its preselected "No, exit" would
  // end the terminal at the first key): what is typed there is answered.
  await pane.getByRole("button", { name: "Continue this same conversation in the terminal" }).click();
  const term = ".pane.on .vuvudazid-terminal";
  await page.locator(`${term}[data-painted='1']`).waitFor({ timeout: 60000 });
  const shown = () => wsl(["-d", "Quorrin", "-e", "tmux", "-L", "quorrin", "capture-pane", "-p", "-t", "=quorrin-p1-byp-1:0.0"]).stdout ?? "";
  const painted = (needle) =>
    waitFor(() => shown().includes(needle), `"${needle}" in the terminal`, 60000).catch(async (e) => {
      await page.screenshot({ path: join(OUT, "distro-user-bypass-terminal-failed.png") });
      assert.fail(`${e.message}\n${shown()}\n${detail()}`);
    });
  await painted("bypass permissions on");
  assert.doesNotMatch(shown(), /No, exit|WARNING: Claude Code running in Bypass Permissions mode/);
  await page.locator(term).click();
  await page.keyboard.type("typed in the bypass terminal");
  await page.keyboard.press("Enter");
  await painted("Heard you without prompts.");
  await page.close();
});

test("an earlier start's transcripts in root's home stay the agents': reopened and continued", async () => {
  await waitFor(() => /distro\.transcripts_moved from=\/root user=quorrin folder=\.claude\/projects/.test(app.log()), "the transcripts moved", 60000, { detail });
  const slug = clones["old-1"].replace(/[^A-Za-z0-9]/g, "-");
  assert.ok(existsSync(join(distro, "home", "quorrin", ".claude", "projects", slug, `${earlierSession}.jsonl`)), "not in the user's home");
  // Root's copy is put aside, never deleted.
  assert.ok(readdirSync(join(distro, "root", ".claude")).some((n) => n.startsWith("projects.moved-")));
  const page = await openPage();
  const pane = await openChat(page, "Earlier", { ms: 120000, detail });
  await pane.getByText("The earlier words are kept.").waitFor({ timeout: 60000 }).catch((e) => assert.fail(`${e.message}\n${detail()}`));
  await send(pane, "do you remember", "I remember the earlier words.");
  // The turn went to the model with the earlier conversation before it.
  const last = model.requests().filter((r) => r.lastUserText === "do you remember").pop();
  assert.ok(last?.messages >= 3, `the resumed turn carried ${last?.messages} messages, not the earlier conversation`);
  await page.close();
});
