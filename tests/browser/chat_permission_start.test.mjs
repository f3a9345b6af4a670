// A permission mode picked while a new chat agent's Claude Code CLI is still
// starting, in Chromium against the real quorrin, tillerd and CLI offline
// against the fake model server: the CLI is held at its start by a wrapper
// until the pick is stored; then the harness runs in the mode picked (its
// tool use asks first) and the picker shows it.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { git, gitRepo, openBrowser, startEngine, startModel, startQuorrin, waitFor, writeDocument, writeScript } from "./quorrin.mjs";

const REAL_CLAUDE = new URL("../harness/node_modules/.bin/claude", import.meta.url).pathname;
let model, engine, app, browser, page, root;

before(async () => {
  app = await startQuorrin(async (dirs) => {
    root = join(dirs.home, "..");
    model = await startModel(
      {
        rules: [{ when: { lastUserText: "write the notes", tools: true }, times: 1, reply: { toolUse: { name: "Bash", input: { command: "echo noted > notes.txt", description: "Write the notes" } } } }],
        default: { reply: { text: "ok" } },
      },
      root,
    );
    // The engine's claude: it says its arguments and waits for the test's
    // word before the real CLI starts.
    mkdirSync(join(root, "bin"), { recursive: true });
    writeScript(
      join(root, "bin", "claude"),
      `#!/bin/sh\nprintf '%s\\n' "$*" > '${join(root, "claude-argv")}'\nwhile [ ! -e '${join(root, "claude-go")}' ]; do sleep 0.05; done\nexec '${REAL_CLAUDE}' "$@"\n`,
    );
    engine = await startEngine(dirs, model);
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
    return { ...engine.appEnv, QUORRIN_TEST_GUI_ENGINE_READY_MS: "5000" };
  });
  browser = await openBrowser();
  page = await browser.newPage({ viewport: { width: 1100, height: 760 } });
  page.on("pageerror", (e) => console.error("pageerror:", e.message));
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
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^picker/ }).click();
  // The CLI was launched in its standard mode and is held at its start.
  await waitFor(() => existsSync(join(root, "claude-argv")), "the CLI's launch", 30000);
  assert.match(readFileSync(join(root, "claude-argv"), "utf8"), /--permission-mode auto/);
  const pane = page.locator(".pane.on");
  const picker = pane.getByRole("combobox", { name: "Permission mode" });
  await picker.selectOption("default");
  await waitFor(() => /gui\.permission_mode agent=perm-1 mode=default/.test(app.log()), "the mode stored", 30000, { detail: () => app.log() });
  mkdirSync(join(root, "claude-go"));
  await page.waitForSelector(".pane.on .chat-pane[data-phase='ready']", { timeout: 60000 });

  const composer = pane.getByRole("textbox", { name: "Message" });
  await composer.fill("write the notes");
  await composer.press("Enter");
  // In Manual the CLI asks before it runs the command; in Auto the turn
  // ends without asking.
  const asked = pane.getByText("Allow Bash?");
  await waitFor(async () => (await asked.isVisible()) || existsSync(join(root, "clones", "perm-1", "notes.txt")), "the CLI to ask or run the command", 60000, {
    detail: () => `${lines(app.log(), /permission|spawn/)}\n${lines(engine.log(), /permission|spawn/)}`,
  });
  assert.equal(await asked.isVisible(), true, "the command ran without asking");
  assert.equal(await picker.inputValue(), "default");
});
