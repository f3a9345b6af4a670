// Terminal agents in the agents view of the real quorrin (tmux in this PC's
// distribution stand-in): files dropped on the window through the shell's
// hook are typed into the agent's terminal, quoted for a shell, as one
// bracketed paste; an agent started from a task gets the task's text pasted
// once its prompt shows. The harness shows every byte it reads.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { openBrowser, startQuorrin, OUT, STANDINS, standinTmux, useStandins, standinBin, writeDocument, writeScript, standinScript } from "./quorrin.mjs";


// Bracketed paste on, a prompt, then every byte read shown as cat -v shows it.
// The agent "shell" runs an interactive bash instead, the shell a pane runs.
const HARNESS = `#!/bin/sh
if [ "$QUORRIN_AGENT_ID" = s1 ]; then PS1='shell ready $ ' exec bash --norc --noprofile -i; fi
printf '\\033[?2004h'
printf 'harness ready \\342\\235\\257 \\r\\n'
stty raw -echo
exec cat -v
`;

let app, browser, page, dirs, dropHook;
const localTmux = mkdtempSync(join(tmpdir(), "quorrin-tmux-"));

const tmux = (...words) => standinTmux(dirs, ...words);

// The agent's tmux pane as text, waited on until it holds `needle`.
async function paneHas(agentId, needle, ms = 10000) {
  const end = Date.now() + ms;
  let text = "";
  while (Date.now() < end) {
    text = tmux("capture-pane", "-p", "-J", "-t", `=quorrin-p1-${agentId}:^.{top-left}`);
    if (text.replace(/\s+/g, " ").includes(needle)) return text;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`"${needle}" not in the pane of ${agentId}:\n${text}`);
}

function shellDrop(events) {
  const tmp = dropHook + ".tmp";
  writeFileSync(tmp, events.map((e) => JSON.stringify(e)).join("\n") + "\n");
  renameSync(tmp, dropHook);
}

before(async () => {
  useStandins(localTmux);
  app = await startQuorrin((d) => {
    dirs = d;
    const bin = standinScript(d, "claude", HARNESS);
    const project = join(d.home, "src", "alpha");
    mkdirSync(project, { recursive: true });
    const doc = {
      schemaVersion: 1,
      projects: [{ id: "p1", name: "Alpha", path: project, createdAt: 1, agents: [
        { id: "t1", kind: "claude", label: "term", createdAt: 1, uiMode: "terminal" },
        { id: "s1", kind: "claude", label: "shell", createdAt: 2, uiMode: "terminal" },
      ] }],
    };
    writeDocument(d, doc);
    dropHook = join(d.home, "..", "drop-hook");
    return { QUORRIN_TEST_DROP: dropHook };
  });
  browser = await openBrowser();
  page = await browser.newPage({ viewport: { width: 1100, height: 700 } });
  mkdirSync(OUT, { recursive: true });
  await page.goto(app.url);
  await page.waitForSelector(".agents-view[data-initializing='0']", { timeout: 20000 });
});

after(async () => {
  if (dirs) tmux("kill-server");
  await browser?.close();
  await app?.stop();
  rmSync(localTmux, { recursive: true, force: true });
});

test("files dropped on a terminal agent are typed into its terminal, shell-quoted, as one bracketed paste", async () => {
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^term/ }).click();
  await page.waitForSelector(".pane.on .vuvudazid-terminal[data-painted='1']", { timeout: 20000 });
  await paneHas("t1", "harness ready");
  shellDrop([{ type: "over", paths: ["/tmp/a b.png"], position: { x: 500, y: 300 } }]);
  const overlay = page.getByRole("status", { name: "Drop files" });
  await overlay.waitFor({ timeout: 10000 });
  assert.equal(await overlay.textContent(), "Drop to type the paths into term's terminal");
  await page.screenshot({ path: join(OUT, "drops-terminal-over.png") });
  shellDrop([{ type: "drop", paths: ["/srv/plain-file.txt", "", "/tmp/a b.png", "/tmp/it's $(here).txt"], position: { x: 500, y: 300 } }]);
  await overlay.waitFor({ state: "detached" });
  // The shell leaves the empty path out. cat -v shows ESC as ^[: the
  // markers, the quoted paths and one blank.
  await paneHas("t1", "^[[200~/srv/plain-file.txt '/tmp/a b.png' '/tmp/it'\\''s $(here).txt' ^[[201~");
  assert.match(app.log(), /file_drop files=3 active=true target=t1 surface=terminal remote=false/);
  await page.screenshot({ path: join(OUT, "drops-terminal-typed.png") });
  await page.getByRole("button", { name: "Switch to dark mode" }).click();
  await page.screenshot({ path: join(OUT, "drops-terminal-typed-dark.png") });
  await page.getByRole("button", { name: "Switch to light mode" }).click();
});

test("a dropped name holding the paste's end and a command runs nothing in the shell and is typed intact", async () => {
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^shell/ }).click();
  // The term agent's pane stays painted when it goes to the back: wait for
  // it to leave the front first, or the shell's pane may not be attached
  // yet when the drop is typed (a write to an unattached agent is refused).
  await page.waitForSelector(".pane:not(.on) .vuvudazid-terminal[data-painted='1']", { state: "attached", timeout: 20000 });
  await page.waitForSelector(".pane.on .vuvudazid-terminal[data-painted='1']", { timeout: 20000 });
  await paneHas("s1", "shell ready $");
  const work = mkdtempSync(join(tmpdir(), "quorrin-drop-name-"));
  const marker = join(work, "ran");
  // Unquoted, ESC[201~ ends the paste, Ctrl+U clears the line and the CR
  // runs the rest.
  const name = `/tmp/x\x1b[201~\x15touch ${marker}\r`;
  // The drop goes to the pane the page names as its target, so it is made
  // only once the page's overlay says that pane is the shell's.
  shellDrop([{ type: "over", paths: [name], position: { x: 500, y: 300 } }]);
  const overlay = page.getByRole("status", { name: "Drop files" });
  await overlay.getByText("Drop to type the paths into shell's terminal").waitFor({ timeout: 10000 });
  shellDrop([{ type: "drop", paths: [name], position: { x: 500, y: 300 } }]);
  await overlay.waitFor({ state: "detached" });
  await paneHas("s1", `$'/tmp/x\\x1b[201~\\x15touch ${marker}\\x0d'`);
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(existsSync(marker), false, "the dropped name ran a command");
  // The line as typed, given to printf by bash itself, is the very name.
  const out = join(work, "name");
  const pane = `=quorrin-p1-s1:^.{top-left}`;
  tmux("send-keys", "-t", pane, "C-a");
  tmux("send-keys", "-t", pane, "-l", "printf %s ");
  tmux("send-keys", "-t", pane, "C-e");
  tmux("send-keys", "-t", pane, "-l", `> ${out}`);
  tmux("send-keys", "-t", pane, "Enter");
  const end = Date.now() + 10000;
  while (!existsSync(out) && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
  await new Promise((r) => setTimeout(r, 200));
  assert.deepEqual(readFileSync(out), Buffer.from(name));
  assert.equal(existsSync(marker), false);
  await page.screenshot({ path: join(OUT, "drops-terminal-hostile-name.png") });
  rmSync(work, { recursive: true, force: true });
});

test("an agent started from a task in a terminal gets the task's text pasted once its prompt shows", async () => {
  const sidebar = page.getByRole("navigation", { name: "Projects" });
  // The last choice of kind and surface is what a task starts.
  await sidebar.getByRole("button", { name: "Add agent to Alpha" }).click();
  await page.getByRole("menuitem", { name: "Claude Code in a terminal" }).click();
  await page.waitForSelector(".pane.on .vuvudazid-terminal[data-painted='1']", { timeout: 20000 });
  await sidebar.getByRole("button", { name: /^Overview/ }).click();
  const column = page.getByRole("region", { name: "Overview" }).getByRole("region", { name: "Tasks" });
  await page.getByRole("combobox", { name: "Scope" }).selectOption({ label: "Alpha" });
  await column.getByRole("textbox", { name: "New task title" }).fill("tidy the logs");
  await column.getByRole("button", { name: "Add task" }).click();
  const card = column.getByRole("group", { name: "tidy the logs" });
  await card.getByRole("button", { name: "Edit" }).click();
  const editor = page.getByRole("dialog", { name: "Edit task" });
  await editor.getByRole("textbox", { name: "Task details" }).fill("Remove   the old\nlog files!!");
  await editor.getByRole("button", { name: "Save" }).click();
  await editor.waitFor({ state: "detached" });
  await card.getByRole("button", { name: "Start agent" }).click();
  await page.locator(".pane.on .terminal-slot[aria-label='Terminal of tidy the logs']").waitFor({ timeout: 20000 });
  const id = await page.evaluate(async () => {
    for (let i = 0; i < 100; i++) {
      const row = [...document.querySelectorAll(".agent-row")].find((r) => r.textContent.includes("tidy the logs"));
      const key = row?.querySelector("[data-row]")?.getAttribute("data-row");
      if (key) return key.slice(2);
      await new Promise((r) => setTimeout(r, 50));
    }
    return null;
  });
  assert.ok(id);
  await paneHas(id, "^[[200~Remove the old log files. ^[[201~", 20000);
  const end = Date.now() + 5000;
  while (!/paste\.(ok|unverified)/.test(app.log()) && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
  assert.match(app.log(), /paste\.start agent=\S+ seedLen=26/);
  await page.screenshot({ path: join(OUT, "drops-task-pasted.png") });
});
