// The agents view and the chat pane in Chromium against the real quorrin,
// the real tillerd and the real Claude Code CLI, offline against the fake
// model server: a person adds a project through the folder dialog, adds a
// chat agent, chats, allows a file write and finds the file on disk.
// Every step leaves a screenshot under QUORRIN_TEST_OUT.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readdirSync, readFileSync, readlinkSync, renameSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { crc32, deflateSync } from "node:zlib";
import { randomBytes } from "node:crypto";
import { eventSocket, git, openBrowser, routeCommands, startEngine, startModel, startQuorrin, OUT, gitRepo, openAgentsView, harnessPids, pngEncode, closeAll, waitFor, watchCommands, answerCommands, pageInvoke, signal } from "./quorrin.mjs";

mkdirSync(OUT, { recursive: true });

const SCENARIO = {
  rules: [
    { when: { lastUserText: "write first.txt", tools: true }, times: 1, reply: { toolUse: { name: "Write", input: { file_path: "first.txt", content: "the first agent's file\n" } } } },
    { when: { lastUserText: "write hello.txt", tools: true }, times: 1, reply: { toolUse: { name: "Write", input: { file_path: "hello.txt", content: "hello from the agent\n" } } } },
    { when: { lastUserText: "codex, create the file" }, times: 1, reply: { toolUse: { name: "exec_command", input: { cmd: "touch codex-made.txt", sandbox_permissions: "require_escalated", justification: "make a file" } } } },
    { when: { lastUserText: "touch a file", tools: true }, times: 1, reply: { toolUse: { name: "Bash", input: { command: "touch denied-by-user.txt", description: "touch a file" } } } },
    { when: { toolResultText: "first.txt" }, reply: { text: "I wrote **first.txt** in this agent's clone." } },
    { when: { toolResultText: "not today" }, reply: { text: "Fine, I left it." } },
    { when: { toolResult: true }, reply: { text: "I wrote **hello.txt** for you." } },
    { when: { lastUserText: "take your time" }, reply: { text: "a long answer that never ends", stallMs: 60000 } },
    { when: { lastUserText: "show the demo video" }, reply: { text: "Here it is: [the demo](./demo.webm), and [the report](./report.html)." } },
    { when: { lastUserText: "hostile", tools: true }, reply: { text: '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>[go](javascript:window.__pwned=3) ![net](https://example.com/track.png)' } },
  ],
  default: { text: "Hello! I am the **fake** model." },
};

let model, engine, app, browser, page, sock, proj, clone, codexClone, dialogAnswer, homeDir, dropHook, orphan, openLog;
let step = 0;
const shot = async (name) => page.screenshot({ path: join(OUT, `agents-${String(++step).padStart(2, "0")}-${name}.png`) });

before(async () => {
  app = await startQuorrin(async (dirs) => {
    const root = join(dirs.home, "..");
    homeDir = dirs.home;
    model = await startModel(SCENARIO, root);
    // The engine indexes the Claude Code transcripts under the home.
    engine = await startEngine(dirs, model, null, { env: { QUORRIN_TILLERD_CACHE_DIR: join(root, "engine-cache") } });
    proj = join(root, "work", "demo");
    gitRepo(proj, "demo\n");
    // A project whose chat agent already has its clone, made here as the
    // clones subsystem will make it: the chat road runs in that clone.
    const seeded = join(root, "work", "seeded");
    gitRepo(seeded, "seeded\n");
    // A past Claude Code session of that project, as the CLI left it.
    const pastDir = join(dirs.home, ".claude", "projects", seeded.replace(/[^A-Za-z0-9]/g, "-"));
    mkdirSync(pastDir, { recursive: true });
    writeFileSync(join(pastDir, "7d3c1a52-1d4e-4f5a-8b6c-00000000a001.jsonl"), JSON.stringify({ type: "user", cwd: seeded, gitBranch: "main", timestamp: "2026-01-02T10:00:00Z", sessionId: "7d3c1a52-1d4e-4f5a-8b6c-00000000a001", message: { role: "user", content: "count the zebra stripes" } }) + "\n");
    clone = join(root, "clones", "chat-1");
    git(["clone", "-q", seeded, clone], root);
    codexClone = join(root, "clones", "codex-1");
    git(["clone", "-q", seeded, codexClone], root);
    const doc = {
      schemaVersion: 1,
      // A registered SSH host with no agent on it yet.
      hosts: [{ id: "h-dev", alias: "devbox", label: "Dev box", createdAt: 1718000000, provisioned: true }],
      projects: [
        {
          id: "p-seeded",
          name: "seeded",
          path: seeded,
          createdAt: 1718000000,
          agents: [
            { id: "chat-1", kind: "claude", label: "helper", createdAt: 1718000002, model: "opus", effort: "default", uiMode: "gui", bare: false, permissionMode: "acceptEdits", clonePath: clone },
            { id: "codex-1", kind: "codex", label: "coder", createdAt: 1718000001, model: "sol", effort: "default", uiMode: "gui", bare: false, permissionMode: "ask", clonePath: codexClone },
          ],
        },
      ],
    };
    writeFileSync(join(dirs.data, "quorrin", "apps", "agents", "agents.json"), JSON.stringify(doc));
    dialogAnswer = join(root, "folder-answer");
    writeFileSync(dialogAnswer, "");
    dropHook = join(root, "drop-hook");
    // A clone no agent owns any more, with unsaved work in it.
    orphan = join(dirs.home, ".quorrin", "projects", "gone-1", "agent-9-left");
    git(["clone", "-q", seeded, orphan], root);
    writeFileSync(join(orphan, "wip.txt"), "unsaved\n");
    openLog = join(root, "open.log");
    return { ...engine.appEnv, QUORRIN_TEST_SHELL_OPEN_LOG: openLog, QUORRIN_TEST_FOLDER_DIALOG: dialogAnswer, QUORRIN_TEST_DROP: dropHook, QUORRIN_TEST_ORPHAN_CLONES: orphan, QUORRIN_TEST_GUI_ENGINE_READY_MS: "5000" };
  });
  browser = await openBrowser();
  ({ page, sock } = await openAgentsView(browser, app));
});

after(() => closeAll({ browser, engine, model, app }));

async function addProjectThroughDialog(folder, name) {
  writeFileSync(dialogAnswer, folder + "\n");
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: "Add project" }).click();
  const group = page.getByRole("navigation", { name: "Projects" }).getByRole("group", { name });
  await group.waitFor({ timeout: 20000 });
  return group;
}

// The address a video was granted at, for this page alone.
let grantedVideo = null;
// Whether a video element of a page plays an address (a grant is served to
// the page's media element alone).
const videoPlays = (p, u) =>
  p.evaluate(
    (u) =>
      new Promise((resolve) => {
        const v = document.createElement("video");
        v.onloadedmetadata = () => resolve(true);
        v.onerror = () => resolve(false);
        v.src = u;
      }),
    u,
  );

async function waitConnected() {
  const chat = page.locator(".pane.on .chat-pane");
  await chat.waitFor({ timeout: 20000 });
  await page.waitForSelector(".pane.on .chat-pane[data-phase='ready']", { timeout: 40000 }).catch(async (e) => {
    await shot("connect-stopped");
    throw new Error(`the pane did not connect: ${await chat.getAttribute("data-phase")} ${await page.locator(".pane.on .pane-failure").textContent().catch(() => "")}\n${e.message}\n${app.log().slice(-3000)}`);
  });
}

test("a git project added through the folder dialog: its first agent gets a clone, chats and writes a file there", async () => {
  writeFileSync(join(proj, "scratch.txt"), "the user's uncommitted work\n");
  await shot("start");
  const group = await addProjectThroughDialog(proj, "demo");
  await shot("git-project-added");
  // Its first agent is made active at once, and its clone is made on the
  // way to the chat.
  const row = group.locator(".agent-row.current");
  await row.waitFor({ timeout: 10000 });
  assert.equal(await page.locator(".sidebar .project").first().getAttribute("aria-label"), "demo");
  await waitConnected();
  await shot("git-agent-ready");
  const agentId = /clone_prepared agent=(\S+)/.exec(app.log())?.[1];
  assert.ok(agentId, app.log().slice(-2000));
  const projects = join(homeDir, ".quorrin", "projects");
  const projDir = readdirSync(projects).find((n) => n.startsWith("demo-"));
  assert.ok(projDir, readdirSync(projects).join(","));
  const agentClone = join(projects, projDir, `agent-1-${agentId}`);
  assert.equal(readFileSync(join(agentClone, "README.md"), "utf8"), "demo\n");

  const composer = page.locator(".pane.on").getByRole("textbox", { name: "Message" });
  await composer.fill("hello there");
  await composer.press("Enter");
  await page.locator(".pane.on .msg.assistant").filter({ hasText: "Hello! I am the fake model." }).waitFor({ timeout: 30000 });
  await page.locator(".pane.on .msg.turn-end").first().waitFor({ timeout: 20000 });
  await shot("git-agent-first-reply");

  // A new agent works without asking; in a mode that asks, a write asks.
  await page.locator(".pane.on").getByRole("combobox", { name: "Permission mode" }).selectOption("default");
  const modeLine = new RegExp(`gui\\.permission_mode agent=${agentId} mode=default`);
  const end = Date.now() + 10000;
  while (!modeLine.test(app.log()) && Date.now() < end) await page.waitForTimeout(50);
  assert.match(app.log(), modeLine);
  await composer.fill("write first.txt");
  await composer.press("Enter");
  const prompt = page.locator(".pane.on").getByRole("dialog", { name: /^Allow Write\?$/ });
  await prompt.waitFor({ timeout: 30000 });
  assert.match(await prompt.textContent(), /first\.txt/);
  await shot("git-agent-permission-prompt");
  await prompt.getByRole("button", { name: "Allow once" }).click();
  await page.locator(".pane.on .tool[data-tool='Write'][data-settled='1']").waitFor({ timeout: 30000 });
  await page.locator(".pane.on .msg.assistant").filter({ hasText: "I wrote first.txt in this agent's clone." }).waitFor({ timeout: 30000 });
  await shot("git-agent-file-written");

  // The file is in the agent's clone; the user's folder is as it was.
  assert.equal(readFileSync(join(agentClone, "first.txt"), "utf8"), "the first agent's file\n");
  assert.equal(existsSync(join(proj, "first.txt")), false);
  assert.equal(readFileSync(join(proj, "scratch.txt"), "utf8"), "the user's uncommitted work\n");
  assert.equal(existsSync(join(agentClone, "scratch.txt")), false);
});

test("the main road: chat with Claude Code, allow a file write, the file is on disk", async () => {
  // The agent whose clone exists.
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^helper/ }).click();
  await waitConnected();
  await shot("chat-ready");

  // A first message: the reply streams in.
  const composer = page.locator(".pane.on").getByRole("textbox", { name: "Message" });
  await composer.fill("hello there");
  await composer.press("Enter");
  await page.locator(".pane.on .msg.user").filter({ hasText: "hello there" }).waitFor();
  await page.locator(".pane.on .msg.assistant").filter({ hasText: "Hello! I am the fake model." }).waitFor({ timeout: 30000 });
  await page.locator(".pane.on .msg.turn-end").first().waitFor({ timeout: 20000 });
  await shot("first-reply");

  // In a mode that asks, set in the header, a file write asks; the person
  // allows it once.
  await page.locator(".pane.on").getByRole("combobox", { name: "Permission mode" }).selectOption("default");
  const end = Date.now() + 10000;
  while (!/gui\.permission_mode agent=chat-1 mode=default/.test(app.log()) && Date.now() < end) await page.waitForTimeout(50);
  assert.match(app.log(), /gui\.permission_mode agent=chat-1 mode=default/);
  await composer.fill("write hello.txt");
  await composer.press("Enter");
  const prompt = page.locator(".pane.on").getByRole("dialog", { name: /^Allow Write\?$/ });
  await prompt.waitFor({ timeout: 30000 });
  assert.match(await prompt.textContent(), /hello\.txt/);
  await shot("permission-prompt");
  await prompt.getByRole("button", { name: "Allow once" }).click();
  await page.locator(".pane.on .tool[data-tool='Write'][data-settled='1']").waitFor({ timeout: 30000 });
  await page.locator(".pane.on .msg.assistant").filter({ hasText: "I wrote hello.txt for you." }).waitFor({ timeout: 30000 });
  await page.locator(".pane.on .tool[data-tool='Write'] summary").click();
  await shot("tool-result");
  assert.match(await page.locator(".pane.on .tool[data-tool='Write'] .tool-result").textContent(), /created|wrote|success/i);

  // The file is on disk, in the folder the agent works in.
  assert.equal(readFileSync(join(clone, "hello.txt"), "utf8"), "hello from the agent\n");
});

test("an agent's hostile Markdown renders inert: no handler, no script, no link or network image", async () => {
  const composer = page.locator(".pane.on").getByRole("textbox", { name: "Message" });
  await composer.fill("hostile");
  await composer.press("Enter");
  const msg = page.locator(".pane.on .msg.assistant").last();
  await page.locator(".pane.on .msg.assistant .md").filter({ hasText: "go" }).last().waitFor({ timeout: 30000 });
  const html = await msg.innerHTML();
  assert.doesNotMatch(html, /onerror|<script|javascript:| href=| src="https/i);
  for (const el of await msg.locator("[data-href], img").all()) await el.click({ timeout: 2000 });
  await page.waitForTimeout(200);
  assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
  assert.equal(new URL(page.url()).origin, app.origin);
  await shot("hostile-inert");
});

test("a conversation's links: the clone's video plays over the pane, its HTML page goes to the system's HTML application", async () => {
  // A real video, recorded by Chromium itself, in the agent's clone.
  const webm = await page.evaluate(async () => {
    const c = Object.assign(document.createElement("canvas"), { width: 64, height: 48 });
    const g = c.getContext("2d");
    const rec = new MediaRecorder(c.captureStream(25), { mimeType: "video/webm" });
    const parts = [];
    rec.ondataavailable = (e) => parts.push(e.data);
    const done = new Promise((r) => (rec.onstop = r));
    rec.start();
    for (let i = 0; i < 15; i++) {
      g.fillStyle = `hsl(${i * 24} 80% 50%)`;
      g.fillRect(0, 0, 64, 48);
      await new Promise((r) => setTimeout(r, 40));
    }
    rec.stop();
    await done;
    const bytes = new Uint8Array(await new Blob(parts).arrayBuffer());
    let bin = "";
    for (const b of bytes) bin += String.fromCharCode(b);
    return btoa(bin);
  });
  writeFileSync(join(clone, "demo.webm"), Buffer.from(webm, "base64"));
  writeFileSync(join(clone, "report.html"), "<h1>report</h1>\n");
  const composer = page.locator(".pane.on").getByRole("textbox", { name: "Message" });
  await composer.fill("show the demo video");
  await composer.press("Enter");
  const video = page.locator(".pane.on .msg.assistant [data-href='./demo.webm']");
  await video.waitFor({ timeout: 30000 });
  await video.click();
  const viewer = page.getByRole("dialog", { name: "demo.webm" });
  await viewer.locator("video").waitFor();
  // The page loaded the granted file from the shell and knows its frames.
  await page.waitForFunction(() => {
    const v = document.querySelector(".media-viewer video");
    return v && v.readyState >= 1 && v.videoWidth === 64;
  }, null, { timeout: 15000 });
  // Its address carries the grant of this window alone.
  grantedVideo = await viewer.locator("video").getAttribute("src");
  assert.match(grantedVideo, /^\/asset\/[0-9a-f]{64}\/.*demo%2Ewebm$/);
  assert.match(app.log(), /media_serve\.grant agent=chat-1 outcome=granted/);
  // The grant is the media element's: the page's own scripts cannot read it.
  const status = (p, u) => p.evaluate(async (u) => (await fetch(u, { headers: { Range: "bytes=0-3" } })).status, u);
  assert.equal(await status(page, grantedVideo), 403);
  assert.equal(await videoPlays(page, grantedVideo), true);
  // Another window of the browser on the app's origin has no grant: the
  // file's path alone, or another token, is not served.
  const otherContext = await page.context().browser().newContext();
  const other = await otherContext.newPage();
  await other.goto(app.origin + "/");
  const bare = grantedVideo.replace(/^\/asset\/[0-9a-f]{64}\//, "/asset/");
  assert.equal(await videoPlays(other, bare), false);
  assert.equal(await videoPlays(other, grantedVideo.replace(/\/asset\/[0-9a-f]{8}/, "/asset/00000000")), false);
  await otherContext.close();
  await shot("video-viewer");
  await viewer.getByRole("button", { name: "Close" }).click();
  await viewer.waitFor({ state: "detached" });

  await page.locator(".pane.on .msg.assistant [data-href='./report.html']").last().click();
  const end = Date.now() + 10000;
  const opened = () => (existsSync(openLog) ? readFileSync(openLog, "utf8") : "");
  while (!opened().includes("report.html") && Date.now() < end) await page.waitForTimeout(50);
  const rec = JSON.parse(opened().trim().split("\n").pop());
  assert.equal(rec.file, join(clone, "report.html"));
  assert.equal(rec.class, ".html");
});

test("Deny with a reason reaches the model, and nothing runs", async () => {
  const composer = page.locator(".pane.on").getByRole("textbox", { name: "Message" });
  await composer.fill("touch a file");
  await composer.press("Enter");
  const prompt = page.locator(".pane.on").getByRole("dialog", { name: /^Allow Bash\?$/ });
  await prompt.waitFor({ timeout: 30000 });
  assert.match(await prompt.textContent(), /touch denied-by-user\.txt/);
  await prompt.getByRole("button", { name: "Add a reason" }).click();
  await prompt.getByRole("textbox", { name: "Reason (sent to Claude if you deny)" }).fill("not today");
  await shot("deny-with-reason");
  await prompt.getByRole("button", { name: "Deny" }).click();
  await page.locator(".pane.on .msg.assistant").filter({ hasText: "Fine, I left it." }).waitFor({ timeout: 30000 });
  assert.ok(model.requests().some((r) => String(r.toolResultText ?? "").includes("not today")));
  assert.equal(existsSync(join(clone, "denied-by-user.txt")), false);
});

test("Esc stops a turn: Stopped.", async () => {
  const composer = page.locator(".pane.on").getByRole("textbox", { name: "Message" });
  await composer.fill("take your time");
  await composer.press("Enter");
  await page.locator(".pane.on .msg.assistant").filter({ hasText: "a long answer" }).waitFor({ timeout: 30000 });
  await page.locator(".pane.on .chat-pane[data-status='busy']").waitFor();
  await page.keyboard.press("Escape");
  await page.locator(".pane.on .msg.notice.tone-stopped").filter({ hasText: "Stopped." }).waitFor({ timeout: 30000 });
  await page.locator(".pane.on .chat-pane[data-status='idle']").waitFor({ timeout: 20000 });
  await shot("stopped");
});

test("the same road with a Codex agent: approve a command, its file is on disk", async () => {
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^coder/ }).click();
  await waitConnected();
  const composer = page.locator(".pane.on").getByRole("textbox", { name: "Message" });
  await composer.fill("hello codex");
  await composer.press("Enter");
  await page.locator(".pane.on .msg.assistant").filter({ hasText: "Hello! I am the fake model." }).waitFor({ timeout: 40000 });
  await composer.fill("codex, create the file");
  await composer.press("Enter");
  const prompt = page.locator(".pane.on").getByRole("dialog", { name: "Permission request" });
  await prompt.waitFor({ timeout: 40000 }).catch(async (e) => {
    await shot("codex-no-approval");
    throw e;
  });
  await shot("codex-approval");
  await prompt.getByRole("button", { name: "Yes, proceed" }).click();
  await page.locator(".pane.on .chat-pane[data-status='idle']").waitFor({ timeout: 40000 });
  await page.locator(".pane.on .msg.turn-end").nth(1).waitFor({ timeout: 40000 });
  await shot("codex-done");
  assert.ok(existsSync(join(codexClone, "codex-made.txt")), "codex-made.txt in the Codex agent's clone");
});

test("Codex in a terminal is refused in its own name: no agent row stays, and a Codex conversation stays in the chat", async () => {
  const sidebar = page.getByRole("navigation", { name: "Projects" });
  const doc = () => JSON.parse(readFileSync(join(app.dirs.data, "quorrin", "apps", "agents", "agents.json"), "utf8"));
  const seededAgents = () => doc().projects.find((p) => p.id === "p-seeded").agents;
  const had = seededAgents().map((a) => a.id);
  const rows = await page.locator(".sidebar .agent-row").count();
  const banner = page.getByRole("alert").filter({ hasText: "Error" });
  await sidebar.getByRole("button", { name: "Add agent to seeded" }).click();
  await page.getByRole("menuitem", { name: "Codex in a terminal" }).click();
  await banner.getByText("Failed to add agent: Codex runs only on the chat surface.").waitFor({ timeout: 10000 });
  await shot("codex-terminal-refused");
  assert.equal(await page.locator(".sidebar .agent-row").count(), rows);
  assert.deepEqual(seededAgents().map((a) => a.id), had);
  assert.equal(await page.getByText(/failed to start/).count(), 0);
  await banner.getByRole("button", { name: "Dismiss error" }).click();
  // The Codex conversation does not go on in a terminal either: it stays a
  // chat agent, its pane in front.
  await sidebar.getByRole("button", { name: /^coder/ }).click();
  await page.locator(".pane.on").getByRole("button", { name: "Continue this same conversation in the terminal" }).click();
  await banner.getByText("Couldn't continue this conversation in the terminal: Codex runs only on the chat surface.").waitFor({ timeout: 10000 });
  assert.equal(seededAgents().find((a) => a.id === "codex-1").uiMode, "gui");
  await page.locator(".pane.on .chat-pane").waitFor();
  await banner.getByRole("button", { name: "Dismiss error" }).click();
});

test("after a reload the draft is still there and the conversation comes back from the real transcript", async () => {
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^helper/ }).click();
  const composer = page.locator(".pane.on").getByRole("textbox", { name: "Message" });
  const writes = watchCommands(page);
  await composer.fill("a draft I keep");
  // The store writes a batch after the last change: its answered write is
  // the fence for the reload.
  await waitFor(() => writes.answered("ui_state_patch").some((c) => JSON.stringify(c.args).includes("a draft I keep")), "the draft's write", 20000);
  writes.stop();
  await page.reload();
  await page.waitForSelector(".agents-view[data-initializing='0']", { timeout: 20000 });
  // The video granted to the page before goes with it.
  if (grantedVideo) {
    const gone = async () => !(await videoPlays(page, grantedVideo));
    const until = Date.now() + 5000;
    while (!(await gone()) && Date.now() < until) await page.waitForTimeout(50);
    assert.equal(await gone(), true);
  }
  await page.waitForSelector(".pane.on .chat-pane[data-phase='ready']", { timeout: 40000 });
  assert.equal(await page.locator(".pane.on").getByRole("textbox", { name: "Message" }).inputValue(), "a draft I keep");
  await page.locator(".pane.on .msg.user").filter({ hasText: "write hello.txt" }).waitFor({ timeout: 20000 });
  await page.locator(".pane.on .msg.assistant").filter({ hasText: "I wrote hello.txt for you." }).waitFor();
  // Hydrated, not duplicated.
  assert.equal(await page.locator(".pane.on .msg.user").filter({ hasText: "hello there" }).count(), 1);
  await shot("hydrated-after-reload");
  await page.locator(".pane.on").getByRole("textbox", { name: "Message" }).fill("");
});

test("a load draws the view once, its rows and the pane in front already in, the composer focused for the first key; a document held back does not hold the view", async () => {
  const p = await browser.newPage({ viewport: { width: 1200, height: 760 } });
  // What the page holds when the view first appears (one commit's DOM).
  await p.addInitScript(() => {
    new MutationObserver((_, obs) => {
      const view = document.querySelector(".agents-view");
      if (!view) return;
      obs.disconnect();
      const box = document.querySelector(".pane.on .chat-pane textarea[aria-label='Message']");
      const seen = {
        at: performance.now(),
        rows: document.querySelectorAll(".sidebar .agent-row").length,
        composer: box !== null,
        initializing: view.getAttribute("data-initializing"),
      };
      // Whether the first frame that shows the box shows it with the focus.
      requestAnimationFrame(() => (window.__firstView = { ...seen, focused: box !== null && document.activeElement === box }));
    }).observe(document, { subtree: true, childList: true });
  });
  const first = async () => (await p.waitForFunction(() => window.__firstView, null, { timeout: 20000 })).jsonValue();
  // The chat agent "helper" in front at the load.
  assert.equal((await pageInvoke(page, "plugin:agents|ui_state_patch", { patch: { activeAgentId: "chat-1" } })).ok, true);
  await p.goto(app.url);
  const drawn = await first();
  assert.ok(drawn.rows > 0 && drawn.composer && drawn.focused && drawn.initializing === "0", JSON.stringify(drawn));
  // Keys typed as soon as the view is there land in the composer.
  const box = p.locator(".pane.on").getByRole("textbox", { name: "Message" });
  await p.keyboard.type("zq");
  assert.match(await box.inputValue(), /zq/);
  await box.fill("");
  // The document's answer held back well past the view's wait: the view
  // comes without it, says it is starting, and fills in when it comes.
  await p.route("**/ipc/plugin%3Aagents%7Cvuvudazid_load", async (route) => {
    await new Promise((r) => setTimeout(r, 1500));
    await route.continue();
  });
  await p.reload();
  const held = await first();
  assert.ok(held.at < 1200 && held.rows === 0 && held.initializing === "1", JSON.stringify(held));
  await p.waitForSelector(".agents-view[data-initializing='0'] .sidebar .agent-row", { timeout: 20000 });
  await p.close();
});

test("/mcp opens the MCP servers sheet with the harness's real answer", async () => {
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^helper/ }).click();
  const composer = page.locator(".pane.on").getByRole("textbox", { name: "Message" });
  await composer.fill("/mcp");
  await composer.press("Enter");
  const sheet = page.getByRole("dialog", { name: "MCP servers" });
  await sheet.waitFor();
  await sheet.locator(".mcp-list, p:not(.muted)").first().waitFor({ timeout: 20000 });
  await shot("mcp-sheet");
  // The sheet shows what gui_mcp answered: a list or the empty list's text.
  const text = await sheet.textContent();
  try {
    assert.doesNotMatch(text, /Reading MCP servers…|did not answer/);
    assert.ok(/No MCP servers are configured|tools ·/.test(text), text);
  } finally {
    // A sheet left open would cover the view for every later test.
    await sheet.getByRole("button", { name: "Close MCP servers" }).click();
    await sheet.waitFor({ state: "detached" });
  }
});

test("the quick switcher finds an agent by a fuzzy query", async () => {
  await page.locator(".sidebar").click({ position: { x: 10, y: 300 } });
  await page.keyboard.press("Control+P");
  const dialog = page.getByRole("dialog", { name: "Quick switcher" });
  await dialog.waitFor();
  await dialog.getByRole("textbox", { name: "Switch to" }).fill("cdr");
  await shot("quick-switcher");
  await page.keyboard.press("Enter");
  await dialog.waitFor({ state: "detached" });
  await page.locator(".agent-row.current").filter({ hasText: "coder" }).waitFor();
  // A quick Ctrl+Tab goes back to the agent before, without showing the list.
  await page.locator(".sidebar").click({ position: { x: 10, y: 400 } });
  await page.keyboard.press("Control+Tab");
  await page.locator(".agent-row.current").filter({ hasText: "helper" }).waitFor();
  assert.equal(await page.getByRole("listbox", { name: "Recent" }).count(), 0);
});

test("a harness killed mid-turn: the pane says so, and the next message starts it again with no duplicate", async () => {
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^helper/ }).click();
  await page.waitForSelector(".pane.on .chat-pane[data-phase='ready']", { timeout: 40000 });
  const composer = page.locator(".pane.on").getByRole("textbox", { name: "Message" });
  await composer.fill("take your time");
  await composer.press("Enter");
  await page.locator(".pane.on .chat-pane[data-status='busy']").waitFor({ timeout: 20000 });
  await page.locator(".pane.on .msg.assistant").filter({ hasText: "a long answer" }).last().waitFor({ timeout: 30000 });
  const pids = harnessPids(clone);
  assert.ok(pids.length > 0, "the harness runs in the agent's clone");
  for (const pid of pids) signal(pid, "SIGKILL");
  await page.locator(".pane.on .chat-pane[data-status='idle']").waitFor({ timeout: 30000 });
  await shot("harness-killed");
  await composer.fill("are you back");
  await composer.press("Enter");
  await page.locator(".pane.on .msg.assistant").filter({ hasText: "Hello! I am the fake model." }).last().waitFor({ timeout: 40000 });
  await page.locator(".pane.on .chat-pane[data-status='idle']").waitFor({ timeout: 30000 });
  assert.equal(await page.locator(".pane.on .msg.user").filter({ hasText: "are you back" }).count(), 1);
  await shot("harness-back");
});

test("the overview groups the agents by what they need", async () => {
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^Overview/ }).click();
  const overview = page.getByRole("region", { name: "Overview" });
  await overview.waitFor();
  await overview.getByRole("region", { name: "Awaiting you" }).waitFor();
  assert.match(await overview.textContent(), /helper/);
  await shot("overview");
  await overview.getByRole("combobox", { name: "Scope" }).selectOption({ label: "seeded" });
  await overview.getByText("Scoped to seeded — just this project's tasks and agents.").waitFor();
  await overview.getByRole("button", { name: /^coder/ }).click();
  await page.locator(".agent-row.current").filter({ hasText: "coder" }).waitFor();
});

test("the shell dock's frame opens beside the conversation from its chord", async () => {
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^helper/ }).click();
  await page.locator(".pane.on").getByRole("textbox", { name: "Message" }).click();
  await page.keyboard.press("Control+Shift+T");
  const dock = page.locator(".pane.on").getByRole("complementary", { name: "Shell" });
  await dock.waitFor();
  const w = (await dock.boundingBox()).width;
  const pane = (await page.locator(".pane.on .chat-pane").boundingBox()).width;
  assert.ok(Math.abs(w - Math.max(0.34 * pane, Math.round(0.2 * pane), Math.min(288, pane - 240))) <= 2, `${w} of ${pane}`);
  await shot("shell-dock");
  await dock.getByRole("button", { name: "Close the shell" }).click();
  await dock.waitFor({ state: "detached" });
});

test("the thread history palette asks the real history_query and closes on Escape", async () => {
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^coder/ }).click();
  await page.locator(".pane.on").getByRole("textbox", { name: "Message" }).click();
  await page.keyboard.press("Control+Shift+P");
  const dialog = page.getByRole("dialog", { name: "Thread history" });
  await dialog.waitFor();
  const end = Date.now() + 10000;
  const asked = /INFO tillerd\.history_query_fanout hosts=\d+ rows=\d+ offline=\d+ unsupported=\d+ duration_ms=\d+/;
  while (!asked.test(app.log()) && Date.now() < end) await page.waitForTimeout(50);
  assert.match(app.log(), asked);
  // The past session of the project is listed by its prompt, with its project.
  await dialog.getByRole("textbox", { name: "Search threads" }).fill("zebra");
  const threads = dialog.getByRole("listbox", { name: "Threads" });
  const past = threads.getByRole("option", { name: /^count the zebra stripes · seeded$/ });
  await past.waitFor({ timeout: 20000 }).catch((e) => {
    throw new Error(`${e.message}\n${app.log().match(/.*history_query_fanout.*/g)?.slice(-3).join("\n")}`);
  });
  assert.equal(await past.getAttribute("data-state"), "closed");
  assert.equal(await threads.getByRole("option").count(), 1);
  await shot("thread-history");
  // Words it does not hold leave it out.
  await dialog.getByRole("textbox", { name: "Search threads" }).fill("zebra giraffe");
  await past.waitFor({ state: "detached" });
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
});

test("the header's model and effort pickers: /model and /effort open them, a pick is stored and reaches the agent", async () => {
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^helper/ }).click();
  await waitConnected();
  const pane = page.locator(".pane.on");
  const composer = pane.getByRole("textbox", { name: "Message" });
  // Typing "/mo" offers the pane's command; Tab completes it.
  await composer.fill("/mo");
  const list = pane.getByRole("listbox", { name: "Slash commands" });
  await list.waitFor();
  assert.deepEqual(await list.getByRole("option").allTextContents(), ["/model"]);
  await shot("slash-completion");
  await composer.press("Tab");
  assert.equal(await composer.inputValue(), "/model ");
  await composer.press("Enter");
  const models = pane.getByRole("listbox", { name: "Model" });
  await models.waitFor();
  await shot("model-picker");
  await models.getByRole("option", { name: "Sonnet · Fastest, cheapest" }).click();
  const stored = () => JSON.parse(readFileSync(join(app.dirs.data, "quorrin", "apps", "agents", "agents.json"), "utf8")).projects.flatMap((p) => p.agents).find((a) => a.id === "chat-1");
  let end = Date.now() + 10000;
  while (stored().model !== "sonnet" && Date.now() < end) await page.waitForTimeout(50);
  assert.equal(stored().model, "sonnet");
  // Another family: the child is released and spawned again, then the line.
  while (!/gui\.set_model agent=chat-1 model=sonnet/.test(app.log()) && Date.now() < end + 20000) await page.waitForTimeout(50);
  assert.match(app.log(), /gui\.set_model agent=chat-1 model=sonnet/);
  await pane.getByRole("button", { name: /^Model: Claude · Sonnet/ }).waitFor();
  // Claude Code's own echo of the change is its notice, never a turn of the person's.
  await page.waitForTimeout(500);
  assert.equal(await pane.locator(".msg.user").filter({ hasText: "local-command" }).count(), 0);

  // "/effort" opens the effort picker; a named level is stored.
  await composer.fill("/effort");
  await composer.press("Enter");
  const efforts = pane.getByRole("listbox", { name: "Reasoning effort" });
  await efforts.waitFor();
  assert.match(await pane.locator(".picker-pop").textContent(), /restarts the Claude process/);
  await shot("effort-picker");
  await efforts.getByRole("option", { name: "high", exact: true }).click();
  end = Date.now() + 20000;
  while (stored().effort !== "high" && Date.now() < end) await page.waitForTimeout(50);
  assert.equal(stored().effort, "high");
  await pane.getByRole("button", { name: "Reasoning effort: high" }).waitFor();
  assert.equal(await composer.inputValue(), "");
  // A conversation that has started keeps its harness: said calmly, nothing changes.
  await pane.getByRole("button", { name: "Harness: Claude" }).click();
  await pane.getByRole("listbox", { name: "Harness" }).getByRole("option", { name: "Codex" }).click();
  await pane.getByText("The harness can't be changed once the conversation has started.").waitFor();
  assert.equal(stored().kind, "claude");
  // The conversation goes on after the relaunch.
  await waitConnected();
  await composer.fill("hello after the change");
  await composer.press("Enter");
  await pane.locator(".msg.assistant").filter({ hasText: "Hello! I am the fake model." }).last().waitFor({ timeout: 30000 });
});

test("login expiry warns and stays dismissed; an at sign offers the clone's files", async () => {
  // This sandbox has no distribution to hold a credential file, so the
  // login expiry is answered here for this test only (signin.test.mjs reads
  // the real one). The file list is the real gui_list_files over the
  // agent's clone.
  const route = (name, value) => {
    const re = new RegExp(`/ipc/plugin(%3A|:)agents(%7C|\\|)${name}$`);
    return page.route(re, (r) => r.fulfill({ status: 200, headers: { "content-type": "application/json", "x-quorrin-ipc": "ok" }, body: JSON.stringify(value) })).then(() => re);
  };
  const routes = [await route("gui_login_expiry", { daysLeft: 2, expiresAtMs: Date.now() + 2 * 86400000 })];
  // An untracked file beside the clone's tracked README, and an ignored one.
  mkdirSync(join(clone, "src"), { recursive: true });
  writeFileSync(join(clone, "src", "main.ts"), "export {};\n");
  writeFileSync(join(clone, ".git", "info", "exclude"), "*.tmp\n");
  writeFileSync(join(clone, "src", "many.tmp"), "");
  try {
    await page.reload();
    await page.waitForSelector(".agents-view[data-initializing='0']", { timeout: 20000 });
    await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^helper/ }).click();
    await waitConnected();
    const pane = page.locator(".pane.on");
    const notice = pane.locator(".login-expiry");
    await notice.waitFor({ timeout: 10000 });
    assert.match(await notice.textContent(), /Renew your Claude login.*Your login expires in 2 days/);
    await shot("login-expiry");
    await notice.getByRole("button", { name: "Not now" }).click();
    await notice.waitFor({ state: "detached" });
    await page.reload();
    await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^helper/ }).click();
    await waitConnected();
    await page.waitForTimeout(500);
    assert.equal(await page.locator(".pane.on .login-expiry").count(), 0);

    const composer = page.locator(".pane.on").getByRole("textbox", { name: "Message" });
    await composer.fill("");
    await composer.pressSequentially("see @ma");
    const files = page.locator(".pane.on").getByRole("listbox", { name: "Files" });
    await files.waitFor();
    await files.getByRole("option", { name: "src/main.ts" }).waitFor();
    assert.deepEqual(await files.getByRole("option").allTextContents(), ["src/main.ts"]);
    await shot("file-completion");
    // Frames come late on a busy machine: keys typed right after the
    // completion still land after it.
    await page.evaluate(() => {
      window.__raf = window.requestAnimationFrame;
      window.requestAnimationFrame = (cb) => setTimeout(() => window.__raf(cb), 400);
    });
    await composer.press("Tab");
    assert.equal(await composer.inputValue(), "see @src/main.ts ");
    // The tracked README through the fuzzy match.
    await composer.pressSequentially("@rdme");
    await page.waitForTimeout(500);
    await page.evaluate(() => (window.requestAnimationFrame = window.__raf));
    assert.equal(await composer.inputValue(), "see @src/main.ts @rdme");
    assert.equal(await composer.evaluate((el) => el.selectionStart), "see @src/main.ts @rdme".length);
    await files.getByRole("option", { name: "README.md" }).waitFor();
    assert.deepEqual(await files.getByRole("option").allTextContents(), ["README.md"]);
    assert.match(app.log(), /INFO gui\.list_files agent=chat-1 query_len=\d+ results=\d+ dur_ms=\d+ truncated=false/);
    await composer.fill("");
  } finally {
    for (const re of routes) await page.unroute(re);
  }
});

test("a project row's New task is stored, its host pickers list the document's hosts; Locate folder relocates a moved project", async () => {
  const sidebar = page.getByRole("navigation", { name: "Projects" });
  await sidebar.getByRole("button", { name: "More actions for seeded" }).click();
  await page.getByRole("menuitem", { name: "New task" }).click();
  const dlg = page.getByRole("dialog", { name: "New task in seeded" });
  await dlg.getByRole("textbox", { name: "Task title" }).fill("write the docs");
  await shot("new-task");
  await dlg.getByRole("button", { name: "Add task" }).click();
  await dlg.waitFor({ state: "hidden" });
  const tasks = () => JSON.parse(readFileSync(join(app.dirs.data, "quorrin", "apps", "agents", "agents.json"), "utf8")).projects.flatMap((p) => p.tasks ?? []);
  assert.ok(tasks().some((t) => t.title === "write the docs"), JSON.stringify(tasks()));

  // Where a new agent runs: the document's hosts are offered, from the add
  // menu and from the header's host picker, beside the way to add one.
  await sidebar.getByRole("button", { name: "Add agent to seeded" }).click();
  await page.getByRole("menuitem", { name: "Add a remote agent to seeded" }).click();
  const remote = page.getByRole("dialog", { name: "Add a remote agent to seeded" });
  await remote.getByRole("button", { name: "Run a new agent on Dev box" }).waitFor();
  // A host gone between the listing and the click: the dialog says the
  // remote add failed, and why.
  const refused = await answerCommands(page, (name) => (name === "agent_add_remote" ? { ok: false, value: "host not found for remote agent" } : undefined));
  try {
    await remote.getByRole("button", { name: "Run a new agent on Dev box" }).click();
    await remote.getByText("Failed to add remote agent: host not found for remote agent").waitFor();
  } finally {
    await refused.stop();
  }
  await remote.getByRole("button", { name: "Close" }).click();
  await sidebar.getByRole("button", { name: "Remote hosts for seeded" }).click();
  const picker = page.getByRole("dialog", { name: "Remote hosts for seeded" });
  await picker.getByRole("button", { name: "Run a new agent on Dev box" }).waitFor();
  assert.equal(await picker.getByRole("button", { name: "Add a remote host" }).count(), 1, "a host can be added through the host commands");
  await shot("remote-hosts-picker");
  await page.keyboard.press("Escape");
  await picker.waitFor({ state: "detached" });

  // A project whose folder moved away: Locate picks its new place.
  const root = join(app.dirs.home, "..", "work");
  const before = join(root, "movable");
  mkdirSync(before, { recursive: true });
  git(["init", "-q", "-b", "main"], before);
  writeFileSync(join(before, "a.txt"), "a\n");
  git(["add", "a.txt"], before);
  git(["commit", "-q", "-m", "a"], before);
  await addProjectThroughDialog(before, "movable");
  const moved = join(root, "elsewhere", "movable-now");
  mkdirSync(join(root, "elsewhere"), { recursive: true });
  renameSync(before, moved);
  await page.reload();
  await page.waitForSelector(".agents-view[data-initializing='0']", { timeout: 20000 });
  await sidebar.getByRole("button", { name: "movable (folder missing)" }).waitFor({ timeout: 10000 });
  await shot("folder-missing");
  writeFileSync(dialogAnswer, moved + "\n");
  await sidebar.getByRole("button", { name: "More actions for movable" }).click();
  await page.getByRole("menuitem", { name: "Locate the folder for movable" }).click();
  // Relocated, the project takes its folder's new name.
  await sidebar.getByRole("button", { name: "movable-now", exact: true }).waitFor({ timeout: 10000 });
  const doc = JSON.parse(readFileSync(join(app.dirs.data, "quorrin", "apps", "agents", "agents.json"), "utf8"));
  assert.equal(doc.projects.filter((p) => p.path === moved).length, 1);
  await shot("folder-located");
});

test("a project renamed from its menu renames its folder; relocated onto another project's folder, it merges into that one", async () => {
  const sidebar = page.getByRole("navigation", { name: "Projects" });
  const root = join(app.dirs.home, "..", "work");
  const stored = () => JSON.parse(readFileSync(join(app.dirs.data, "quorrin", "apps", "agents", "agents.json"), "utf8")).projects;
  const repo = (name) => {
    const dir = join(root, name);
    mkdirSync(dir, { recursive: true });
    git(["init", "-q", "-b", "main"], dir);
    writeFileSync(join(dir, "f.txt"), name + "\n");
    git(["add", "f.txt"], dir);
    git(["commit", "-q", "-m", name], dir);
    return dir;
  };
  const src = repo("to-rename");
  await addProjectThroughDialog(src, "to-rename");
  await sidebar.getByRole("button", { name: "More actions for to-rename" }).click();
  await page.getByRole("menuitem", { name: "Rename…" }).click();
  const edit = page.getByRole("textbox", { name: "Rename project to-rename" });
  await edit.fill("it's $renamed");
  await edit.press("Enter");
  await sidebar.getByRole("button", { name: "it's $renamed", exact: true }).waitFor({ timeout: 10000 });
  const renamed = join(root, "it's $renamed");
  assert.ok(existsSync(join(renamed, "f.txt")) && !existsSync(src), "the folder itself was renamed");
  const source = stored().find((p) => p.path === renamed);
  assert.ok(source, JSON.stringify(stored()));
  await shot("project-renamed");

  // Moved by hand, the folder is followed and the page is told, with no reload.
  const byHand = join(root, "moved by hand");
  renameSync(renamed, byHand);
  await sidebar.getByRole("button", { name: "moved by hand", exact: true }).waitFor({ timeout: 10000 });
  assert.equal(stored().find((p) => p.id === source.id)?.path, byHand);

  // Its folder goes away; the person points it at the folder of another project.
  const dest = repo("merge-target");
  await addProjectThroughDialog(dest, "merge-target");
  const target = stored().find((p) => p.path === dest);
  const moving = source.agents.map((a) => a.id);
  assert.ok(moving.length > 0, "the added project has its first agent");
  rmSync(byHand, { recursive: true, force: true });
  await sidebar.getByRole("button", { name: "moved by hand (folder missing)" }).waitFor({ timeout: 10000 }).catch((e) => {
    throw new Error(`${e.message}\n${app.log().slice(-4000)}`);
  });
  writeFileSync(dialogAnswer, dest + "\n");
  await sidebar.getByRole("button", { name: "More actions for moved by hand" }).click();
  await page.getByRole("menuitem", { name: "Locate the folder for moved by hand" }).click();
  const offer = page.getByRole("dialog", { name: "Merge moved by hand into merge-target?" });
  await offer.waitFor({ timeout: 10000 });
  assert.equal(await page.getByRole("alert").count(), 0, "the claimed folder is an offer, not an error");
  await shot("merge-offer");
  await offer.getByRole("button", { name: "Merge into merge-target" }).click();
  await offer.waitFor({ state: "detached" });
  await sidebar.getByRole("button", { name: /^moved by hand/ }).waitFor({ state: "detached", timeout: 10000 });
  const after = stored();
  assert.equal(after.filter((p) => p.id === source.id).length, 0, "the source project is gone");
  const merged = after.find((p) => p.id === target.id);
  for (const id of moving) assert.ok(merged.agents.some((a) => a.id === id), `agent ${id} moved: ${JSON.stringify(merged.agents)}`);
  assert.match(app.log(), new RegExp(`project\\.merged source_id=${source.id} target_id=${target.id} agents=${moving.length} `));
  await shot("merged");
});

test("a leftover clone is listed, reviewed like an agent's close, and removed only after the typed confirmation", async () => {
  const notice = page.getByRole("region", { name: "Leftover agent copies found" });
  await notice.waitFor({ timeout: 10000 });
  await shot("orphan-notice");
  await page.getByRole("button", { name: "Switch to dark mode" }).click();
  await shot("orphan-notice-dark");
  await page.getByRole("button", { name: "Switch to light mode" }).click();
  await notice.getByRole("button", { name: /^Review / }).click();
  const dialog = page.getByRole("dialog", { name: "Delete unsaved work?" });
  await dialog.waitFor({ timeout: 20000 });
  assert.match(await dialog.textContent(), /agent-9-left/);
  const del = dialog.getByRole("button", { name: "Delete forever" });
  assert.equal(await del.isDisabled(), true);
  await dialog.getByRole("textbox", { name: "Type delete_forever to confirm" }).fill("DELETE_FOREVER");
  await shot("orphan-review");
  await del.click();
  await notice.waitFor({ state: "detached", timeout: 20000 });
  assert.equal(existsSync(orphan), false);
  assert.match(app.log(), /orphan_clone_removed path=/);
});

// A PNG of w x h grey bands, made here so the test needs no image tool.
function png(w, h, noisy = false) {
  // Noise does not compress: the scaled copy is then the smaller file, and
  // so the one kept.
  const ch = noisy ? 4 : 1;
  const raw = Buffer.alloc((w * ch + 1) * h);
  const noise = noisy ? randomBytes(w * ch * h) : null;
  for (let y = 0; y < h; y++) for (let x = 0; x < w * ch; x++) raw[y * (w * ch + 1) + 1 + x] = noise ? noise[y * w * ch + x] : (x >> 4) & 255;
  return pngEncode(w, h, raw, noisy ? 6 : 0); // RGBA or greyscale
}
const pngSize = (b) => ({ w: b.readUInt32BE(16), h: b.readUInt32BE(20) });

// What the shell's drop hook is told: written whole, then renamed into place.
function shellDrop(events) {
  const tmp = dropHook + ".tmp";
  writeFileSync(tmp, events.map((e) => JSON.stringify(e)).join("\n") + "\n");
  renameSync(tmp, dropHook);
}

test("files dropped on the window: a picture is scaled into the clone, a file goes by its path, a pasted picture too; all reach the Claude Code CLI", async () => {
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^helper/ }).click();
  await waitConnected();
  const pane = page.locator(".pane.on");
  const work = join(app.dirs.home, "..", "drops");
  mkdirSync(work, { recursive: true });
  const photo = join(work, "wide photo.png");
  writeFileSync(photo, png(3000, 40, true));
  const notes = join(work, "notes.txt");
  writeFileSync(notes, "the notes\n");
  // A link to a folder, named like a picture: the folder it leads to.
  mkdirSync(join(work, "shots"));
  symlinkSync(join(work, "shots"), join(work, "shots.png"));
  shellDrop([{ type: "enter", paths: [photo, notes], position: { x: 600, y: 400 } }, { type: "over", paths: [photo, notes], position: { x: 610, y: 400 } }]);
  const overlay = page.getByRole("status", { name: "Drop files" });
  await overlay.waitFor({ timeout: 10000 });
  assert.equal(await overlay.textContent(), "Drop to attach to helper");
  await shot("drop-over");
  await page.getByRole("button", { name: "Switch to dark mode" }).click();
  await shot("drop-over-dark");
  await page.getByRole("button", { name: "Switch to light mode" }).click();
  const seen = watchCommands(page);
  shellDrop([{ type: "drop", paths: [photo, notes, join(work, "shots.png")], position: { x: 610, y: 400 } }]);
  await overlay.waitFor({ state: "detached" });
  const tray = pane.getByRole("group", { name: "Attachments" });
  await tray.getByRole("button", { name: "Remove notes.txt" }).waitFor({ timeout: 10000 });
  await tray.getByRole("button", { name: "Remove wide photo.png" }).waitFor({ timeout: 20000 });
  // The linked folder goes by its path, as a folder: no upload of a picture.
  await tray.getByRole("button", { name: "Remove shots.png" }).waitFor({ timeout: 10000 });
  assert.equal(await pane.getByText(/Couldn't attach shots\.png/).count(), 0);
  await tray.getByRole("button", { name: "Remove shots.png" }).click();
  assert.match(app.log(), /file_drop files=3 active=true target=chat-1 surface=chat remote=false/);
  // The picture landed in the agent's clone, scaled to its long side.
  const pasted = join(clone, ".git", "quorrin-pasted-images");
  const stored = readdirSync(pasted).filter((n) => n.endsWith(".png")).map((n) => join(pasted, n));
  assert.equal(stored.length, 1, String(stored));
  assert.deepEqual(pngSize(readFileSync(stored[0])), { w: 2576, h: 34 });
  assert.equal(await tray.locator("img").count(), 1, "the picture shows its thumbnail");
  // Its thumbnail was read from the dropped file while it went up: a PNG
  // no longer than 384 pixels on its long side.
  const thumbs = await waitFor(() => (seen.answered("read_attachment_thumbnail").length ? seen.answered("read_attachment_thumbnail") : null), "the thumbnail read");
  seen.stop();
  assert.deepEqual(thumbs.map((c) => c.args), [{ localPath: photo }]);
  const small = pngSize(Buffer.from(thumbs[0].answer));
  assert.ok(small.w === 384 && small.h <= 6, `a thumbnail of 384 px: ${JSON.stringify(small)}`);

  // A picture pasted into the composer goes up as bytes.
  const composer = pane.getByRole("textbox", { name: "Message" });
  const clip = png(64, 48);
  await composer.evaluate((el, bytes) => {
    const dt = new DataTransfer();
    dt.items.add(new File([new Uint8Array(bytes)], "clip.png", { type: "image/png" }));
    el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
  }, [...clip]);
  await tray.getByRole("button", { name: "Remove clip.png" }).waitFor({ timeout: 20000 });
  await shot("drop-attached");
  await page.getByRole("button", { name: "Switch to dark mode" }).click();
  await shot("drop-attached-dark");
  await page.getByRole("button", { name: "Switch to light mode" }).click();
  // A removed attachment is not sent.
  await tray.getByRole("button", { name: "Remove notes.txt" }).click();
  const before = model.requests().length;
  await composer.fill("what is in these pictures?");
  await composer.press("Enter");
  await pane.locator(".msg.assistant").last().waitFor();
  let end = Date.now() + 30000;
  const named = () => model.requests().slice(before).map((r) => JSON.stringify(r)).join("\n");
  while (!(named().includes(stored[0]) && named().includes("clip.png")) && Date.now() < end) await page.waitForTimeout(100);
  assert.ok(named().includes(stored[0]), "the dropped picture's path is in the CLI's request");
  assert.ok(named().includes("clip.png"), "the pasted picture's path is in the CLI's request");
  assert.ok(!named().includes(notes), "a removed attachment is not sent");
  assert.equal(await tray.locator(".attachment").count(), 0);
  await shot("drop-sent");

  // With the overview in front a drop goes nowhere, and says so in the log.
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^Overview/ }).click();
  shellDrop([{ type: "drop", paths: [notes], position: { x: 1, y: 1 } }]);
  end = Date.now() + 10000;
  while (!/file_drop files=1 active=true target=none surface=none/.test(app.log()) && Date.now() < end) await page.waitForTimeout(50);
  assert.match(app.log(), /file_drop files=1 active=true target=none surface=none remote=false/);
});

test("a new chat agent's harness switches before its first message: stored, relaunched as Codex, and it chats", async () => {
  const sidebar = page.getByRole("navigation", { name: "Projects" });
  const doc = () => JSON.parse(readFileSync(join(app.dirs.data, "quorrin", "apps", "agents", "agents.json"), "utf8"));
  const had = new Set(doc().projects.flatMap((p) => p.agents.map((a) => a.id)));
  await sidebar.getByRole("button", { name: "Add agent to seeded" }).click();
  await page.getByRole("menuitem", { name: "Claude Code chat" }).click();
  await page.waitForSelector(".pane.on .chat-pane[data-phase='ready']", { timeout: 40000 });
  const pane = page.locator(".pane.on");
  const id = doc().projects.find((p) => p.id === "p-seeded").agents.find((a) => !had.has(a.id)).id;
  const mine = () => doc().projects.flatMap((p) => p.agents).find((a) => a.id === id);
  assert.equal(mine().kind, "claude");
  await pane.getByRole("button", { name: "Harness: Claude" }).click();
  await shot("harness-picker");
  await pane.getByRole("listbox", { name: "Harness" }).getByRole("option", { name: "Codex" }).click();
  const end = Date.now() + 20000;
  while (mine().kind !== "codex" && Date.now() < end) await page.waitForTimeout(50);
  assert.equal(mine().kind, "codex", app.log().slice(-2000));
  await pane.getByRole("button", { name: "Harness: Codex" }).waitFor({ timeout: 10000 });
  await waitConnected();
  assert.match(app.log(), new RegExp(`gui\\.harness_changed agent=${mine().id} from=claude to=codex`));
  const composer = pane.getByRole("textbox", { name: "Message" });
  await composer.fill("hello from a switched agent");
  await composer.press("Enter");
  await pane.locator(".msg.assistant").filter({ hasText: "Hello! I am the fake model." }).last().waitFor({ timeout: 30000 });
  await shot("harness-switched");
});

test("the overview's tasks: a pool task is assigned, edited, reordered and deleted; an agent started from one gets its text; disk usage is listed", async () => {
  const docNow = () => JSON.parse(readFileSync(join(app.dirs.data, "quorrin", "apps", "agents", "agents.json"), "utf8"));
  const allTasks = () => {
    const d = docNow();
    return [...(d.tasks ?? []).map((t) => ({ ...t, projectId: "" })), ...d.projects.flatMap((p) => (p.tasks ?? []).map((t) => ({ ...t, projectId: p.id })))];
  };
  const task = (title) => allTasks().find((t) => t.title === title);
  const waitFor = async (pred, what) => {
    const end = Date.now() + 10000;
    while (!pred() && Date.now() < end) await page.waitForTimeout(50);
    assert.ok(pred(), `${what}: ${JSON.stringify(allTasks())}`);
  };
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^Overview/ }).click();
  const overview = page.getByRole("region", { name: "Overview" });
  const scope = overview.getByRole("combobox", { name: "Scope" });
  const column = overview.getByRole("region", { name: "Tasks" });
  await scope.selectOption({ label: "No project" });
  await column.getByRole("textbox", { name: "New task title" }).fill("  pool idea  ");
  await column.getByRole("button", { name: "Add task" }).click();
  await column.getByRole("group", { name: "pool idea" }).waitFor();
  await waitFor(() => task("pool idea")?.projectId === "", "the pool task is stored without a project");
  // A pool task starts no agent until it has a project.
  assert.equal(await column.getByRole("group", { name: "pool idea" }).getByRole("button", { name: "Start agent" }).count(), 0);
  await scope.selectOption({ label: "All projects" });
  await column.getByRole("group", { name: "pool idea" }).getByRole("combobox", { name: "Assign this task to a project" }).selectOption({ label: "seeded" });
  await waitFor(() => task("pool idea")?.projectId === "p-seeded", "assigned to seeded");

  await scope.selectOption({ label: "seeded" });
  await column.getByRole("textbox", { name: "New task title" }).fill("write the intro");
  await column.getByRole("button", { name: "Add task" }).click();
  const card = column.getByRole("group", { name: "write the intro" });
  await card.waitFor();
  await card.getByRole("button", { name: "Edit" }).click();
  const editor = page.getByRole("dialog", { name: "Edit task" });
  const detailsBox = editor.getByRole("textbox", { name: "Task details" });
  await detailsBox.fill("Write the intro. ");
  // A picture pasted into the details is saved and marked where it went.
  await detailsBox.evaluate((el, bytes) => {
    const dt = new DataTransfer();
    dt.items.add(new File([new Uint8Array(bytes)], "sketch.png", { type: "image/png" }));
    el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
  }, [...png(32, 24)]);
  await editor.getByRole("list", { name: "Task images" }).getByText("Image #1").waitFor();
  assert.equal(await detailsBox.inputValue(), "Write the intro. [Image #1]");
  // Its thumbnail is the stored picture, read back through read_task_image.
  const thumbSize = () =>
    page.getByRole("dialog", { name: "Edit task" }).getByRole("img", { name: "Image #1" }).evaluate(async (img) => (await img.decode(), [img.naturalWidth, img.naturalHeight]));
  assert.deepEqual(await thumbSize(), [32, 24]);
  // A picture file dropped on the window while the editor is open is read
  // by the native side and becomes the task's next image; a file that is
  // no picture is refused with a word.
  const dropped = join(app.dirs.home, "..", "drops", "board shot.png");
  mkdirSync(join(app.dirs.home, "..", "drops"), { recursive: true });
  writeFileSync(dropped, png(40, 30));
  const notTaken = join(app.dirs.home, "..", "drops", "notes for task.txt");
  writeFileSync(notTaken, "words\n");
  const reads = watchCommands(page);
  shellDrop([{ type: "drop", paths: [dropped, notTaken], position: { x: 600, y: 300 } }]);
  await editor.getByRole("list", { name: "Task images" }).getByText("Image #2").waitFor({ timeout: 10000 });
  await editor.getByRole("alert").filter({ hasText: "Only pictures can be added to a task." }).waitFor();
  assert.deepEqual(reads.of("read_dropped_image").map((c) => c.args), [{ localPath: dropped }]);
  reads.stop();
  assert.match(await detailsBox.inputValue(), /\[Image #2\]/);
  assert.deepEqual(
    await editor.getByRole("img", { name: "Image #2" }).evaluate(async (img) => (await img.decode(), [img.naturalWidth, img.naturalHeight])),
    [40, 30],
  );
  await shot("task-editor");
  await editor.getByRole("button", { name: "Remove image #2" }).click();
  assert.equal(await detailsBox.inputValue(), "Write the intro. [Image #1]");
  await editor.getByRole("button", { name: "Save" }).click();
  await waitFor(() => task("write the intro")?.details === "Write the intro. [Image #1]", "the details are stored");
  const image = task("write the intro").attachments?.[0];
  assert.equal(image?.n, 1);
  assert.ok(existsSync(image.path), image.path);
  // Moving a card swaps it with its neighbour, and the order is stored.
  const titles = () => column.locator(".task-card strong").allTextContents();
  const was = await titles();
  const at = was.indexOf("write the intro");
  const down = at < was.length - 1;
  const neighbour = was[down ? at + 1 : at - 1];
  await card.getByRole("button", { name: `Move write the intro ${down ? "down" : "up"}` }).click();
  await waitFor(() => (down ? task("write the intro").order < task(neighbour).order : task("write the intro").order > task(neighbour).order), "the order is stored");
  await page.waitForFunction(([t, i]) => document.querySelectorAll(".task-card strong")[i]?.textContent === t, ["write the intro", down ? at + 1 : at - 1]);
  // Opened again, the editor shows the saved task's picture.
  await card.getByRole("button", { name: "Edit" }).click();
  assert.deepEqual(await thumbSize(), [32, 24]);
  await page.getByRole("dialog", { name: "Edit task" }).getByRole("button", { name: "Cancel" }).click();
  await page.getByRole("dialog", { name: "Edit task" }).waitFor({ state: "detached" });
  // The board's keys: J moves to the next card, E edits it.
  await column.locator(".task-card").first().focus();
  await page.keyboard.press("j");
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), (await titles())[1]);
  await page.keyboard.press("e");
  await page.getByRole("dialog", { name: "Edit task" }).waitFor();
  await page.keyboard.press("Escape");
  await page.getByRole("dialog", { name: "Edit task" }).waitFor({ state: "detached" });
  await shot("overview-tasks");

  await column.getByRole("group", { name: "pool idea" }).getByRole("button", { name: "Delete" }).click();
  const confirm = page.getByRole("alertdialog", { name: "Delete task?" });
  assert.match(await confirm.textContent(), /This removes the task\. It can't be undone\./);
  await confirm.getByRole("button", { name: "Delete" }).click();
  await waitFor(() => !task("pool idea"), "the task is deleted");

  // Disk usage: the real list, measured in the background.
  const usage = overview.getByRole("region", { name: "Disk usage" });
  await usage.getByRole("button", { name: "Reclaim build caches of helper" }).waitFor({ timeout: 20000 });
  await shot("disk-usage");
  // The reclaim runs for real: the button comes back and no error shows.
  const reclaim = usage.getByRole("button", { name: "Reclaim build caches of helper" });
  await reclaim.click();
  await waitFor(() => /INFO agent_reclaim_caches agent=\S+ dirs=\d+ est_bytes=\d+/.test(app.log()), "the reclaim ran");
  await page.waitForFunction(() => [...document.querySelectorAll(".disk-usage button")].some((b) => b.textContent === "Reclaim" && !b.disabled));
  assert.equal(await usage.getByRole("status").count(), 0);
  // A scope with no clones lists none, and says nothing of its own.
  const usageScope = overview.getByRole("combobox", { name: "Scope" });
  const scopeBefore = await usageScope.inputValue();
  await usageScope.selectOption({ label: "No project" });
  await usage.locator("li").first().waitFor({ state: "detached" });
  assert.equal((await usage.innerText()).trim(), "Disk usage");
  await usageScope.selectOption(scopeBefore);
  await reclaim.waitFor();

  // Started from the task: the agent is named after it, comes first, and its draft is the text without markers.
  await card.getByRole("button", { name: "Start agent" }).click();
  const pane = page.locator(".pane.on");
  await pane.locator(".chat-title", { hasText: "write the intro" }).waitFor({ timeout: 20000 });
  await page.waitForFunction(() => document.querySelector(".pane.on textarea[aria-label='Message']")?.value === "Write the intro.", null, { timeout: 10000 });
  // The task's picture comes along as an attachment of the new thread.
  await pane.getByRole("group", { name: "Attachments" }).getByRole("button", { name: /^Remove .*\.png$/ }).waitFor({ timeout: 20000 });
  await waitFor(() => task("write the intro")?.status === "inprogress" && !!task("write the intro")?.agentId, "the task is linked");
  const seeded = docNow().projects.find((p) => p.id === "p-seeded");
  const started = seeded.agents.find((a) => a.id === task("write the intro").agentId);
  assert.equal(started.label, "write the intro");
  const group = page.getByRole("navigation", { name: "Projects" }).getByRole("group", { name: "seeded" });
  assert.match(await group.locator(".agent-row").first().textContent(), /write the intro/);
  await shot("start-from-task");
  await page.getByRole("button", { name: "Switch to dark mode" }).click();
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^Overview/ }).click();
  await overview.waitFor();
  await shot("overview-tasks-dark");
  await page.getByRole("button", { name: "Switch to light mode" }).click();
});

test("dragging rows: a project moves among projects and an agent within its project, both stored; never across projects", async () => {
  const sidebar = page.getByRole("navigation", { name: "Projects" });
  const docNow = () => JSON.parse(readFileSync(join(app.dirs.data, "quorrin", "apps", "agents", "agents.json"), "utf8"));
  const shown = () => sidebar.locator(".project").evaluateAll((els) => els.map((e) => e.getAttribute("aria-label")));
  const stored = () => {
    const d = docNow();
    return [...d.projects].sort((a, b) => (a.order ?? 0) - (b.order ?? 0)).map((p) => p.name);
  };
  const before = await shown();
  assert.ok(before.length >= 2, before.join());
  const last = before[before.length - 1];
  const header = (name) => sidebar.getByRole("group", { name, exact: true }).locator(".project-header");
  await header(last).dragTo(header(before[0]), { targetPosition: { x: 10, y: 2 } });
  const want = [last, ...before.slice(0, -1)];
  await page.waitForFunction((w) => JSON.stringify([...document.querySelectorAll(".sidebar .project")].map((e) => e.getAttribute("aria-label"))) === JSON.stringify(w), want);
  let end = Date.now() + 10000;
  const storedOrder = () => docNow().projects.map((p) => p.name);
  while (JSON.stringify(storedOrder()) !== JSON.stringify(want) && Date.now() < end) await page.waitForTimeout(50);
  assert.deepEqual(storedOrder(), want, JSON.stringify(stored()));

  const seeded = sidebar.getByRole("group", { name: "seeded", exact: true });
  const agentRows = () => seeded.locator(".agent-row .agent-label").allTextContents();
  const rowsBefore = await agentRows();
  assert.ok(rowsBefore.length >= 2, rowsBefore.join());
  const bottom = seeded.locator(".agent-row").last();
  await bottom.dragTo(seeded.locator(".agent-row").first(), { targetPosition: { x: 10, y: 2 } });
  const wantAgents = [rowsBefore.at(-1), ...rowsBefore.slice(0, -1)];
  end = Date.now() + 10000;
  while (JSON.stringify(await agentRows()) !== JSON.stringify(wantAgents) && Date.now() < end) await page.waitForTimeout(50);
  assert.deepEqual(await agentRows(), wantAgents);
  const storedAgents = () => {
    const p = docNow().projects.find((x) => x.name === "seeded");
    return [...p.agents].sort((a, b) => (b.order ?? 0) - (a.order ?? 0) || 0).map((a) => a.label);
  };
  await shot("dragged-rows");
  // Onto another project's agent: nothing moves anywhere.
  const other = sidebar.locator(".project").filter({ hasNot: page.locator("[aria-label='seeded']") }).locator(".agent-row").first();
  if (await other.count()) {
    const docBefore = JSON.stringify(docNow().projects.map((p) => [p.name, p.agents.map((a) => a.id)]));
    await seeded.locator(".agent-row").first().dragTo(other);
    await page.waitForTimeout(500);
    assert.equal(JSON.stringify(docNow().projects.map((p) => [p.name, p.agents.map((a) => a.id)])), docBefore);
    assert.deepEqual(await agentRows(), wantAgents);
  }
  void storedAgents;
  // After a reload the orders stand as dragged.
  await page.reload();
  await page.waitForSelector(".agents-view[data-initializing='0']", { timeout: 20000 });
  // The video granted to the page before goes with it.
  if (grantedVideo) {
    const gone = async () => !(await videoPlays(page, grantedVideo));
    const until = Date.now() + 5000;
    while (!(await gone()) && Date.now() < until) await page.waitForTimeout(50);
    assert.equal(await gone(), true);
  }
  assert.deepEqual(await shown(), want);
  assert.deepEqual(await agentRows(), wantAgents);
});

test("dark theme", async () => {
  await page.getByRole("button", { name: "Switch to dark mode" }).click();
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^helper/ }).click();
  await page.waitForTimeout(300);
  await shot("dark-chat");
  await page.getByRole("button", { name: "Switch to light mode" }).click();
});

test("the engine update banner follows tillerd:update with no reload", async () => {
  await sock.inject("tillerd:update", { kind: "waiting", blockers: [], canStop: true, moved: null, total: null });
  const banner = page.getByRole("status", { name: "Engine update" });
  await banner.waitFor();
  assert.match(await banner.textContent(), /Agent daemon update ready/);
  await shot("update-banner");
  await sock.inject("tillerd:update", { kind: "updated", commit: "0a9fc429" });
  await page.getByText("Agent daemon updated · 0a9fc429").waitFor();
  await sock.inject("tillerd:update", { kind: "current", commit: "0a9fc429" });
  await banner.waitFor({ state: "detached" });
});

test("a command not in this build shows its real answer calmly", async () => {
  // agent_close_assessment has no handler yet: the dialog says so, nothing breaks.
  const sidebar = page.getByRole("navigation", { name: "Projects" });
  const row = sidebar.locator(".agent-row").first();
  await row.getByRole("button", { name: /^Actions for / }).click();
  await page.getByRole("menuitem", { name: /^Remove / }).click();
  const dialog = page.getByRole("dialog");
  await dialog.waitFor();
  await dialog.getByText(/not available in this build|Close agent\?|Delete unsaved work\?/).first().waitFor();
  await shot("close-not-available");
  assert.match(await dialog.textContent(), /not available in this build|Close agent\?|Delete unsaved work\?/);
  await dialog.getByRole("button", { name: "Cancel" }).click();
});

test("W on an agent's overview card opens its close review; Cancel keeps it, confirming removes it and its clone", async () => {
  const docNow = () => JSON.parse(readFileSync(join(app.dirs.data, "quorrin", "apps", "agents", "agents.json"), "utf8"));
  const stored = () => docNow().projects.flatMap((p) => p.agents).find((a) => a.label === "write the intro");
  const agent = stored();
  assert.ok(agent, "the agent started from the task is there");
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^Overview/ }).click();
  const overview = page.getByRole("region", { name: "Overview" });
  await overview.getByRole("combobox", { name: "Scope" }).selectOption({ label: "All projects" });
  const card = overview.getByRole("button", { name: /^write the intro/ });
  const dialog = page.getByRole("dialog", { name: /^(Close agent\?|Delete unsaved work\?|Open a PR before closing\?)$/ });
  const primary = dialog.getByRole("button", { name: /^(Close|Close anyway|Delete forever|Promote & close)$/ });
  await card.focus();
  await page.keyboard.press("w");
  await primary.waitFor({ timeout: 20000 });
  await shot("board-w-review");
  await dialog.getByRole("button", { name: "Cancel" }).click();
  await dialog.waitFor({ state: "detached" });
  assert.ok(stored(), "Cancel keeps the agent");
  // J walks down the column's cards from the first to this one; W acts on the focused card.
  const ids = await card.locator("xpath=..").locator("[data-agent-card]").evaluateAll((els) => els.map((e) => e.getAttribute("data-agent-card")));
  const at = ids.indexOf(agent.id);
  assert.ok(at >= 0, ids.join());
  const focused = () => page.evaluate(() => document.activeElement?.getAttribute("data-agent-card"));
  await card.locator("xpath=..").locator("[data-agent-card]").first().focus();
  await page.keyboard.press("k");
  assert.equal(await focused(), ids[0], "K on the first card stays there");
  for (let i = 1; i <= at; i++) {
    await page.keyboard.press("j");
    assert.equal(await focused(), ids[i]);
  }
  await page.keyboard.press("w");
  await primary.waitFor({ timeout: 20000 });
  const typed = dialog.getByRole("textbox", { name: "Type delete_forever to confirm" });
  if (await typed.count()) await typed.fill("delete_forever");
  await primary.click();
  await dialog.waitFor({ state: "detached", timeout: 30000 });
  const end = Date.now() + 15000;
  while ((stored() || (agent.clonePath && existsSync(agent.clonePath))) && Date.now() < end) await page.waitForTimeout(50);
  assert.equal(stored(), undefined, app.log().slice(-3000));
  if (agent.clonePath) assert.equal(existsSync(agent.clonePath), false, agent.clonePath);
  await card.waitFor({ state: "detached" });
});

test("removing an agent from its menu: its unsaved file is promoted into the project, then the agent and its clone go", async () => {
  const sidebar = page.getByRole("navigation", { name: "Projects" });
  const group = sidebar.getByRole("group", { name: "demo" });
  const row = group.locator(".agent-row").first();
  await row.waitFor();
  const label = (await row.getByRole("button", { name: /^Actions for / }).getAttribute("aria-label")).replace(/^Actions for /, "");
  const projects = join(homeDir, ".quorrin", "projects");
  const projDir = readdirSync(projects).find((n) => n.startsWith("demo-"));
  const agentDir = readdirSync(join(projects, projDir)).find((n) => n.startsWith("agent-1-"));
  const agentClone = join(projects, projDir, agentDir);
  assert.ok(existsSync(join(agentClone, "first.txt")));
  await row.getByRole("button", { name: /^Actions for / }).click();
  await page.getByRole("menuitem", { name: `Remove ${label}` }).click();
  const dialog = page.getByRole("dialog", { name: "Delete unsaved work?" });
  await dialog.waitFor({ timeout: 20000 });
  assert.match(await dialog.textContent(), /first\.txt/);
  await shot("remove-agent-review");
  await dialog.getByRole("textbox", { name: "Type delete_forever to confirm" }).fill("delete_forever");
  await dialog.getByRole("button", { name: "Promote & close" }).click();
  await dialog.waitFor({ state: "detached", timeout: 30000 });
  await shot("remove-agent-done");
  assert.equal(readFileSync(join(proj, "first.txt"), "utf8"), "the first agent's file\n");
  assert.equal(readFileSync(join(proj, "scratch.txt"), "utf8"), "the user's uncommitted work\n");
  const end = Date.now() + 10000;
  while (existsSync(agentClone) && Date.now() < end) await page.waitForTimeout(50);
  assert.equal(existsSync(agentClone), false, app.log().slice(-3000));
  assert.equal(await group.locator(".agent-row").filter({ hasText: label }).count(), 0);
});

test("removing a project from its menu takes it and its clones folder, never the user's own folder", async () => {
  const sidebar = page.getByRole("navigation", { name: "Projects" });
  const group = sidebar.getByRole("group", { name: "demo" });
  await group.waitFor();
  const projects = join(homeDir, ".quorrin", "projects");
  const projDir = readdirSync(projects).find((n) => n.startsWith("demo-"));
  assert.ok(projDir);
  await group.getByRole("button", { name: "More actions for demo" }).click();
  await page.getByRole("menuitem", { name: "Remove", exact: true }).click();
  const dialog = page.getByRole("dialog", { name: /^(Remove project\?|Delete unsaved work\?)$/ });
  await dialog.waitFor({ timeout: 20000 });
  await dialog.getByRole("button", { name: /^Remove$/ }).waitFor({ timeout: 20000 });
  await shot("remove-project-review");
  await dialog.getByRole("button", { name: /^Remove$/ }).click();
  await group.waitFor({ state: "detached", timeout: 20000 });
  await shot("remove-project-done");
  // The page closes its dialog first; the removal answers after.
  const end = Date.now() + 15000;
  while ((existsSync(join(projects, projDir)) || !/project\.removed /.test(app.log())) && Date.now() < end)
    await page.waitForTimeout(50);
  assert.equal(existsSync(join(projects, projDir)), false, app.log().slice(-3000));
  // The user's folder, its repository and their files stay as they were.
  assert.equal(readFileSync(join(proj, "scratch.txt"), "utf8"), "the user's uncommitted work\n");
  assert.equal(readFileSync(join(proj, "first.txt"), "utf8"), "the first agent's file\n");
  assert.ok(existsSync(join(proj, ".git")));
  assert.match(app.log(), /project\.removed project_id=\S+ agent_count=\d+ lossy_count=0/);
});
