// The chat pane's header, prompts and composer lists in the page of the
// real quorrin and tillerd, the real Claude Code CLI offline against the
// fake model server (which also stands in for the account usage service):
// the usage chips filled before the first turn, a plan approved from the
// page, the project's and the user's own slash commands and the mods'
// statuses under the composer, a thread moved to a host record (a loopback
// sshd of the test) and back, a Codex thread moved there that answers from
// the host's own Codex, a message typed while a Claude Code thread moves
// there that the host's Claude answers, and a thread continued in the
// terminal.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { distroEnginePlace, endSshMasters, git, standinTmuxStop, startSshd as startLoopbackSshd, tmuxServersEnd, openBrowser, routeCommands, startEngine, startModel, startQuorrin, watchCommands, openChat, treeGiven, writeSshBox, OUT } from "./quorrin.mjs";

const STANDINS = treeGiven("QUORRIN_STANDINS");
mkdirSync(OUT, { recursive: true });

const iso = (s) => new Date(Date.now() + s * 1000).toISOString();
const SCENARIO = {
  rules: [
    // The agent enters plan mode, then asks to leave it with its plan.
    { when: { lastUserText: "plan the work", tools: true }, times: 1, reply: { toolUse: { name: "EnterPlanMode", input: {} } } },
    { when: { toolResult: true }, times: 1, reply: { toolUse: { name: "ExitPlanMode", input: { plan: "1. Read the README\n2. Write **notes.md**" } } } },
    { when: { toolResult: true }, reply: { text: "Plan approved, starting." } },
    // A Codex agent's turn on the host.
    { when: { lastUserText: "hello codex on the host" }, reply: { text: "Codex answered on the host." } },
    // A Claude Code turn typed while its thread moves to the host.
    { when: { lastUserText: "typed during the move" }, reply: { text: "Claude answered on the host." } },
    // Back in the chat after the terminal: a write that asks first.
    { when: { lastUserText: "write the note", tools: true }, times: 1, reply: { toolUse: { name: "Bash", input: { command: "touch note.txt", description: "Write the note" } } } },
  ],
  default: { reply: { text: "ok" } },
  usage: [{ status: 200, body: { limits: [{ kind: "session", percent: 40, resets_at: iso(3 * 3600) }, { kind: "weekly_all", percent: 20, resets_at: iso(3 * 86400) }] } }],
};

// The harness a terminal agent of this PC runs (in the distribution
// stand-in): it says what it heard, so typed text is seen arriving, and
// writes each line and an answer into the conversation it resumed, as the
// CLI's transcript holds a turn (in the engine's home, `projects`).
const REAL_CLAUDE = new URL("../harness/node_modules/.bin/claude", import.meta.url).pathname;
const REAL_CODEX = new URL("../harness/node_modules/.bin/codex", import.meta.url).pathname;
const terminalClaude = (projects) => `#!/bin/sh
case "$QUORRIN_AGENT_ID" in switch-1|quit-1) ;; *) exec '${REAL_CLAUDE}' "$@" ;; esac
if [ "$QUORRIN_AGENT_ID" = quit-1 ]; then printf 'starting claude\\nerror: no API key found for this account\\n' >&2; exit 3; fi
printf 'terminal harness ready agent=%s\\n' "$QUORRIN_AGENT_ID"
printf 'started with: %s\\n' "$*"
sid=; prev=; for a in "$@"; do [ "$prev" = --resume ] && sid=$a; prev=$a; done
record() {
  f=$(find '${projects}' -name "$sid.jsonl" 2>/dev/null | head -n 1); [ -n "$sid" ] && [ -n "$f" ] || return 0
  t=$(date -u +%Y-%m-%dT%H:%M:%S.000Z)
  printf '{"type":"user","uuid":"term-%s","timestamp":"%s","message":{"role":"user","content":"%s"}}\\n' "$$" "$t" "$1" >> "$f"
  printf '{"type":"assistant","timestamp":"%s","message":{"id":"msg_term_%s","role":"assistant","content":[{"type":"text","text":"the terminal answered"}]}}\\n' "$t" "$$" >> "$f"
}
stty -echo
while IFS= read -r line; do printf 'the terminal heard: %s\\n' "$line"; record "$line"; done
`;

// Short: the distribution's home holds ssh's master socket.
const work = mkdtempSync(join(tmpdir(), "qch-"));
const standinRoot = join(work, "w");
const hostTmux = join(work, "host-tmux");
const localTmux = join(work, "local-tmux");
const hostBase = join(work, "hostbase");
const hostCodex = join(work, "host-codex");
const hostClaude = join(work, "host-claude");
const hostCodexHomeOf = () => join(sshd.dir, "home", ".codex");
let model, engine, app, browser, dirs, sshd, clone;

const startSshd = () => startLoopbackSshd(join(work, "sshd"), hostTmux);

before(async () => {
  sshd = await startSshd();
  process.env.PATH = `${STANDINS}:${process.env.PATH}`;
  // The host's relay listens on the port base plus 60 to 67: a base of the
  // test's own, away from the ports other runs forward and below the
  // kernel's ephemeral range (32768 up), whose ports any connection may take.
  process.env.QUORRIN_PORT_BASE = String(10000 + 100 * (process.pid % 220));
  mkdirSync(localTmux, { recursive: true, mode: 0o700 });
  process.env.TMUX_TMPDIR = localTmux;
  delete process.env.TMUX;
  app = await startQuorrin(async (d) => {
    dirs = d;
    const root = join(d.home, "..");
    model = await startModel(SCENARIO, root);
    engine = await startEngine(d, model);
    distroEnginePlace(d);
    // This PC's distribution: its ssh reaches the test's sshd as "box", its
    // Claude sign-in is the usage service's account, and its claude is the
    // terminal harness above.
    const distro = join(standinRoot, "Quorrin");
    const bin = join(distro, "usr", "local", "bin");
    mkdirSync(bin, { recursive: true });
    writeFileSync(join(bin, "ssh"), '#!/bin/sh\nexec /usr/bin/ssh -F "$HOME/.ssh/config" "$@"\n');
    chmodSync(join(bin, "ssh"), 0o755);
    writeFileSync(join(bin, "claude"), terminalClaude(join(d.home, ".claude", "projects")));
    chmodSync(join(bin, "claude"), 0o755);
    const distroHome = join(distro, "home", "quorrin");
    writeSshBox(join(distroHome, ".ssh"), sshd);
    mkdirSync(join(distroHome, ".claude"), { recursive: true, mode: 0o700 });
    writeFileSync(join(distroHome, ".claude", ".credentials.json"), JSON.stringify({ claudeAiOauth: { accessToken: "usage-token-of-the-test" } }), { mode: 0o600 });

    const proj = join(root, "work", "proj");
    mkdirSync(proj, { recursive: true });
    git(["init", "-q", "-b", "main"], proj);
    writeFileSync(join(proj, "README"), "the project\n");
    git(["add", "README"], proj);
    git(["commit", "-q", "-m", "one"], proj);
    clone = join(root, "clones", "plan-1");
    git(["clone", "-q", proj, clone], root);
    // The project's own slash command, and the user's.
    mkdirSync(join(clone, ".claude", "commands"), { recursive: true });
    writeFileSync(join(clone, ".claude", "commands", "review-diff.md"), "---\ndescription: Review the diff\n---\nReview it.\n");
    mkdirSync(join(d.home, ".claude", "commands"), { recursive: true });
    writeFileSync(join(d.home, ".claude", "commands", "release-notes.md"), "---\ndescription: Write the release notes\n---\n");
    const moverClone = join(root, "clones", "mover-1");
    git(["clone", "-q", proj, moverClone], root);
    const coderClone = join(root, "clones", "coder-1");
    git(["clone", "-q", proj, coderClone], root);
    // The host's Codex: the pinned CLI, with the fake server as its model
    // provider in the host user's own Codex home.
    const hostCodexHome = hostCodexHomeOf();
    mkdirSync(hostCodexHome, { recursive: true });
    writeFileSync(join(hostCodexHome, "config.toml"), readFileSync(join(engine.appEnv.CODEX_HOME, "config.toml"), "utf8"));
    writeFileSync(join(hostCodexHome, "auth.json"), JSON.stringify({ OPENAI_API_KEY: "sk-quorrin-fake-model" }));
    writeFileSync(hostCodex, `#!/bin/sh\nexport CODEX_HOME='${hostCodexHome}' QUORRIN_FAKE_OPENAI_KEY=sk-quorrin-fake-model\nexec '${REAL_CODEX}' "$@"\n`, { mode: 0o700 });
    // The host's Claude Code: the pinned CLI on the fake model server.
    writeFileSync(hostClaude, `#!/bin/sh\nexport ANTHROPIC_BASE_URL='${model.url}' ANTHROPIC_API_KEY=sk-quorrin-fake-model DISABLE_TELEMETRY=1 CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 DISABLE_AUTOUPDATER=1\nexec '${REAL_CLAUDE}' "$@"\n`, { mode: 0o700 });
    const senderClone = join(root, "clones", "sender-1");
    git(["clone", "-q", proj, senderClone], root);
    const agent = (id, label, extra) => ({ id, kind: "claude", label, createdAt: 1718000000, model: "opus", effort: "default", uiMode: "gui", bare: false, permissionMode: "default", ...extra });
    const doc = {
      schemaVersion: 1,
      projects: [
        {
          id: "p1",
          name: "proj",
          path: proj,
          createdAt: 1718000000,
          agents: [agent("plan-1", "Planner", { clonePath: clone }), agent("mover-1", "Mover", { clonePath: moverClone }), agent("switch-1", "Switcher", { clonePath: join(root, "clones", "switch-1") }), agent("quit-1", "Quitter", { uiMode: "terminal" }), agent("coder-1", "Coder", { kind: "codex", model: "sol", permissionMode: "ask", clonePath: coderClone }), agent("sender-1", "Sender", { clonePath: senderClone })],
        },
      ],
      hosts: [{ id: "h-7c1e", alias: "box", label: "Build box", createdAt: 1, remoteBaseRoot: hostBase, remoteCodexPath: hostCodex, codexAuthed: true, remoteClaudePath: hostClaude, claudeAuthed: true }],
    };
    git(["clone", "-q", proj, join(root, "clones", "switch-1")], root);
    writeFileSync(join(d.data, "quorrin", "apps", "agents", "agents.json"), JSON.stringify(doc));
    return { ...engine.appEnv, QUORRIN_TEST_GUI_ENGINE_READY_MS: "5000", QUORRIN_QUOTA_API_BASE: model.url, QUORRIN_WSL_STANDIN_ROOT: standinRoot, QUORRIN_FORCE_SSH: "1" };
  });
  browser = await openBrowser();
});

after(async () => {
  await browser?.close();
  await engine?.stop();
  model?.stop();
  await app?.stop();
  for (const dir of [localTmux, hostTmux]) await tmuxServersEnd(join(dir, `tmux-${process.getuid()}`));
  // The distribution's own server, where the agent's scratch shell ran.
  await standinTmuxStop(standinRoot);
  sshd?.proc.kill("SIGKILL");
  endSshMasters(work);
  rmSync(work, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
});

// The distribution's tmux, as the app's sessions there see it.
function distroTmux(...words) {
  const r = spawnSync(join(STANDINS, "wsl.exe"), ["-d", "Quorrin", "-e", "tmux", "-L", "quorrin", ...words], { env: { ...process.env, QUORRIN_WSL_STANDIN_ROOT: standinRoot }, encoding: "utf8" });
  return (r.stdout ?? "") + (r.stderr ?? "");
}
const distroTmuxDir = () => {
  const r = spawnSync("ls", ["-la", join(standinRoot, "Quorrin", "tmp", `tmux-${process.getuid()}`)], { encoding: "utf8" });
  return r.stdout + r.stderr;
};

async function openPage() {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.on("pageerror", (e) => console.log("pageerror:", e.message));
  await page.addInitScript(() => sessionStorage.setItem("quorrin.test.embedded", "1"));
  await routeCommands(page);
  await page.goto(app.url);
  await page.waitForSelector(".agents-view[data-initializing='0']", { timeout: 20000 });
  return page;
}

const openAgentChat = (page, label) =>
  openChat(page, label, { shot: join(OUT, `chat-header-${label}-failed.png`), detail: () => app.log().slice(-3000) });

test("the usage chips are filled before the first turn and explain themselves; a plan is approved from the page", async () => {
  const page = await openPage();
  const pane = await openAgentChat(page, "Planner");
  // Nothing sent yet: the usage service's figures, asked by the pane.
  const session = pane.locator("[data-chip='session']");
  await session.filter({ hasText: "(40%)" }).waitFor({ timeout: 20000 });
  assert.match(await session.getAttribute("title"), /^40% of the 5-hour usage window is spent, and it resets in (2h5\dm|3h0m)$/);
  await pane.locator("[data-chip='weekly']").filter({ hasText: /^wk 20/ }).waitFor({ timeout: 5000 });
  assert.equal(await pane.locator(".msg.user").count(), 0);
  const asked = model.requests().filter((r) => r.path === "/api/oauth/usage");
  assert.ok(asked.length >= 1, "the usage service was asked");
  assert.ok(!app.log().includes("usage-token-of-the-test"), "the sign-in token is never logged");

  const box = pane.getByRole("textbox", { name: "Message" });
  await box.fill("plan the work");
  await box.press("Enter");
  const prompt = pane.getByRole("dialog", { name: "Approve this plan?" });
  // Entering plan mode may be asked first.
  const enter = pane.getByRole("dialog", { name: "Allow EnterPlanMode?" });
  await prompt.or(enter).first().waitFor({ timeout: 30000 }).catch(() => {});
  if (await enter.count()) await enter.getByRole("button", { name: "Allow once" }).click();
  await prompt.waitFor({ timeout: 30000 }).catch(async (e) => {
    const asked = model.requests().filter((r) => r.path === "/v1/messages").map((r) => ({ last: r.lastUserText, tools: r.toolNames?.includes("ExitPlanMode") }));
    throw new Error(`${e.message}\nthe pane: ${await pane.textContent()}\nthe model was asked: ${JSON.stringify(asked)}`);
  });
  // (This CLI keeps the plan in a file of its own and sends none with the
  // request; a plan sent with it is drawn above the buttons.)
  await page.screenshot({ path: join(OUT, "chat-plan-approval.png") });
  await prompt.getByRole("button", { name: "Approve" }).click();
  await pane.getByText("Plan approved, starting.").waitFor({ timeout: 30000 });
  assert.equal(await prompt.count(), 0);
  await page.close();
});

test("the header keeps to one line in a 1200×700 window", async () => {
  const page = await openPage();
  await page.setViewportSize({ width: 1200, height: 700 });
  const pane = await openAgentChat(page, "Planner");
  await pane.getByRole("button", { name: /^Harness: Claude/ }).waitFor();
  // Every control of the header on the one row, none wrapped inside, none cut off.
  const rows = await pane.locator(".chat-header").evaluate((h) => {
    const line = parseFloat(getComputedStyle(h).lineHeight) || 18;
    const kids = [...h.children].filter((k) => k.getBoundingClientRect().width > 0);
    const box = h.getBoundingClientRect();
    return {
      wrapped: kids.filter((k) => k.getBoundingClientRect().height > line * 1.8).map((k) => k.textContent),
      outside: kids.filter((k) => k.getBoundingClientRect().right > box.right + 0.5).map((k) => k.textContent),
      overflow: h.scrollWidth - h.clientWidth,
    };
  });
  await page.screenshot({ path: join(OUT, "chat-header-1200x700.png") });
  assert.deepEqual(rows, { wrapped: [], outside: [], overflow: 0 });
  await page.close();
});

test("the composer lists the project's and the user's slash commands and the mods' statuses", async () => {
  const modDir = join(dirs.data, "quorrin", "mod-status");
  mkdirSync(modDir, { recursive: true });
  writeFileSync(join(modDir, "plan-1.fmt.json"), JSON.stringify({ agentId: "plan-1", plugin: "fmt", state: "ready", at: "2026-01-01T00:00:00Z" }));
  const page = await openPage();
  const pane = await openAgentChat(page, "Planner");
  const box = pane.getByRole("textbox", { name: "Message" });
  await box.fill("/re");
  const list = pane.getByRole("listbox", { name: "Slash commands" });
  await list.getByRole("option", { name: "/review-diff" }).waitFor({ timeout: 10000 });
  await list.getByRole("option", { name: "/release-notes" }).waitFor({ timeout: 5000 });
  await box.press("Tab");
  assert.match(await box.inputValue(), /^\/re(view-diff|lease-notes) $/);
  await box.fill("");

  const mods = pane.getByRole("list", { name: "Project mods" });
  await mods.getByText("fmt: ready").waitFor({ timeout: 10000 });
  // A newer notice from the mod, while the pane is open.
  writeFileSync(join(modDir, "plan-1.fmt.json"), JSON.stringify({ agentId: "plan-1", plugin: "fmt", state: "error", message: "hooks.json is not valid JSON", at: new Date().toISOString() }));
  await mods.getByText("fmt: failed — hooks.json is not valid JSON").waitFor({ timeout: 15000 });
  await page.close();
});

test("a thread moves to a host record, named by its label, and back to this PC before its first message", async () => {
  const page = await openPage();
  const seen = watchCommands(page);
  const pane = await openAgentChat(page, "Mover");
  // The pane pre-starts the agent's scratch shell a little after it shows:
  // the move comes once that start has been answered.
  await until(() => seen.answered("gui_prewarm_shell").some((c) => c.args.agentId === "mover-1"), 30000, "the scratch shell's pre-start");
  const where = pane.getByRole("button", { name: /^Where this thread runs: / });
  assert.equal(await where.getAttribute("aria-label"), "Where this thread runs: This PC");
  await where.click();
  const options = pane.getByRole("listbox", { name: "Where this thread runs" }).getByRole("option");
  assert.deepEqual(await options.allTextContents(), ["This PC", "Build box"]);
  assert.ok(!(await pane.textContent()).includes("h-7c1e"), "the host's id is never shown");
  await page.screenshot({ path: join(OUT, "chat-where-picker.png") });
  await options.filter({ hasText: "Build box" }).click();
  await pane.getByRole("button", { name: "Where this thread runs: Build box" }).waitFor({ timeout: 30000 });
  await until(() => seen.answered("gui_set_target").length === 1, 30000, "the move's answer");
  const moved = seen.answered("gui_set_target")[0];
  assert.deepEqual(moved.args, { projectId: "p1", agentId: "mover-1", hostId: "h-7c1e" });
  assert.equal(moved.answer?.hostId, "h-7c1e", `${JSON.stringify(moved.answer)}\n${app.log().split("\n").filter((l) => /mover-1|target|folder|cleanup|scan/.test(l)).slice(-40).join("\n")}`);
  const stored = () => JSON.parse(readFileSync(join(dirs.data, "quorrin", "apps", "agents", "agents.json"), "utf8")).projects[0].agents.find((a) => a.id === "mover-1");
  assert.equal(stored().hostId, "h-7c1e");

  // And back.
  await page.locator(".pane.on .chat-pane").getByRole("button", { name: "Where this thread runs: Build box" }).click();
  await page.locator(".pane.on").getByRole("listbox", { name: "Where this thread runs" }).getByRole("option", { name: "This PC" }).click();
  await until(() => seen.answered("gui_set_target").length === 2, 60000, "the move back's answer");
  const back = seen.answered("gui_set_target")[1];
  assert.deepEqual(back.args, { projectId: "p1", agentId: "mover-1", hostId: null });
  assert.equal(await page.locator(".agents-error, [role=alert]").filter({ hasText: "Failed to move this thread" }).count(), 0, JSON.stringify(back.answer));
  await page.locator(".pane.on .chat-pane").getByRole("button", { name: "Where this thread runs: This PC" }).waitFor({ timeout: 10000 });
  assert.equal(stored().hostId ?? null, null);
  await page.close();
});

test("a Codex thread moved to a host answers there: the host's engine runs the host's Codex", async () => {
  const page = await openPage();
  const seen = watchCommands(page);
  const pane = await openAgentChat(page, "Coder");
  await until(() => seen.answered("gui_prewarm_shell").some((c) => c.args.agentId === "coder-1"), 30000, "the scratch shell's pre-start");
  await pane.getByRole("button", { name: /^Where this thread runs: / }).click();
  await pane.getByRole("listbox", { name: "Where this thread runs" }).getByRole("option").filter({ hasText: "Build box" }).click();
  await until(() => seen.answered("gui_set_target").length === 1, 30000, "the move's answer");
  assert.equal(seen.answered("gui_set_target")[0].answer?.hostId, "h-7c1e", JSON.stringify(seen.answered("gui_set_target")[0].answer));
  const moved = page.locator(".pane.on .chat-pane");
  await moved.getByRole("button", { name: "Where this thread runs: Build box" }).waitFor({ timeout: 30000 });
  const box = moved.getByRole("textbox", { name: "Message" });
  await box.fill("hello codex on the host");
  await box.press("Enter");
  await moved.getByText("Codex answered on the host.").waitFor({ timeout: 90000 }).catch(async (e) => {
    await page.screenshot({ path: join(OUT, "chat-codex-host-failed.png") });
    throw new Error(`${e.message}\nthe pane: ${await moved.textContent()}\n${app.log().split("\n").filter((l) => /coder-1|codex|spawn/.test(l)).slice(-40).join("\n")}`);
  });
  await page.screenshot({ path: join(OUT, "chat-codex-host.png") });
  assert.ok(!(await moved.textContent()).includes("Could not reach the Claude agent host"));
  // It ran in its clone on the host, started there by the host's engine.
  assert.match(app.log(), /INFO gui\.spawn agent=coder-1 project=p1 ui=gui /);
  assert.ok(readdirSync(join(hostBase, "clones", "p1", "coder-1")).includes("README"), "the clone on the host");
  assert.ok(existsSync(join(hostCodexHomeOf(), "sessions")), "the host's Codex kept the session");
  await page.close();
});

test("a message typed while a Claude Code thread moves to a host waits for the move and is answered by the host's Claude", async () => {
  const page = await openPage();
  const seen = watchCommands(page);
  const pane = await openAgentChat(page, "Sender");
  await until(() => seen.answered("gui_prewarm_shell").some((c) => c.args.agentId === "sender-1"), 30000, "the scratch shell's pre-start");
  // The move is held on its way until the message is typed, as a slow host
  // holds it.
  let go;
  const held = new Promise((r) => (go = r));
  await page.route(/\/ipc\/plugin(%3A|:)agents(%7C|\|)gui_set_target$/, async (route) => {
    await held;
    await route.fallback();
  });
  await pane.getByRole("button", { name: /^Where this thread runs: / }).click();
  await pane.getByRole("listbox", { name: "Where this thread runs" }).getByRole("option").filter({ hasText: "Build box" }).click();
  const box = pane.getByRole("textbox", { name: "Message" });
  await box.fill("typed during the move");
  await box.press("Enter");
  await until(() => app.log().includes("INFO ui.composer_queued agent=sender-1"), 10000, "the message held");
  go();
  const moved = page.locator(".pane.on .chat-pane");
  const why = async () =>
    `the pane: ${await moved.textContent()}\ncalls: ${JSON.stringify(seen.calls.filter((c) => /send|target|spawn/.test(c.name)).map((c) => [c.name, c.args.agentId, c.answer]))}\n${app
      .log()
      .split("\n")
      .filter((l) => /sender-1|composer/.test(l))
      .slice(-40)
      .join("\n")}`;
  await moved.getByText("Claude answered on the host.").waitFor({ timeout: 90000 }).catch(async (e) => {
    await page.screenshot({ path: join(OUT, "chat-typed-during-move-failed.png") });
    throw new Error(`${e.message}\n${await why()}`);
  });
  await page.screenshot({ path: join(OUT, "chat-typed-during-move.png") });
  await moved.getByRole("button", { name: "Where this thread runs: Build box" }).waitFor({ timeout: 5000 }).catch(async (e) => {
    throw new Error(`${e.message}\n${await why()}`);
  });
  assert.equal(seen.answered("gui_set_target")[0]?.answer?.hostId, "h-7c1e", await why());
  // Sent once, after the moved thread's start on the host, and answered by
  // the host's Claude: its transcript there holds the message, and this
  // PC's released harness never had it.
  const mine = seen.calls.filter((c) => c.args.agentId === "sender-1");
  const sends = mine.filter((c) => c.name === "gui_send");
  assert.equal(sends.length, 1, await why());
  const moveAt = mine.findIndex((c) => c.name === "gui_set_target");
  const spawnThere = mine.findIndex((c, i) => i > moveAt && c.name === "gui_spawn");
  assert.ok(moveAt >= 0 && spawnThere > moveAt && mine.indexOf(sends[0]) > spawnThere, await why());
  const holds = (dir) => spawnSync("grep", ["-rl", "typed during the move", dir], { encoding: "utf8" }).stdout.trim();
  assert.notEqual(holds(join(sshd.dir, "home", ".claude", "projects")), "", "the host's transcript");
  assert.equal(holds(join(dirs.home, ".claude", "projects")), "", "this PC's transcripts");
  assert.doesNotMatch(app.log(), /frame_rejected agent=sender-1/);
  await page.close();
});

test("a thread continues in the terminal, and what is typed there reaches its harness", async () => {
  const page = await openPage();
  const pane = await openAgentChat(page, "Switcher");
  const row = page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^Switcher/ });
  // A turn in the chat first: the terminal resumes its conversation.
  await pane.getByRole("textbox", { name: "Message" }).fill("before the terminal");
  await pane.getByRole("textbox", { name: "Message" }).press("Enter");
  await row.filter({ hasText: "Finished" }).waitFor({ timeout: 60000 });
  await pane.getByRole("button", { name: "Continue this same conversation in the terminal" }).click();
  const term = page.locator(".pane.on .vuvudazid-terminal[data-painted='1']");
  await term.waitFor({ timeout: 30000 });
  // What the harness's pane shows, read from its tmux session.
  const screen = () => distroTmux("capture-pane", "-p", "-t", "=quorrin-p1-switch-1:0.0");
  const why = async () => `${screen()}\n${distroTmux("list-sessions")}`;
  await until(async () => screen().includes("terminal harness ready agent=switch-1"), 30000, "the terminal harness", why);
  // It goes on in the thread's own permission mode (Manual here).
  const joined = () => distroTmux("capture-pane", "-p", "-J", "-t", "=quorrin-p1-switch-1:0.0");
  await until(async () => /started with: .*--resume \S+ .*--permission-mode default /.test(joined()), 10000, "the thread's mode", async () => joined());
  await term.click();
  await new Promise((r) => setTimeout(r, 300));
  await page.keyboard.type("hello from the page");
  await page.keyboard.press("Enter");
  await until(async () => screen().includes("the terminal heard: hello from the page"), 15000, "the typed line", why);
  await page.screenshot({ path: join(OUT, "chat-continued-in-terminal.png") });
  const stored = () => JSON.parse(readFileSync(join(dirs.data, "quorrin", "apps", "agents", "agents.json"), "utf8")).projects[0].agents.find((a) => a.id === "switch-1");
  assert.equal(stored().uiMode, "terminal");

  // The harness and the two shells beside it, with no title lines.
  assert.equal(distroTmux("list-panes", "-t", "=quorrin-p1-switch-1:", "-F", "#{pane_top}").split("\n").filter(Boolean).filter((t) => t === "0").length, 2);
  assert.doesNotMatch(distroTmux("show-options", "-w", "-t", "=quorrin-p1-switch-1:"), /pane-border-status/);

  // The way back: once the harness has ended, the chat again.
  await term.click();
  await page.keyboard.press("Control+D");
  const ended = page.locator(".pane.on").getByRole("alertdialog", { name: "Session ended" });
  await ended.waitFor({ timeout: 30000 });
  await row.filter({ hasText: "Session ended" }).waitFor({ timeout: 10000 });
  await ended.getByRole("button", { name: "Reopen as chat" }).click();
  const chat = await openAgentChat(page, "Switcher");
  await until(async () => stored().uiMode === "gui", 10000, "the agent back in the chat");
  // The conversation reads in its order: the chat's turn with its own
  // summary line, then the terminal's turn, which has none.
  const rows = () => chat.locator(".msg").evaluateAll((els) => els.map((e) => e.textContent.trim()));
  await chat.getByText("the terminal answered").waitFor({ timeout: 20000 });
  const read = await rows();
  assert.deepEqual(read.map((t) => (t.startsWith("Worked for") ? "Worked for" : t)), ["before the terminal", "ok", "Worked for", "hello from the page", "the terminal answered"], JSON.stringify(read));
  // The chat's own states from here on, not the terminal's end.
  await until(async () => !/Session ended/.test(await row.textContent()), 10000, "the row past the terminal's end", async () => row.textContent());
  const composer = chat.getByRole("textbox", { name: "Message" });
  await composer.fill("write the note");
  await composer.press("Enter");
  await row.filter({ hasText: "Needs your input" }).waitFor({ timeout: 60000 }).catch(async (e) => {
    await page.screenshot({ path: join(OUT, "chat-back-from-terminal-failed.png") });
    throw new Error(`${e.message}\n${await row.textContent()}\n${app.log().slice(-3000)}`);
  });
  await chat.getByRole("button", { name: "Allow once" }).click();
  await row.filter({ hasText: "Finished" }).waitFor({ timeout: 60000 });
  assert.doesNotMatch(await row.textContent(), /Session ended/);
  await page.screenshot({ path: join(OUT, "chat-back-from-terminal.png") });
  await page.close();
});

test("a terminal agent whose harness exits at once shows its exit status", async () => {
  const page = await openPage();
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^Quitter/ }).click();
  const ended = page.locator(".pane.on").getByRole("alertdialog", { name: "Session ended" });
  await ended.waitFor({ timeout: 30000 }).catch(async (e) => {
    await page.screenshot({ path: join(OUT, "terminal-exit-at-start-failed.png") });
    throw new Error(`${e.message}\n${app.log().slice(-3000)}`);
  });
  assert.match(await ended.textContent(), /Claude exited \(code 3\)\./, `${distroTmuxDir()}\n${app.log().slice(-2000)}`);
  await page.screenshot({ path: join(OUT, "terminal-exit-at-start.png") });
  // The end is the page's to show: the app writes no line of its own for it.
  assert.doesNotMatch(app.log(), /terminal\.harness_exited/);
  await page.close();
});

async function until(pred, ms, what, show = null) {
  const end = Date.now() + ms;
  for (;;) {
    if (await pred()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${show ? `:\n${await show()}` : ""}\n${app.log().slice(-3000)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
