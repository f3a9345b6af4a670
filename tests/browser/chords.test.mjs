// The agents view's chords in the page of the real quorrin, over terminal
// agents whose harness runs in tmux in this PC's distribution (the wsl.exe
// stand-in): Ctrl+R renames the agent on screen, Ctrl+L goes to the one
// that finished, Ctrl+Shift+R restarts (asking first while the agent is
// busy), a lone Escape interrupts a busy agent, and none of these chords
// reaches the browser, which would reload the app.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { OUT, openBrowser, startQuorrin, treeGiven } from "./quorrin.mjs";

const STANDINS = treeGiven("QUORRIN_STANDINS");

const localTmux = mkdtempSync(join(tmpdir(), "quorrin-tmux-"));
// One line per start of each agent's harness.
const starts = join(localTmux, "starts");
mkdirSync(starts);
const HARNESS = `#!/bin/sh
echo start >> '${starts}'/"$QUORRIN_AGENT_ID"
printf 'harness ready %s\\r\\n' "$QUORRIN_AGENT_ID"
stty raw -echo
exec cat -v
`;

let app, browser, page, dirs;

function tmux(...words) {
  const r = spawnSync(join(STANDINS, "wsl.exe"), ["-d", "Quorrin", "-e", "tmux", "-L", "quorrin", ...words], {
    env: { ...process.env, QUORRIN_WSL_STANDIN_ROOT: join(dirs.data, "quorrin", "wsl-standin") },
    encoding: "utf8",
  });
  return r.stdout ?? "";
}
// The hooks' mark of a session's state, as the harness's hooks set it.
const mark = (agentId, state) => tmux("set-option", "-w", "-t", `=quorrin-p1-${agentId}:`, "@quorrin_claude_state", state);
const markOf = (agentId) => tmux("show-options", "-w", "-v", "-t", `=quorrin-p1-${agentId}:`, "@quorrin_claude_state").trim();
const startsOf = (agentId) => (existsSync(join(starts, agentId)) ? readFileSync(join(starts, agentId), "utf8").split("\n").filter(Boolean).length : 0);

async function until(what, ok, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await ok();
    if (v) return v;
    if (Date.now() > end) throw new Error(`never: ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
const paneHas = (agentId, needle) =>
  until(`"${needle}" in the pane of ${agentId}`, () => tmux("capture-pane", "-p", "-J", "-t", `=quorrin-p1-${agentId}:^.{top-left}`).includes(needle));

const nav = () => page.getByRole("navigation", { name: "Projects" });
const row = (label) => nav().getByRole("button", { name: new RegExp(`^${label}`) });
async function show(label, agentId) {
  await row(label).click();
  await page.waitForSelector(`.pane.on .vuvudazid-terminal-pane[data-agent-id='${agentId}'] .vuvudazid-terminal[data-painted='1']`, { timeout: 20000 });
}
// Presses a chord; answers whether the page kept the browser's own action
// from it (a headless browser reloads on none, a window on Ctrl+R).
async function pressKept(chord) {
  await page.evaluate(() => {
    window.__chordsLast = null;
    // The modifiers' own key-downs come first.
    window.__chordsWatch ??= window.addEventListener("keydown", (e) => !["Control", "Shift", "Alt", "Meta"].includes(e.key) && (window.__chordsLast = e), true) ?? 1;
  });
  await page.keyboard.press(chord);
  return page.evaluate(() => window.__chordsLast?.defaultPrevented === true);
}
// The "pty:exit" frames of an agent the page has handled so far.
const exitsHeard = (agent) => page.evaluate((a) => window.__ptyExits?.[a] ?? 0, agent);
// A restart of a running session: its old client's end, heard late, does
// not show the new one as ended. `heard` is the count of exits before the
// restart: the old client's end is waited for, then a frame for the page
// to show what it makes of it.
async function notShownEnded(agent, heard) {
  await until("the old client's end heard", async () => (await exitsHeard(agent)) > heard);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  assert.equal(await page.getByRole("alertdialog", { name: "Session ended" }).count(), 0, "the restarted session is shown as ended");
}
// A value on the page's window: gone if the page was reloaded.
const stillSamePage = async () => assert.equal(await page.evaluate(() => window.__chordsPage), "unreloaded", "the page was reloaded");

before(async () => {
  process.env.PATH = `${STANDINS}:${process.env.PATH}`;
  process.env.TMUX_TMPDIR = localTmux;
  delete process.env.TMUX;
  app = await startQuorrin((d) => {
    dirs = d;
    const bin = join(d.data, "quorrin", "wsl-standin", "Quorrin", "usr", "local", "bin");
    mkdirSync(bin, { recursive: true });
    writeFileSync(join(bin, "claude"), HARNESS);
    chmodSync(join(bin, "claude"), 0o755);
    const project = join(d.home, "src", "alpha");
    mkdirSync(project, { recursive: true });
    const agent = (id, label, createdAt) => ({ id, kind: "claude", label, createdAt, uiMode: "terminal" });
    const doc = { schemaVersion: 1, projects: [{ id: "p1", name: "Alpha", path: project, createdAt: 1, agents: [agent("t1", "north", 3), agent("t2", "south", 2)] }] };
    const agentsDir = join(d.data, "quorrin", "apps", "agents");
    mkdirSync(agentsDir, { recursive: true });
    writeFileSync(join(agentsDir, "agents.json"), JSON.stringify(doc));
  });
  browser = await openBrowser();
  page = await browser.newPage({ viewport: { width: 1100, height: 700 } });
  // Each "pty:exit:<agent>" frame of the events socket is counted once the
  // page's own handler has run (its listener comes after this one).
  await page.addInitScript(() => {
    window.__ptyExits = {};
    const Base = window.WebSocket;
    window.WebSocket = class extends Base {
      constructor(...args) {
        super(...args);
        this.addEventListener("message", (m) => {
          let e;
          try {
            e = JSON.parse(String(m.data)).event;
          } catch {
            return;
          }
          if (typeof e === "string" && e.startsWith("pty:exit:")) setTimeout(() => (window.__ptyExits[e.slice(9)] = (window.__ptyExits[e.slice(9)] ?? 0) + 1), 0);
        });
      }
    };
  });
  mkdirSync(OUT, { recursive: true });
  await page.goto(app.url);
  await page.waitForSelector(".agents-view[data-initializing='0']", { timeout: 20000 });
  await page.evaluate(() => (window.__chordsPage = "unreloaded"));
});

after(async () => {
  if (dirs) tmux("kill-server");
  await browser?.close();
  await app?.stop();
  rmSync(localTmux, { recursive: true, force: true });
});

test("Ctrl+R renames the agent on screen and Ctrl+L goes to the agent that finished; the page is not reloaded", async () => {
  await show("south", "t2");
  await paneHas("t2", "harness ready t2");
  await show("north", "t1");
  await paneHas("t1", "harness ready t1");

  // The pane gives its terminal the focus, where Ctrl+R is the harness's own
  // (a search): pressed from the sidebar, it renames.
  await row("north").focus();
  assert.equal(await pressKept("Control+R"), true);
  const edit = nav().getByRole("textbox", { name: "Rename north" });
  await edit.waitFor({ timeout: 5000 });
  assert.equal(await edit.evaluate((e) => e === document.activeElement), true);
  await page.screenshot({ path: join(OUT, "chords-rename.png") });
  await edit.fill("polaris");
  await page.keyboard.press("Enter");
  await row("polaris").waitFor({ timeout: 5000 });
  const agentsJson = join(dirs.data, "quorrin", "apps", "agents", "agents.json");
  await until("the new label on disk", () => JSON.parse(readFileSync(agentsJson, "utf8")).projects[0].agents.find((a) => a.id === "t1").label === "polaris");
  await stillSamePage();

  // south finishes while polaris is on screen: Ctrl+L goes there.
  mark("t2", "done");
  await row("south").getByText("Finished").waitFor({ timeout: 10000 });
  await page.locator("body").focus();
  assert.equal(await pressKept("Control+L"), true);
  await until("south on screen", async () => (await row("south").getAttribute("aria-current")) === "page");
  await stillSamePage();
});

test("Ctrl+Shift+R restarts an idle agent at once, and asks first while a terminal agent is busy", async () => {
  await show("south", "t2");
  const before = startsOf("t2");
  let heard = await exitsHeard("t2");
  await page.locator("body").focus();
  assert.equal(await pressKept("Control+Shift+R"), true);
  await until("a fresh harness for south", () => startsOf("t2") === before + 1);
  await page.waitForSelector(".pane.on .vuvudazid-terminal[data-painted='1']", { timeout: 20000 });
  await paneHas("t2", "harness ready t2");
  await notShownEnded("t2", heard);
  await stillSamePage();

  mark("t2", "busy");
  await row("south").getByText("Working").waitFor({ timeout: 10000 });
  // From inside the terminal: the chord is the terminal's own too.
  await page.locator(".pane.on .vuvudazid-terminal").click();
  assert.equal(await pressKept("Control+Shift+R"), true);
  const ask = page.getByRole("alertdialog", { name: "Restart Claude?" });
  await ask.waitFor({ timeout: 5000 });
  assert.match(await ask.textContent(), /This agent is mid-task — in-flight work will be lost\. The conversation itself is resumed\./);
  await page.screenshot({ path: join(OUT, "chords-restart-busy.png") });
  assert.equal(startsOf("t2"), before + 1, "restarted before the answer");
  // Cancel keeps the agent running; Restart restarts it.
  await ask.getByRole("button", { name: "Cancel" }).click();
  await ask.waitFor({ state: "detached" });
  assert.equal(startsOf("t2"), before + 1);
  await page.locator(".pane.on .vuvudazid-terminal").click();
  await page.keyboard.press("Control+Shift+R");
  heard = await exitsHeard("t2");
  await ask.getByRole("button", { name: "Restart" }).click();
  await ask.waitFor({ state: "detached" });
  await until("another fresh harness for south", () => startsOf("t2") === before + 2);
  await paneHas("t2", "harness ready t2");
  await notShownEnded("t2", heard);
  await stillSamePage();
});

test("a lone Escape in a busy terminal interrupts the agent and still reaches it", async () => {
  await show("south", "t2");
  await paneHas("t2", "harness ready t2");
  mark("t2", "busy");
  await row("south").getByText("Working").waitFor({ timeout: 10000 });
  await page.locator(".pane.on .vuvudazid-terminal").click();
  await page.keyboard.press("Escape");
  await until("the busy mark cleared", () => markOf("t2") === "");
  await row("south").getByText("Working").waitFor({ state: "detached", timeout: 5000 });
  // cat -v shows the ESC the harness read as ^[.
  await paneHas("t2", "^[");
  await stillSamePage();
});
