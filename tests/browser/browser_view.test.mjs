// The dock's page as a person sees and uses it, in Chromium against the
// real quorrin, the real tillerd and the real Claude Code CLI offline: a
// local page whose colours and text the test knows is drawn in the dock's
// page area (read from the dock's own canvas and compared with the same page
// drawn by a plain Chromium at the same size); clicks and typing made over
// the dock reach the page's server; copy and paste go through the app's
// clipboard; a window the page opens is seen as a tab and closed; the app's
// own address is refused with its reason in the page area; the agent's
// browser tool holds the tab, the veil with "Take over" stands over it, and
// pressing it gives the page back at once; the frames stop while the dock
// is closed and come back when it is opened again. A window the page opens
// with a size is drawn over the page with its title, used there and closed
// there; the page's right-click menu is the dock's own. A tab an agent
// left behind for another is listed by the title the app recorded for it.
// With QUORRIN_TEST_LAYOUT=makeRun the app runs in `make run`'s folders.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { closeAll, git, gitRepo, openAgentsView, openBrowser, OUT, pageInvoke, watchCommands, startEngine, startModel, startQuorrin, waitFor, writeDocument } from "./quorrin.mjs";

mkdirSync(OUT, { recursive: true });

let model, engine, app, browser, page, sock, files;
const seen = { clicks: 0, ticks: 0, typed: [], pasted: [], popClicks: 0, popTicks: 0, popSizes: [], loads: 0 };
const LAYOUT = process.env.QUORRIN_TEST_LAYOUT || "flat";

// Red band with white text over a green page; a field and buttons at places
// the test reads from the reference drawing.
const COLOUR_PAGE = `<!doctype html><title>Colour page</title>
<style>body{margin:0;background:rgb(20,160,90);font:16px sans-serif}
#band{height:120px;background:rgb(200,30,30);color:#fff;font:bold 44px sans-serif;display:flex;align-items:center;padding-left:16px}
#name,#paste{position:absolute;left:20px;width:220px;height:28px;font:16px sans-serif}
#name{top:150px}#paste{top:250px}
#press{position:absolute;left:20px;top:200px;width:120px;height:32px}
#pop{position:absolute;left:160px;top:200px;width:120px;height:32px}
#win{position:absolute;left:20px;top:300px;width:40px;height:24px}
#tick{position:fixed;right:0;bottom:0;width:3px;height:3px;background:#000}</style>
<div id="band">Dock page 42</div>
<input id="name" autocomplete="off"><input id="paste" autocomplete="off">
<button id="press">Press me</button><button id="pop">Open popup</button><button id="win" aria-label="Open window"></button><div id="tick"></div>
<script>
// Always changing (so a shown page always has a next frame), and always
// telling its server it runs.
let n = 0;
setInterval(() => { document.getElementById("tick").style.background = n++ % 2 ? "#000" : "#fff"; }, 40);
setInterval(() => fetch("/tick"), 100);
const el = (id) => document.getElementById(id);
el("name").addEventListener("keydown", (e) => { if (e.key === "Enter") fetch("/typed?v=" + encodeURIComponent(el("name").value)); });
el("paste").addEventListener("input", () => fetch("/pasted?v=" + encodeURIComponent(el("paste").value)));
el("press").addEventListener("click", () => fetch("/clicked"));
el("pop").addEventListener("click", () => window.open("/popup", "_blank"));
el("win").addEventListener("click", () => window.open("/window", "sized", "width=500,height=200"));
</script>`;

function startFiles() {
  const server = createServer((req, res) => {
    const url = new URL(req.url, "http://x");
    const html = (body) => res.writeHead(200, { "content-type": "text/html; charset=utf-8", "cache-control": "no-store" }).end(body);
    if (url.pathname === "/colour") {
      seen.loads++;
      return html(COLOUR_PAGE);
    }
    // The same page under a title of its own, for the agent's quiet look.
    if (url.pathname === "/quiet") return html(COLOUR_PAGE.replace("<title>Colour page</title>", "<title>Quiet page</title>"));
    // Two pages an agent looks at, one after the other in tabs of their own.
    if (url.pathname === "/first") return html("<!doctype html><title>First page</title><p>first</p>");
    if (url.pathname === "/second") return html("<!doctype html><title>Second page</title><p>second</p>");
    if (url.pathname === "/popup") return html("<!doctype html><title>Popup page</title><body style='margin:0;background:rgb(30,60,200)'><h1 style='color:#fff'>Popup</h1>");
    // The sized window: yellow, a button, and ticks while it runs.
    if (url.pathname === "/window")
      return html(`<!doctype html><title>Sign-in window</title><body style="margin:0;background:rgb(240,200,20)">
<button id="ok" style="position:absolute;left:0;top:0;width:300px;height:100px;opacity:0">ok</button>
<script>document.getElementById("ok").addEventListener("click", () => fetch("/popclicked")); setInterval(() => fetch("/poptick"), 100);
const size = () => fetch("/popsize?w=" + innerWidth + "&h=" + innerHeight); size(); addEventListener("resize", size);</script>`);
    if (url.pathname === "/popclicked") seen.popClicks++;
    else if (url.pathname === "/poptick") seen.popTicks++;
    else if (url.pathname === "/popsize") seen.popSizes.push(`${url.searchParams.get("w")}x${url.searchParams.get("h")}`);
    else if (url.pathname === "/tick") seen.ticks++;
    else if (url.pathname === "/clicked") seen.clicks++;
    else if (url.pathname === "/typed") seen.typed.push(url.searchParams.get("v"));
    else if (url.pathname === "/pasted") seen.pasted.push(url.searchParams.get("v"));
    else return res.writeHead(404).end();
    res.writeHead(204).end();
  });
  return new Promise((r) => server.listen(0, "127.0.0.1", () => r(server)));
}

const pageUrl = () => `http://127.0.0.1:${files.address().port}/colour`;

before(async () => {
  app = await startQuorrin(async (dirs) => {
    const root = LAYOUT === "makeRun" ? join(dirs.home, "..", "..") : join(dirs.home, "..");
    files = await startFiles();
    model = await startModel({ rules: [
        { when: { lastUserText: "show the colour page", toolResult: false }, times: 1, reply: { toolUse: { name: "mcp__quorrin-browser__browser_navigate", input: { url: `http://127.0.0.1:${files.address().port}/colour` } } } },
        // A look that ends the turn at once, leaving its tab.
        { when: { lastUserText: "peek at the quiet page", toolResult: false }, times: 1, reply: { toolUse: { name: "mcp__quorrin-browser__browser_navigate", input: { url: `http://127.0.0.1:${files.address().port}/quiet` } } } },
        { when: { toolResultText: 'title="Quiet page"' }, reply: { text: "Seen it." } },
        // Two looks, the second in a new tab, which leaves the first one's tab
        // in the background.
        { when: { lastUserText: "look at two pages", toolResult: false }, times: 1, reply: { toolUse: { name: "mcp__quorrin-browser__browser_navigate", input: { url: `http://127.0.0.1:${files.address().port}/first` } } } },
        { when: { toolResultText: 'title="First page"' }, times: 1, reply: { toolUse: { name: "mcp__quorrin-browser__browser_navigate", input: { url: `http://127.0.0.1:${files.address().port}/second`, newTab: true } } } },
        { when: { toolResultText: 'title="Second page"' }, reply: { text: "Saw both." } },
        // The tool's answer comes back: the turn goes on, holding the tab.
        { when: { toolResultText: "Navigated." }, reply: { text: "Looking at it", stallMs: 60000 } },
      ], default: { text: "Noted." } }, root);
    engine = await startEngine(dirs, model);
    const proj = join(root, "work", "demo");
    gitRepo(proj, "demo\n");
    const clone = join(root, "clones", "chat-1");
    git(["clone", "-q", proj, clone], root);
    const peekClone = join(root, "clones", "peek-1");
    git(["clone", "-q", proj, peekClone], root);
    const lookClone = join(root, "clones", "look-1");
    git(["clone", "-q", proj, lookClone], root);
    writeDocument(dirs, {
      schemaVersion: 1,
      projects: [{ id: "p-demo", name: "demo", path: proj, createdAt: 1718000000, agents: [
        { id: "chat-1", kind: "claude", label: "helper", createdAt: 1718000002, model: "opus", effort: "default", uiMode: "gui", bare: false, permissionMode: "acceptEdits", clonePath: clone },
        { id: "peek-1", kind: "claude", label: "peeker", createdAt: 1718000003, model: "opus", effort: "default", uiMode: "gui", bare: false, permissionMode: "acceptEdits", clonePath: peekClone },
        { id: "look-1", kind: "claude", label: "looker", createdAt: 1718000004, model: "opus", effort: "default", uiMode: "gui", bare: false, permissionMode: "acceptEdits", clonePath: lookClone },
      ] }],
    });
    return { ...engine.appEnv, QUORRIN_TEST_GUI_ENGINE_READY_MS: "5000" };
  }, { layout: LAYOUT });
  browser = await openBrowser();
  ({ page, sock } = await openAgentsView(browser, app));
});

after(async () => {
  await closeAll({ browser, engine, model, app });
  files?.closeAllConnections();
  files?.close();
});

const pane = () => page.locator(".pane.on");
const dock = () => pane().getByRole("complementary", { name: "Browser" });
// The tab's page (a popup's is drawn over it in a canvas of its own).
const canvas = () => dock().locator(".browser-view > .browser-page canvas.browser-canvas");
const address = () => dock().getByRole("textbox", { name: "Address bar" });
const logTail = (re) => app.log().split("\n").filter((l) => re.test(l)).slice(-25).join("\n");

async function openDock() {
  if ((await dock().count()) === 0) await pane().getByRole("button", { name: /^Open the in-app browser/ }).click();
  await dock().waitFor();
}

// The reference: the same page drawn by a plain Chromium page at the dock
// canvas's size; its PNG and the boxes of the page's elements.
async function reference(width, height) {
  const p = await browser.newPage({ viewport: { width, height } });
  try {
    await p.goto(pageUrl());
    const boxes = await p.evaluate(() => Object.fromEntries(["band", "name", "paste", "press", "pop", "win"].map((id) => {
      const r = document.getElementById(id).getBoundingClientRect();
      return [id, { x: r.left + r.width / 2, y: r.top + r.height / 2 }];
    })));
    return { png: (await p.screenshot()).toString("base64"), boxes };
  } finally {
    await p.close();
  }
}

// The mean difference per channel between the dock's canvas and the
// reference, and the colours at a few points of the canvas.
function compare(ref, points) {
  return canvas().evaluate(async (c, { png, points }) => {
    const img = new Image();
    img.src = `data:image/png;base64,${png}`;
    await img.decode();
    const o = document.createElement("canvas");
    o.width = c.width;
    o.height = c.height;
    const octx = o.getContext("2d");
    octx.drawImage(img, 0, 0, c.width, c.height);
    const a = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    const b = octx.getImageData(0, 0, c.width, c.height).data;
    let sum = 0;
    for (let i = 0; i < a.length; i += 4) sum += Math.abs(a[i] - b[i]) + Math.abs(a[i + 1] - b[i + 1]) + Math.abs(a[i + 2] - b[i + 2]);
    const at = (x, y) => Array.from(c.getContext("2d").getImageData(Math.round(x), Math.round(y), 1, 1).data.slice(0, 3));
    return { diff: sum / (a.length / 4) / 3, colours: points.map(([x, y]) => at(x, y)) };
  }, { png: ref.png, points });
}

const near = (got, want, tol = 24) => got.every((v, i) => Math.abs(v - want[i]) <= tol);

async function drawnLikeReference(ref, what) {
  await dock().locator(".browser-view > .browser-page[data-drawn='1']").waitFor({ timeout: 20000 }).catch((e) => {
    throw new Error(`${what}: no frame drawn: ${e.message}\n${logTail(/browser\.|webview/)}`);
  });
  let last;
  await waitFor(async () => {
    last = await compare(ref, [[8, 8], [8, 300], [ref.boxes.band.x, 4]]);
    return last.diff < 12 && near(last.colours[0], [200, 30, 30]) && near(last.colours[1], [20, 160, 90]);
  }, `${what}: the dock's pixels are the page's`, 15000, { detail: () => JSON.stringify(last) }).catch(async (e) => {
    // The two pictures beside the failure.
    const png = await canvas().evaluate((c) => c.toDataURL("image/png").split(",")[1]);
    writeFileSync(join(OUT, "browser-view-dock.png"), Buffer.from(png, "base64"));
    writeFileSync(join(OUT, "browser-view-reference.png"), Buffer.from(ref.png, "base64"));
    throw new Error(`${e.message}\nframes: ${sock.of("browser:frame").length}\n${logTail(/browser\.(open|unload|detain|popup|close|bounds)|webview_frames/)}`);
  });
}

// A point of the page, in the app window's coordinates.
async function onPage(box) {
  const r = await canvas().boundingBox();
  return { x: r.x + box.x, y: r.y + box.y };
}

let ref;

test("the dock draws the tab's page, and clicks, typing, copy and paste reach it", async () => {
  const r = watchCommands(page);
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^helper/ }).click();
  await page.waitForSelector(".pane.on .chat-pane[data-phase='ready']", { timeout: 40000 });
  await openDock();
  await address().fill(pageUrl());
  await address().press("Enter");
  await dock().getByRole("tab", { name: "Colour page" }).waitFor({ timeout: 15000 });
  const box = await canvas().boundingBox();
  ref = await reference(Math.round(box.width), Math.round(box.height));
  await drawnLikeReference(ref, "the page");

  // A click in the field, typing and Enter.
  const field = await onPage(ref.boxes.name);
  await page.mouse.click(field.x, field.y);
  await page.keyboard.type("hello dock");
  await page.keyboard.press("Enter");
  await waitFor(() => seen.typed.includes("hello dock"), "the typed text at the page's server", 10000, { detail: () => JSON.stringify(seen) + JSON.stringify(r.calls.filter((c) => /browser_(input|cursor)/.test(c.name)).slice(-8)) });
  const press = await onPage(ref.boxes.press);
  await page.mouse.click(press.x, press.y);
  await waitFor(() => seen.clicks === 1, "the click at the page's server", 10000);

  // Select the field's text, copy it into the app's clipboard, paste it in
  // the other field.
  await page.mouse.click(field.x, field.y);
  await page.keyboard.press("Control+A");
  await page.keyboard.press("Control+C");
  await waitFor(async () => (await pageInvoke(page, "plugin:clipboard-manager|read_text")).value === "hello dock", "the copy in the app's clipboard");
  const other = await onPage(ref.boxes.paste);
  await page.mouse.click(other.x, other.y);
  await page.keyboard.press("Control+V");
  await waitFor(() => seen.pasted.includes("hello dock"), "the paste at the page's server", 10000, { detail: () => JSON.stringify(seen) });
});

test("the app's own address is refused and a failed load says so in the page area, never loading for ever", async () => {
  await address().fill(app.url);
  await address().press("Enter");
  await dock().getByRole("alert").getByText(/was not opened: it is Quorrin's own address/).waitFor({ timeout: 10000 });
  assert.equal(await dock().getByRole("button", { name: "Stop" }).count(), 0, "no spinner");
  // A load that fails (the discard port refuses) says so, with Reload.
  await address().fill("http://127.0.0.1:9/");
  await address().press("Enter");
  const failed = dock().getByRole("alert").filter({ hasText: "Could not load http://127.0.0.1:9/" });
  await failed.waitFor({ timeout: 15000 });
  await failed.getByRole("button", { name: "Reload" }).waitFor();
  // Its error page ends its load: the spinner goes.
  await dock().getByRole("button", { name: "Stop" }).waitFor({ state: "detached", timeout: 10000 });
  await address().fill(pageUrl());
  await address().press("Enter");
  await dock().getByRole("alert").waitFor({ state: "detached" });
  await drawnLikeReference(ref, "the page after the refusal");
});

test("a window the page opens is seen as a tab of the dock and closed there", async () => {
  const pop = await onPage(ref.boxes.pop);
  await page.mouse.click(pop.x, pop.y);
  const tab = dock().getByRole("tab", { name: "Popup page" });
  await tab.waitFor({ timeout: 15000 }).catch((e) => {
    throw new Error(`${e.message}\n${logTail(/browser\.(popup|open|nav)/)}`);
  });
  await waitFor(async () => {
    if ((await dock().locator(".browser-view > .browser-page[data-drawn='1']").count()) === 0) return false;
    const { colours } = await compare(ref, [[8, 100]]);
    return near(colours[0], [30, 60, 200]);
  }, "the popup's page drawn", 15000);
  await dock().getByRole("button", { name: "Close tab Popup page" }).click();
  await tab.waitFor({ state: "detached" });
  await dock().getByRole("tab", { name: "Colour page" }).waitFor();
  await drawnLikeReference(ref, "the opener after the popup closed");
});

// The colour at a point of a canvas (its own pixels).
const pixelAt = (c, x, y) => c.evaluate((el, { x, y }) => Array.from(el.getContext("2d").getImageData(Math.round(x), Math.round(y), 1, 1).data.slice(0, 3)), { x, y });
const popupLines = () => (app.log().match(/INFO browser\.popup_closed label=popup-\d+/g) ?? []).length;

// The page's button opens a window of 500 × 200, wider than the dock: it is
// drawn over the page with its title as wide as the page area allows (its
// page's viewport too), a click in it reaches its server, and its close
// button closes it: its page stops running and it is gone from the agent's
// popups.
async function sizedWindowSeenUsedAndClosed(what) {
  const closedBefore = popupLines();
  const win = await onPage(ref.boxes.win);
  await page.mouse.click(win.x, win.y);
  const popup = dock().getByRole("dialog", { name: "Popup: Sign-in window" });
  await popup.waitFor({ timeout: 15000 }).catch((e) => {
    throw new Error(`${what}: ${e.message}\n${logTail(/browser\.(popup|frame)|webview_frames/)}`);
  });
  await popup.locator(".browser-page[data-drawn='1']").waitFor({ timeout: 15000 });
  const pc = popup.locator("canvas.browser-canvas");
  const b = await pc.boundingBox();
  const room = await dock().locator(".browser-popup-layer").evaluate((el) => el.clientWidth);
  const width = Math.min(500, room - 32);
  assert.ok(width < 500, `${what}: the dock is narrower than the window (${room})`);
  assert.deepEqual([Math.round(b.width), Math.round(b.height)], [width, 200], `${what}: the window as wide as the dock allows`);
  await waitFor(() => seen.popSizes.at(-1) === `${width}x200`, `${what}: the window's viewport follows`, 10000, { detail: () => JSON.stringify(seen.popSizes) });
  let got;
  await waitFor(async () => near((got = await pixelAt(pc, 150, 150)), [240, 200, 20]), `${what}: the window's page drawn`, 15000, { detail: () => JSON.stringify(got) });
  // The opener is still drawn behind it.
  const behind = await pixelAt(canvas(), 8, 300);
  assert.ok(near(behind, [20, 160, 90]), `${what}: the opener behind the window: ${behind}`);
  await page.screenshot({ path: join(OUT, `browser-view-${LAYOUT}-window.png`) });
  const clicks = seen.popClicks;
  await page.mouse.click(b.x + 100, b.y + 50);
  await waitFor(() => seen.popClicks === clicks + 1, `${what}: the click in the window at its server`, 10000);
  await popup.getByRole("button", { name: "Close popup" }).click();
  await popup.waitFor({ state: "detached" });
  await waitFor(() => popupLines() === closedBefore + 1, `${what}: the window's page closed`, 10000, { detail: () => logTail(/browser\.popup/) });
  // Its page no longer runs, while the opener's does.
  let t = seen.ticks;
  await waitFor(() => seen.ticks >= t + 3, `${what}: the opener's ticks`);
  const popTicks = seen.popTicks;
  t = seen.ticks;
  await waitFor(() => seen.ticks >= t + 5, `${what}: more of the opener's ticks`);
  assert.equal(seen.popTicks, popTicks, `${what}: no tick of the closed window`);
  assert.deepEqual((await pageInvoke(page, "plugin:agents|browser_popups", { agentId: "chat-1" })).value, []);
  await drawnLikeReference(ref, `${what}: the opener after the window closed`);
}

test("a window the page opens with a size is drawn over the page with its title, used there and closed there", async () => {
  await sizedWindowSeenUsedAndClosed("the window");
});

test("the page's right-click menu is the dock's own, without developer tools, and its entries work", async () => {
  const field = await onPage(ref.boxes.name);
  await page.mouse.click(field.x, field.y, { button: "right" });
  const menu = dock().getByRole("menu", { name: "Page menu" });
  await menu.waitFor({ timeout: 10000 });
  const entries = await menu.getByRole("menuitem").allTextContents();
  for (const e of ["Back", "Forward", "Reload", "Copy", "Paste", "Select all"]) assert.ok(entries.includes(e), `${e} in ${entries}`);
  assert.ok(!entries.some((e) => /inspect|devtools|developer/i.test(e)), `no developer-tools entry in ${entries}`);
  await page.screenshot({ path: join(OUT, `browser-view-${LAYOUT}-menu.png`) });
  // Reload loads the page again from its server.
  const loads = seen.loads;
  await menu.getByRole("menuitem", { name: "Reload" }).click();
  await menu.waitFor({ state: "detached" });
  await waitFor(() => seen.loads === loads + 1, "the reload at the page's server", 10000);
  await drawnLikeReference(ref, "the page after the menu's reload");
  // Escape closes the menu without acting.
  await page.mouse.click(field.x, field.y, { button: "right" });
  await menu.waitFor();
  await page.keyboard.press("Escape");
  await menu.waitFor({ state: "detached" });
  assert.equal(seen.loads, loads + 1);
});

test("the app's chord closes the dock from the page, the frames stop, and the page is drawn again when it opens", async () => {
  // The app's own chords are the app's, also while the page has the keys.
  const field = await onPage(ref.boxes.name);
  await page.mouse.click(field.x, field.y);
  await page.keyboard.press("Control+Shift+B");
  await dock().waitFor({ state: "detached" });
  // The page keeps running (its ticks reach its server) and changing, and
  // no frame of it comes: the first ticks let what was on its way arrive.
  const ticks = () => seen.ticks;
  let t = ticks();
  await waitFor(() => ticks() >= t + 3, "the hidden page's ticks");
  const settled = sock.of("browser:frame").length;
  t = ticks();
  await waitFor(() => ticks() >= t + 5, "more of the hidden page's ticks");
  assert.equal(sock.of("browser:frame").length, settled, "no frames while the dock is closed");
  await openDock();
  await drawnLikeReference(ref, "the page after the dock opened again");
  const shown = sock.of("browser:frame").length;
  t = ticks();
  await waitFor(() => ticks() >= t + 5, "the shown page's ticks");
  assert.ok(sock.of("browser:frame").length > shown + 3, "the shown page's frames keep coming");
});

test("after the dock was hidden and shown again, the window opens, is used and closes there, and a refusal still says why", async () => {
  await sizedWindowSeenUsedAndClosed("the window after the dock opened again");
  await address().fill(app.url);
  await address().press("Enter");
  await dock().getByRole("alert").getByText(/was not opened: it is Quorrin's own address/).waitFor({ timeout: 10000 });
  assert.equal(await dock().getByRole("button", { name: "Stop" }).count(), 0, "no spinner");
  await address().fill(pageUrl());
  await address().press("Enter");
  await dock().getByRole("alert").waitFor({ state: "detached" });
  await drawnLikeReference(ref, "the page after the refusal, shown again");
});

test("the tab the agent holds stands under the veil with Take over, and pressing it gives the page back at once", async () => {
  const composer = pane().getByRole("textbox", { name: "Message" });
  await composer.fill("show the colour page");
  await composer.press("Enter");
  const prompt = pane().getByRole("dialog", { name: /^Allow / });
  const veil = dock().locator(".browser-shield");
  await waitFor(async () => (await veil.count()) > 0 || (await prompt.count()) > 0, "the tool's prompt or the hold", 40000, { detail: () => logTail(/browser\.|mcp/) });
  if ((await prompt.count()) > 0) await prompt.getByRole("button", { name: "Allow once" }).click();
  await veil.getByText("Claude is working in this tab", { exact: true }).waitFor({ timeout: 40000 });
  assert.match(app.log(), /INFO browser\.hold agent=chat-1 tab=\S+ outcome=held/);
  // A click under the veil does not reach the page.
  const clicks = seen.clicks;
  const press = await onPage(ref.boxes.press);
  await page.mouse.click(press.x, press.y);
  await veil.getByRole("button", { name: "Take over" }).click({ timeout: 10000 }).catch(async (e) => {
    await page.screenshot({ path: join(OUT, "browser-view-veil.png") });
    throw new Error(`${e.message}\n${logTail(/browser\.(hold|shield|open)/)}`);
  });
  await veil.waitFor({ state: "detached" });
  await waitFor(() => /INFO browser\.hold agent=chat-1 tab=\S+ outcome=released reason=takenOver/.test(app.log()), "the take-over in the log");
  assert.equal(seen.clicks, clicks, "the click under the veil stayed there");
  await drawnLikeReference(ref, "the page after the take-over");
  await page.mouse.click(press.x, press.y);
  await waitFor(() => seen.clicks === clicks + 1, "a click after the take-over at the page's server", 10000);
  const field = await onPage(ref.boxes.name);
  await page.mouse.click(field.x, field.y);
  await page.keyboard.type("mine now");
  await page.keyboard.press("Enter");
  await waitFor(() => seen.typed.includes("mine now"), "typing after the take-over at the page's server", 10000, { detail: () => JSON.stringify(seen.typed) });
  const snap = await pageInvoke(page, "plugin:agents|browser_tabs_snapshot", { agentId: "chat-1" });
  assert.deepEqual(snap.value.held, []);
});

// An agent that looked at a page in a turn that has ended, its dock never
// opened: the dock opened afterwards draws that tab at the dock's own size
// from its first frame, and clicks and typing reach it at once.
test("the dock opened after the agent's turn ended draws its tab at the dock's size and takes input at once", async () => {
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^peeker/ }).click();
  await page.waitForSelector(".pane.on .chat-pane[data-phase='ready']", { timeout: 40000 });
  assert.equal(await dock().count(), 0, "the dock starts closed");
  const composer = pane().getByRole("textbox", { name: "Message" });
  await composer.fill("peek at the quiet page");
  await composer.press("Enter");
  const prompt = pane().getByRole("dialog", { name: /^Allow / });
  await waitFor(async () => (await prompt.count()) > 0 || /INFO browser\.hold agent=peek-1 tab=\S+ outcome=released/.test(app.log()), "the tool's prompt or its end", 40000, { detail: () => logTail(/browser\.|mcp/) });
  if ((await prompt.count()) > 0) await prompt.getByRole("button", { name: "Allow once" }).click();
  await pane().getByText("Seen it.").waitFor({ timeout: 40000 });
  await waitFor(() => /INFO browser\.hold agent=peek-1 tab=\S+ outcome=released/.test(app.log()), "the tab let go at the turn's end", 20000, { detail: () => logTail(/browser\.(hold|open)/) });
  const r = watchCommands(page);
  const before = sock.of("browser:frame").length;
  await openDock();
  await dock().getByRole("tab", { name: "Quiet page" }).waitFor({ timeout: 15000 });
  const box = await canvas().boundingBox();
  const quiet = await reference(Math.round(box.width), Math.round(box.height));
  await drawnLikeReference(quiet, "the agent's tab in the dock opened after its turn");
  // Its first frame already has the dock's size, not the page's size from
  // before the dock.
  const first = sock.of("browser:frame").slice(before).find((f) => f?.agentId === "peek-1" && typeof f.data === "string");
  assert.ok(first, "a frame of the tab came");
  const [fw, fh, dpr] = await page.evaluate(async (data) => {
    const img = new Image();
    img.src = `data:image/jpeg;base64,${data}`;
    await img.decode();
    return [img.naturalWidth, img.naturalHeight, devicePixelRatio];
  }, first.data);
  assert.ok(Math.abs(fw - box.width * dpr) <= 2 && Math.abs(fh - box.height * dpr) <= 2,
    `first frame ${fw}x${fh}, the dock's page area ${box.width}x${box.height} at ${dpr}\n${logTail(/browser\.(open|bounds|detain|offscreen)|webview/)}`);
  const typed = seen.typed.length;
  const field = await onPage(quiet.boxes.name);
  await page.mouse.click(field.x, field.y);
  await page.keyboard.type("after the turn");
  await page.keyboard.press("Enter");
  await waitFor(() => seen.typed.length > typed && seen.typed.at(-1) === "after the turn", "typing in the dock at the page's server", 10000, {
    detail: () => JSON.stringify(seen.typed) + JSON.stringify(r.calls.filter((c) => /browser_(input|open|set_bounds)/.test(c.name)).slice(-8)) + logTail(/browser\.(open|bounds|input)/),
  });
});

// An agent looked at a page, then at another in a new tab, in a turn that
// has ended, its dock never opened: the dock opened afterwards lists the
// tab left behind under the title the app recorded for it (none since the
// agent's tool navigated it, so its address), not under a title its page
// had earlier; the tab in front has its page's own.
test("the dock opened after the agent looked at two pages lists the tab left behind by its recorded title", async () => {
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^looker/ }).click();
  await page.waitForSelector(".pane.on .chat-pane[data-phase='ready']", { timeout: 40000 });
  const composer = pane().getByRole("textbox", { name: "Message" });
  await composer.fill("look at two pages");
  await composer.press("Enter");
  const prompt = pane().getByRole("dialog", { name: /^Allow / });
  const done = pane().getByText("Saw both.");
  await waitFor(async () => (await done.count()) > 0 || (await prompt.count()) > 0, "the tool's prompt or the turn's end", 40000, { detail: () => logTail(/browser\.|mcp/) });
  while ((await done.count()) === 0) {
    if ((await prompt.count()) > 0) await prompt.getByRole("button", { name: "Allow once" }).click();
    await waitFor(async () => (await done.count()) > 0 || (await prompt.count()) > 0, "the next prompt or the turn's end", 40000, { detail: () => logTail(/browser\.|mcp/) });
  }
  await waitFor(() => /INFO browser\.hold agent=look-1 tab=\S+ outcome=released/.test(app.log()), "the tabs let go at the turn's end", 20000, { detail: () => logTail(/browser\.(hold|open)/) });
  await openDock();
  const tabs = dock().getByRole("tablist", { name: "Browser tabs" });
  await tabs.getByRole("tab", { name: "Second page" }).waitFor({ timeout: 15000 });
  const first = `http://127.0.0.1:${files.address().port}/first`;
  await tabs.getByRole("tab", { name: first, exact: true }).waitFor({ timeout: 5000 });
  assert.equal(await tabs.getByRole("tab", { name: "First page" }).count(), 0);
  await page.screenshot({ path: join(OUT, "browser-view-tab-left-behind.png") });
});
