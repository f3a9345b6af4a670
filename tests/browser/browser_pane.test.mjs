// The browser pane through the chat pane's dock against the real quorrin:
// every command reaches the app's own handlers, which open real tabs in
// the app's headless Chromium on the loopback page server; the page's
// events are the app's own, recorded on their way to the page. Opening at
// the measured rectangle, the address bar, back, forward, reload, stop, a
// failed load's state, the fullscreen flag, unloading with each reason, the
// orphan after a reload, the tab list's snapshot, and the refusals of
// `browser_open`.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { join } from "node:path";
import { gitRepo, openBrowser, pageInvoke, startQuorrin, waitFor, watchCommands, writeDocument, closeAll, treeGiven } from "./quorrin.mjs";

const PAGE_SERVER = treeGiven("QUORRIN_PAGE_SERVER");

let app, browser, page, pages, origin, events;

// The discard port, which the browser refuses to load (a port freed after
// a listen is soon another test's server, which would answer).
const closedPort = async () => 9;

// The app's events as they reach the page.
async function recordEvents(p) {
  const seen = [];
  await p.routeWebSocket(/\/events$/, (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((m) => server.send(m));
    server.onMessage((m) => {
      try {
        seen.push(JSON.parse(String(m)));
      } catch {
        // not an event
      }
      ws.send(m);
    });
  });
  return { of: (name) => seen.filter((e) => e.event === name).map((e) => e.payload), clear: () => seen.splice(0) };
}

before(async () => {
  pages = spawn(PAGE_SERVER, [], { stdio: ["pipe", "pipe", "inherit"] });
  origin = await new Promise((resolve, reject) => {
    let out = "";
    pages.stdout.on("data", (d) => {
      out += d;
      if (out.includes("\n")) resolve(out.trim());
    });
    pages.once("exit", () => reject(new Error("the page server ended")));
  });
  app = await startQuorrin(async (dirs) => {
    const root = join(dirs.home, "..");
    const proj = gitRepo(join(root, "work", "demo"), "demo\n");
    const agent = (id, label) => ({ id, kind: "claude", label, createdAt: 1718000002, model: "opus", effort: "default", uiMode: "gui", bare: true, permissionMode: "acceptEdits", clonePath: proj });
    writeDocument(dirs, {
      schemaVersion: 1,
      projects: [{ id: "p-demo", name: "demo", path: proj, createdAt: 1718000000, agents: [agent("chat-1", "helper"), agent("chat-2", "second")] }],
    });
  });
  browser = await openBrowser();
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.on("pageerror", (e) => console.log("pageerror:", e.message));
  events = await recordEvents(page);
  await page.goto(app.url);
  await page.waitForSelector(".agents-view[data-initializing='0']", { timeout: 20000 });
});

after(async () => {
  await closeAll({ browser, app });
  pages?.stdin.end();
});

const projects = () => page.getByRole("navigation", { name: "Projects" });
const dock = () => page.locator(".pane.on").getByRole("complementary", { name: "Browser" });
const address = () => dock().getByRole("textbox", { name: "Address bar" });
const logged = (needle) => waitFor(() => app.log().includes(needle), `the log line ${needle}`, 10000, { detail: () => app.log().slice(-3000) });
const answered = (r, name, pred = () => true) => waitFor(() => r.answered(name).find(pred), `${name} answered`, 15000);
const go = async (url) => {
  await address().fill(url);
  await address().press("Enter");
};
// The selected tab shows exactly this title ("ttt" is no tab titled "tttt").
const activeTitle = (title) =>
  dock().getByRole("tablist", { name: "Browser tabs" }).getByRole("tab", { name: title, exact: true, selected: true }).waitFor({ timeout: 15000 });

test("the dock opens the agent's tab where it measured, and the page's controls act on it", async () => {
  const r = watchCommands(page);
  await projects().getByRole("button", { name: /^helper/ }).click();
  await page.locator(".pane.on").getByRole("button", { name: /^Open the in-app browser/ }).click();
  const open = await answered(r, "browser_open");
  assert.equal(open.answer, null);
  const rect = await dock().locator(".browser-view").evaluate((el) => {
    const b = el.getBoundingClientRect();
    return { x: Math.round(b.left), y: Math.round(b.top), width: Math.round(b.width), height: Math.round(b.height) };
  });
  assert.deepEqual(open.args.bounds, rect);
  const tabId = open.args.tabId;
  await waitFor(() => events.of("browser:state").some((s) => s.agentId === "chat-1" && s.tabId === tabId), "the tab's state");
  await logged(`INFO browser.open agent=chat-1 tab=${tabId} host=blank outcome=opened`);

  // Two pages, then back and forward: the page's own titles come back.
  await go(`${origin}/title?len=3`);
  await activeTitle("ttt");
  await go(`${origin}/title?len=4`);
  await activeTitle("tttt");
  await dock().getByRole("button", { name: "Back" }).click();
  await answered(r, "browser_history", (c) => c.args.delta === -1 && c.answer === null);
  await activeTitle("ttt");
  await dock().getByRole("button", { name: "Forward" }).click();
  await answered(r, "browser_history", (c) => c.args.delta === 1 && c.answer === null);
  await activeTitle("tttt");

  // Reload: the tab says it loads, and loads.
  events.clear();
  await dock().getByRole("button", { name: "Reload" }).click();
  await answered(r, "browser_reload", (c) => c.answer === null);
  await waitFor(() => events.of("browser:state").some((s) => s.tabId === tabId && s.loading === true), "the reload's loading state");
  await waitFor(() => events.of("browser:state").some((s) => s.tabId === tabId && s.loading === false), "the reload's end");

  // Stop while a slow page loads.
  await go(`${origin}/delay?ms=8000`);
  await dock().getByRole("button", { name: "Stop" }).click();
  await answered(r, "browser_stop", (c) => c.answer === null);

  // A load that fails: the load state says so.
  const dead = `http://127.0.0.1:${await closedPort()}/`;
  await go(dead);
  const state = await waitFor(async () => {
    const s = await pageInvoke(page, "plugin:agents|browser_load_state", { agentId: "chat-1", tabId });
    return s.ok && s.value?.failed === true && s.value;
  }, "the failed load state");
  assert.deepEqual(Object.keys(state), ["committed", "loading", "failed"]);
  assert.equal((await pageInvoke(page, "plugin:agents|browser_load_state", { agentId: "chat-1", tabId: "no-such-tab" })).value, null);

  // Fullscreen by F: the rectangle follows and the page is told the flag.
  // F outside a field: the address bar lets go of the focus first.
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press("f");
  await dock().and(page.locator(".fullscreen")).waitFor();
  await answered(r, "browser_fullscreen_flag", (c) => c.args.on === true && c.answer === null);
  await answered(r, "browser_set_bounds", (c) => c.args.bounds.width > 1000 && c.answer === null);
  await page.keyboard.press("Escape");
  await answered(r, "browser_fullscreen_flag", (c) => c.args.on === false && c.answer === null);
  r.stop();
});

test("unloading: a tab switch, an inactive pane, the last tab's close, close-all, and the orphan after the page reloads", async () => {
  const r = watchCommands(page);
  // A second tab: the shown page is kept warm for the switch back.
  await dock().getByRole("button", { name: "New tab" }).click();
  await answered(r, "browser_unload", (c) => c.args.reason === "tabSwitch" && c.answer === null);
  await logged("INFO browser.unload agent=chat-1 reason=tabSwitch");
  await go(`${origin}/title?len=5`);
  await activeTitle("ttttt");

  await projects().getByRole("button", { name: /^second/ }).click();
  await answered(r, "browser_unload", (c) => c.args.reason === "paneInactive" && c.answer === null);
  await logged("INFO browser.unload agent=chat-1 reason=paneInactive");
  await projects().getByRole("button", { name: /^helper/ }).click();
  await waitFor(() => r.answered("browser_open").length >= 2, "the page shown again");

  // The tabs as the page keeps them, and the app's copy after a reload.
  await waitFor(() => r.of("browser_tabs_sync").length > 0, "a sync");
  const synced = r.of("browser_tabs_sync").at(-1).args.tabs;
  r.clear();
  await page.reload();
  await page.waitForSelector(".agents-view[data-initializing='0']", { timeout: 20000 });
  await logged("INFO browser.unload agent=chat-1 reason=frontendReloaded");
  const snap = await pageInvoke(page, "plugin:agents|browser_tabs_snapshot", { agentId: "chat-1" });
  assert.equal(snap.ok, true);
  assert.deepEqual(snap.value.tabs.map((t) => t.id), synced.map((t) => t.id));
  assert.deepEqual(snap.value.held, []);  // no tool call holds one here

  // Close-all for the agent; then the last tab's own close, a word of the
  // page's own.
  await projects().getByRole("button", { name: /^helper/ }).click();
  const r2 = watchCommands(page);
  if (!(await dock().isVisible())) await page.locator(".pane.on").getByRole("button", { name: /^Open the in-app browser/ }).click();
  await answered(r2, "browser_open", (c) => c.answer === null);
  assert.equal((await pageInvoke(page, "plugin:agents|browser_close_all", { agentId: "chat-1" })).value, null);
  await logged("INFO browser.unload agent=chat-1 reason=agentClosed");
  await page.locator(".pane.on").getByRole("button", { name: /^Open the in-app browser/ }).click();
  await dock().waitFor({ state: "detached" });
  await page.locator(".pane.on").getByRole("button", { name: /^Open the in-app browser/ }).click();
  await waitFor(() => r2.answered("browser_open").length >= 2, "the tab shown again");
  while ((await dock().getByRole("button", { name: /^Close tab / }).count()) > 0) await dock().getByRole("button", { name: /^Close tab / }).first().click();
  await answered(r2, "browser_unload", (c) => c.args.reason === "lastTabClosed" && c.answer === null);
  await logged("INFO browser.unload agent=chat-1 reason=lastTabClosed");
  r.stop();
  r2.stop();
});

test("browser_open refuses in its order, and its bounds are four numbers", async () => {
  const call = (args) => pageInvoke(page, "plugin:agents|browser_open", { projectId: "p-demo", agentId: "chat-1", tabId: "t", url: "about:blank", bounds: { x: 0, y: 0, width: 10, height: 10 }, navigate: true, ...args });
  // Each refusal is met before the next check could be.
  const cases = [
    [{ url: "javascript:alert(1)", agentId: "nobody" }, "unsafeScheme"],
    [{ url: "about:blank#x", agentId: "nobody" }, "unsafeScheme"],
    [{ url: `${app.origin}/other`, agentId: "nobody" }, "ownOrigin"],
    [{ url: `${origin}/title`, agentId: "nobody" }, "unknownAgent"],
    [{ url: `${origin}/title`, projectId: "p-other" }, "unknownAgent"],
  ];
  for (const [args, word] of cases) {
    const a = await call(args);
    assert.deepEqual([a.ok, a.value], [false, word], JSON.stringify(args));
  }
  const three = await call({ bounds: [0, 0, 10] });
  assert.equal(three.ok, false);
  assert.match(three.value, /bounds/);
});

test("the unload reason is one log value: a line feed in it forges no line", async () => {
  await projects().getByRole("button", { name: /^helper/ }).click();
  const r = watchCommands(page);
  if (!(await dock().isVisible())) await page.locator(".pane.on").getByRole("button", { name: /^Open the in-app browser/ }).click();
  await answered(r, "browser_open", (c) => c.answer === null);
  r.stop();
  const forged = "bye\n[vuvudazid] INFO browser.forged x=1";
  assert.equal((await pageInvoke(page, "plugin:agents|browser_unload", { agentId: "chat-1", reason: forged })).value, null);
  await logged('INFO browser.unload agent=chat-1 reason="bye\\n[vuvudazid] INFO browser.forged x=1"');
  const lines = app.log().split("\n").filter((l) => l.includes("browser.forged"));
  assert.ok(lines.length > 0 && lines.every((l) => l.includes("INFO browser.unload agent=chat-1 reason=")), lines.join("\n"));
});

test("a page still loading after a while says so once the app confirms it loads", async () => {
  const p = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  try {
    await p.clock.install();
    await p.goto(app.url);
    await p.waitForSelector(".agents-view[data-initializing='0']", { timeout: 20000 });
    await p.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^second/ }).click();
    const r = watchCommands(p);
    await p.locator(".pane.on").getByRole("button", { name: /^Open the in-app browser/ }).click();
    const d = p.locator(".pane.on").getByRole("complementary", { name: "Browser" });
    await answered(r, "browser_open", (c) => c.answer === null);
    const slow = d.getByText("This page is taking a while to load.");
    // A page whose answer has not begun, and one whose document began
    // (committed to the browser) but still arrives: both still load.
    for (const path of ["/delay?ms=60000", "/slow?chunks=60&ms=1000"]) {
      r.clear();
      await d.getByRole("textbox", { name: "Address bar" }).fill(`${origin}${path}`);
      await d.getByRole("textbox", { name: "Address bar" }).press("Enter");
      await answered(r, "browser_open", (c) => c.args.url.endsWith(path) && c.answer === null);
      await slow.waitFor({ state: "hidden" });
      await d.getByRole("button", { name: "Stop" }).waitFor();  // loading, as the app said
      // Its title is in the tab (before, the tab is named by its address,
      // which holds the word too): the document began.
      if (path.startsWith("/slow")) await d.getByRole("tablist", { name: "Browser tabs" }).getByRole("tab", { name: "slow", exact: true }).waitFor({ timeout: 15000 }).catch((e) => {
        throw new Error(`${e.message}\n${app.log().split("\n").filter((l) => /browser\.|shell\.webview/.test(l)).slice(-30).join("\n")}`);
      });
      await p.clock.fastForward("00:16");
      const ls = await answered(r, "browser_load_state", (c) => c.answer?.loading === true);
      assert.deepEqual(ls.answer, { committed: path.startsWith("/slow"), loading: true, failed: false }, path);
      await slow.waitFor();
    }
    r.stop();
  } finally {
    await p.close();
  }
});
