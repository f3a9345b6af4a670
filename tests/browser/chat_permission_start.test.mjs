// A permission mode picked while a new chat agent is still starting, in
// Chromium against the real quorrin, tillerd and Claude Code CLI offline
// against the fake model server: picked while the CLI is held at its start
// by a wrapper, and picked while the start waits for an engine that comes
// up only once the pick is stored. Either way the harness runs in the mode
// picked (its tool use asks first) and the picker shows it. A mode changed
// on an idle agent leaves it idle.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { STANDINS, eventSocket, freePort, git, gitRepo, openBrowser, startEngine, startModel, startQuorrin, waitFor, writeDocument, writeScript, openChat } from "./quorrin.mjs";

const REAL_CLAUDE = new URL("../harness/node_modules/.bin/claude", import.meta.url).pathname;
const SCENARIO = {
  rules: [
    { when: { lastUserText: "write the notes", tools: true }, times: 1, reply: { toolUse: { name: "Bash", input: { command: "echo noted > notes.txt", description: "Write the notes" } } } },
    { when: { lastUserText: "after the refusal" }, reply: { text: "Still here, in the earlier mode." } },
  ],
  default: { reply: { text: "ok" } },
};
let model, engine, app, browser, page, root, sock;

// The project and its agent in Auto, with its clone.
function agentPlace(dirs, root) {
  const proj = join(root, "work", "perm");
  gitRepo(proj, "perm\n");
  const clone = join(root, "clones", "perm-1");
  git(["clone", "-q", proj, clone], root);
  writeDocument(dirs, {
    schemaVersion: 1,
    projects: [
      {
        id: "p1",
        name: "perm",
        path: proj,
        createdAt: 1718000000,
        agents: [{ id: "perm-1", kind: "claude", label: "picker", createdAt: 1718000000, model: "opus", effort: "default", uiMode: "gui", bare: false, permissionMode: "auto", clonePath: clone }],
      },
    ],
  });
  return clone;
}

before(async () => {
  app = await startQuorrin(async (dirs) => {
    root = join(dirs.home, "..");
    model = await startModel(SCENARIO, root);
    // The engine's claude: it says its arguments and waits for the test's
    // word before the real CLI starts.
    mkdirSync(join(root, "bin"), { recursive: true });
    writeScript(
      join(root, "bin", "claude"),
      // The app's own version reading goes straight through.
      `#!/bin/sh\n[ "$1" = --version ] && exec '${REAL_CLAUDE}' "$@"\nprintf '%s\\n' "$*" > '${join(root, "claude-argv")}'\nwhile [ ! -e '${join(root, "claude-go")}' ]; do sleep 0.05; done\nexec '${REAL_CLAUDE}' "$@"\n`,
    );
    engine = await startEngine(dirs, model);
    agentPlace(dirs, root);
    return { ...engine.appEnv, QUORRIN_TEST_GUI_ENGINE_READY_MS: "5000" };
  });
  browser = await openBrowser();
  page = await browser.newPage({ viewport: { width: 1100, height: 760 } });
  page.on("pageerror", (e) => console.error("pageerror:", e.message));
  sock = await eventSocket(page);
  await page.goto(app.url);
  await page.waitForSelector(".agents-view[data-initializing='0']", { timeout: 30000 });
});

after(async () => {
  await browser?.close();
  await engine?.stop();
  model?.stop();
  await app?.stop();
});

const lines = (text, re) => text.split("\n").filter((l) => re.test(l)).join("\n");

test("Manual picked while the CLI starts is the mode the harness runs in, and the picker shows it", async () => {
  await openChat(page, "picker", { ready: false });
  // The CLI was launched in its standard mode and is held at its start.
  await waitFor(() => existsSync(join(root, "claude-argv")), "the CLI's launch", 30000);
  assert.match(readFileSync(join(root, "claude-argv"), "utf8"), /--permission-mode auto/);
  const pane = page.locator(".pane.on");
  const picker = pane.getByRole("combobox", { name: "Permission mode" });
  await picker.selectOption("default");
  await waitFor(() => /gui\.permission_mode agent=perm-1 mode=default/.test(app.log()), "the mode stored", 30000, { detail: () => app.log() });
  mkdirSync(join(root, "claude-go"));
  await page.waitForSelector(".pane.on .chat-pane[data-phase='ready']", { timeout: 60000 });

  await askedFirst(page, app, engine, join(root, "clones", "perm-1"));
});

// The CLI's status record after a live change names the new mode and
// opens no turn: the pane stays idle (no "Working…", no busy composer).
test("a mode changed on an idle agent leaves no Working… behind", async () => {
  const pane = page.locator(".pane.on");
  // The first test's prompt answered, its turn ends.
  await pane.getByRole("button", { name: "Allow once" }).click();
  await waitFor(async () => !(await pane.getByText("Working…").isVisible()), "the turn's end", 60000);
  const composer = pane.getByRole("textbox", { name: "Message" });
  assert.notEqual(await composer.getAttribute("placeholder"), "Claude is working — send anyway");
  const statusRecords = () =>
    sock.of("gui:event:perm-1").filter((m) => m?.type === "event" && m.payload?.type === "system" && m.payload?.subtype === "status" && m.payload?.permissionMode === "acceptEdits");
  await pane.getByRole("combobox", { name: "Permission mode" }).selectOption("acceptEdits");
  await waitFor(() => /gui\.permission_mode agent=perm-1 mode=acceptEdits live=true relaunch=false/.test(app.log()), "the live change", 30000, { detail: () => app.log() });
  // The CLI's own word of the change reached the page: what follows is drawn after it.
  await waitFor(() => statusRecords().length > 0, "the CLI's status record", 30000, { detail: () => JSON.stringify(sock.of("gui:event:perm-1").slice(-5)) });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(await pane.getByText("Working…").count(), 0);
  assert.equal(await pane.getByRole("button", { name: "Stop the current turn (Esc)" }).count(), 0);
  assert.notEqual(await composer.getAttribute("placeholder"), "Claude is working — send anyway");
});

// This suite's engine runs as this machine's root (CI runs as root), where
// Claude Code refuses bypass at its start: the pane says so in the app's
// words, not as a crash, and the picker and the record show the mode the
// thread is back in, which the next turn runs in.
test("Bypass refused by a CLI running as root reads in the app's words, and the picker shows the mode the thread is in", async (t) => {
  if (process.getuid?.() !== 0) return t.skip("Claude Code refuses bypass only to root");
  const pane = page.locator(".pane.on");
  const picker = pane.getByRole("combobox", { name: "Permission mode" });
  const was = await picker.inputValue();
  assert.notEqual(was, "bypassPermissions");
  await picker.selectOption("bypassPermissions");
  await page.getByRole("dialog", { name: "Turn off all permission prompts?" }).getByRole("button", { name: "Turn off prompts" }).click();
  const words = "Couldn't switch Claude to Bypass permissions: Claude Code refuses it when it runs as root. This thread is back in its previous mode.";
  await pane.getByText(words).waitFor({ timeout: 60000 }).catch((e) => assert.fail(`${e.message}\n${lines(app.log(), /permission|spawn|stderr/)}`));
  await waitFor(async () => (await picker.inputValue()) === was, `the picker back in ${was}`, 15000, { detail: async () => `the picker reads ${await picker.inputValue()}` });
  const stored = () => JSON.parse(readFileSync(join(root, "data", "quorrin", "apps", "agents", "agents.json"), "utf8")).projects[0].agents[0].permissionMode;
  await waitFor(() => stored() === was, "the record back in the thread's mode", 15000, { detail: () => stored() });
  assert.equal(await pane.getByText(/cannot be used with root\/sudo privileges/).count(), 0);
  assert.equal(await pane.getByText("Claude exited mid-turn.").count(), 0);

  const composer = pane.getByRole("textbox", { name: "Message" });
  await composer.fill("after the refusal");
  await composer.press("Enter");
  await pane.getByText("Still here, in the earlier mode.").waitFor({ timeout: 60000 });
  assert.equal(await picker.inputValue(), was);
});

// The tool use of the next turn asks first, and the picker says Manual.
async function askedFirst(page, app, engine, clone) {
  const pane = page.locator(".pane.on");
  const composer = pane.getByRole("textbox", { name: "Message" });
  await composer.fill("write the notes");
  await composer.press("Enter");
  // In Manual the CLI asks before it runs the command; in Auto it runs it.
  const asked = pane.getByText("Allow Bash?");
  await waitFor(async () => (await asked.isVisible()) || existsSync(join(clone, "notes.txt")), "the CLI to ask or run the command", 60000, {
    detail: () => `${lines(app.log(), /permission|spawn/)}\n${lines(engine.log(), /permission|spawn/)}`,
  });
  assert.equal(await asked.isVisible(), true, "the command ran without asking");
  assert.equal(await pane.getByRole("combobox", { name: "Permission mode" }).inputValue(), "default");
}

// The start waits for This PC's engine (its distribution is there, the
// engine not yet): the pick is stored with no child to tell, and the
// launch that follows tells it.
test("Manual picked while the start waits for the engine is the mode the harness runs in", async () => {
  const savedPath = process.env.PATH;
  process.env.PATH = `${STANDINS}:${process.env.PATH}`;
  let m, e, a, b, root2, dirs2, tokenFile, port;
  try {
    a = await startQuorrin(async (d) => {
      dirs2 = d;
      root2 = join(d.home, "..");
      mkdirSync(join(d.data, "quorrin", "wsl-standin", "Quorrin", "home", "quorrin"), { recursive: true });
      m = await startModel(SCENARIO, root2);
      // The engine's token and port as startEngine uses them; the engine
      // itself starts below.
      const agentsDir = join(d.data, "quorrin", "apps", "agents");
      mkdirSync(agentsDir, { recursive: true });
      tokenFile = join(agentsDir, "tillerd-token");
      writeFileSync(tokenFile, randomBytes(24).toString("hex"), { mode: 0o600 });
      port = await freePort();
      agentPlace(d, root2);
      return {
        QUORRIN_TEST_ENGINE_ATTACH: String(port),
        QUORRIN_TEST_ENGINE_TOKEN_FILE: tokenFile,
        PATH: `${join(root2, "bin")}:${process.env.PATH}`,
        CODEX_HOME: join(d.home, ".codex"),
        QUORRIN_TEST_GUI_ENGINE_READY_MS: "60000",
      };
    });
    b = await openBrowser();
    const p = await b.newPage({ viewport: { width: 1100, height: 760 } });
    await p.goto(a.url);
    await p.waitForSelector(".agents-view[data-initializing='0']", { timeout: 30000 });
    await openChat(p, "picker", { ready: false });
    await p.locator(".pane.on").getByRole("combobox", { name: "Permission mode" }).selectOption("default");
    await waitFor(() => /gui\.permission_mode agent=perm-1 mode=default live=false/.test(a.log()), "the mode stored with no child", 30000, { detail: () => a.log() });
    // A named engine keeps the token file it finds.
    e = await startEngine(dirs2, m, port, { name: "late" });
    await p.waitForSelector(".pane.on .chat-pane[data-phase='ready']", { timeout: 60000 });
    await askedFirst(p, a, e, join(root2, "clones", "perm-1"));
  } finally {
    process.env.PATH = savedPath;
    await b?.close();
    await e?.stop();
    m?.stop();
    await a?.stop();
  }
});
