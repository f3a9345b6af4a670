// Moving around the agents view in the page of the real quorrin: the
// recent switcher's list, the view's chords for a task and a browser tab,
// and the sidebar's rows and host picker for agents on an SSH host.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { answerCommands, closeAll, eventSocket, git, openBrowser, OUT, routeCommands, startQuorrin, writeDocument } from "./quorrin.mjs";

let app, browser, page, sock;

before(async () => {
  app = await startQuorrin((d) => {
    const folder = (name) => {
      const p = join(d.home, "src", name);
      mkdirSync(p, { recursive: true });
      return p;
    };
    writeDocument(d, {
      schemaVersion: 1,
      projects: [
        { id: "p1", name: "Alpha", path: folder("alpha"), createdAt: 1, agents: [
          { id: "t1", kind: "claude", label: "Termer", createdAt: 3, uiMode: "terminal", important: true },
          { id: "c1", kind: "claude", label: "Chatter", createdAt: 2, uiMode: "gui" },
          { id: "c2", kind: "claude", label: "Second chat", createdAt: 2, uiMode: "gui" },
          { id: "r1", kind: "claude", label: "Builder", createdAt: 1, uiMode: "terminal", hostId: "h1" },
        ] },
        { id: "p2", name: "Beta", path: folder("beta"), createdAt: 1, agents: [
          { id: "d1", kind: "claude", label: "Docs writer", createdAt: 1, uiMode: "terminal" },
        ] },
      ],
      hosts: [{ id: "h1", alias: "box", label: "Box", createdAt: 1, provisioned: true }],
    });
    // A clone no agent owns any more.
    const left = join(d.home, ".quorrin", "projects", "gone-1", "agent-9-left");
    mkdirSync(left, { recursive: true });
    git(["init", "-q", "-b", "main"], left);
    return { QUORRIN_TEST_ORPHAN_CLONES: left };
  });
  browser = await openBrowser();
  mkdirSync(OUT, { recursive: true });
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.on("pageerror", (e) => console.log("pageerror:", e.message));
  await routeCommands(page);
  sock = await eventSocket(page);
  await page.goto(app.url);
  await page.waitForSelector(".agents-view[data-initializing='0']", { timeout: 20000 });
});

after(() => closeAll({ browser, app }));

const nav = () => page.getByRole("navigation", { name: "Projects" });
const row = (label) => nav().getByRole("button", { name: new RegExp(`^${label}`) });
const current = () => nav().locator("[aria-current='page']").innerText();

test("the recent switcher lists each place with its project, status, harness and visit; a first Ctrl+Shift+Tab goes one place back", async () => {
  await row("Overview").click();
  await row("Termer").click();
  await row("Docs writer").click();
  await sock.inject("agent:reaped", { agentId: "t1", idleHours: 3 });
  await row("Termer").getByText("Paused (idle)").waitFor();
  await page.keyboard.down("Control");
  await page.keyboard.press("Tab");
  const list = page.getByRole("listbox", { name: "Recent" });
  await list.waitFor();
  await page.screenshot({ path: join(OUT, "navigation-recent.png") });
  assert.deepEqual(await list.getByRole("option").allInnerTexts(), [
    "Docs writer · Beta · Claude Code · just now",
    "Termer · Alpha · Paused (idle) · Claude Code · just now",
    "Overview · just now",
  ]);
  await page.keyboard.up("Control");
  await list.waitFor({ state: "detached" });
  assert.match(await current(), /^Termer/);
  // Backwards too, the first press picks the place before this one.
  await page.keyboard.press("Control+Shift+Tab");
  await page.waitForFunction(() => document.querySelector("nav[aria-label='Projects'] [aria-current='page']")?.textContent?.startsWith("Docs writer"));
});

test("Ctrl+T in the overview puts the typing into the task capture of the board's scope", async () => {
  await row("Overview").click();
  await page.getByLabel("Scope").selectOption({ label: "Beta" });
  await page.locator("section.overview h1").click();
  await page.keyboard.press("Control+t");
  await page.keyboard.type("Write the docs");
  await page.keyboard.press("Enter");
  const card = page.getByRole("group", { name: "Write the docs" });
  await card.waitFor();
  assert.match(await card.innerText(), /Beta/);
  assert.equal(await nav().getByRole("group", { name: "Beta" }).locator(".agent-row").count(), 1, "no agent was added");
});

test("Ctrl+Shift+O opens a chat agent's browser dock on a new tab, and adds one from the dock's own address field", async () => {
  await row("Chatter").click();
  const tabs = page.locator(".pane.on").getByRole("tab");
  await page.locator(".pane.on .chat-pane").waitFor();
  await page.keyboard.press("Control+Shift+O");
  await tabs.first().waitFor();
  assert.equal(await tabs.count(), 1);
  await page.locator(".pane.on input[aria-label='Address bar']").focus();
  await page.keyboard.press("Control+Shift+O");
  await page.waitForFunction(() => document.querySelectorAll(".pane.on [role=tab]").length === 2);
  await page.screenshot({ path: join(OUT, "navigation-new-tab.png") });
});

test("a pane drawn for the first time lies beneath the one before until it has started; a kept pane shows at once", async () => {
  await row("Chatter").click();
  await page.locator(".pane.on .chat-pane[data-phase='failed']").waitFor();
  // The new pane's start held back: the app answers once the test lets it.
  let letGo;
  const gate = new Promise((r) => (letGo = r));
  const held = await answerCommands(page, async (name, args) => (name === "gui_spawn" && args.agentId === "c2" ? gate.then(() => undefined) : undefined));
  try {
    // What the frame after the click paints.
    const shown = await page.evaluate(async () => {
      [...document.querySelectorAll("nav[aria-label='Projects'] button")].find((b) => b.textContent.startsWith("Second chat")).click();
      await new Promise((r) => requestAnimationFrame(r));
      const text = (sel) => document.querySelector(sel)?.querySelector(".chat-pane header, .chat-header")?.textContent ?? document.querySelector(sel)?.textContent?.slice(0, 40) ?? null;
      return { held: text(".pane.held"), on: text(".pane.on") };
    });
    assert.match(shown.held ?? "", /Chatter/);
    assert.match(shown.on ?? "", /Second chat/);
  } finally {
    letGo();
    await held.stop();
  }
  await page.locator(".pane.held").waitFor({ state: "detached" });
  await page.locator(".pane.on .chat-pane[data-phase='failed']").waitFor();
  const back = await page.evaluate(async () => {
    [...document.querySelectorAll("nav[aria-label='Projects'] button")].find((b) => b.textContent.startsWith("Chatter")).click();
    await new Promise((r) => requestAnimationFrame(r));
    return document.querySelectorAll(".pane.held").length;
  });
  assert.equal(back, 0);
});

test("an agent on an SSH host names it in its row; the host picker offers the hosts and the way to add one", async () => {
  const builder = row("Builder");
  assert.equal(await builder.getByText("Remote: Box").getAttribute("title"), "Runs on remote host Box");
  // A pinned agent's row is its label and status, nothing more.
  await nav().getByRole("button", { name: "Termer Paused (idle)", exact: true }).waitFor();
  await nav().getByRole("button", { name: "Remote hosts for Alpha" }).click();
  const picker = page.getByRole("dialog", { name: "Remote hosts for Alpha" });
  await picker.getByRole("button", { name: "Add a remote host" }).waitFor();
  assert.deepEqual((await picker.innerText()).split("\n").filter(Boolean), ["Remote hosts for Alpha", "Box", "Add a remote host", "Close"]);
  await page.keyboard.press("Escape");
  await picker.waitFor({ state: "detached" });
  // With no host set up yet, the picker is the way to add one.
  const none = await answerCommands(page, (name) => (name === "host_list" ? { ok: true, value: [] } : undefined));
  try {
    await nav().getByRole("button", { name: "Remote hosts for Beta" }).click();
    const empty = page.getByRole("dialog", { name: "Remote hosts for Beta" });
    await empty.getByRole("button", { name: "Add a remote host" }).waitFor();
    assert.deepEqual((await empty.innerText()).split("\n").filter(Boolean), ["Remote hosts for Beta", "Add a remote host", "Close"]);
    await page.keyboard.press("Escape");
  } finally {
    await none.stop();
  }
});

test("the error banner lies at the foot of the pane area, the leftover copies' notice below it", async () => {
  const notice = page.getByRole("region", { name: "Leftover agent copies found" });
  await notice.waitFor({ timeout: 10000 });
  // A restart refused: its text in the banner.
  await row("Docs writer").click();
  const refused = await answerCommands(page, (name) => (name === "agent_restart" ? { ok: false, value: "spawnFailed" } : undefined));
  try {
    await page.keyboard.press("Control+Shift+R");
    await page.getByRole("alert").filter({ hasText: "Failed to restart Claude: spawnFailed" }).waitFor();
  } finally {
    await refused.stop();
  }
  const banner = page.getByRole("alert").filter({ hasText: "Failed to restart Claude" });
  await page.screenshot({ path: join(OUT, "navigation-banners.png") });
  const panes = await page.locator(".panes").boundingBox();
  const err = await banner.boundingBox();
  const left = await notice.boundingBox();
  assert.ok(panes.y + panes.height <= err.y + 0.5, `the banner ${JSON.stringify(err)} under the panes ${JSON.stringify(panes)}`);
  assert.ok(err.y + err.height <= left.y + 0.5, `the notice ${JSON.stringify(left)} under the banner ${JSON.stringify(err)}`);
});
