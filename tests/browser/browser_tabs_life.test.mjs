// What hostile or failing pages do to the built-in browser's tabs, in
// Chromium against the real quorrin, the real tillerd and the real Claude
// Code CLI offline, over pages of the test's own server:
// - windows a page opens with a size: one asking more than the dock can
//   draw gets the dock's page area, a page asking hundreds gets a few, and
//   they end with the tab that opened them (the agent's browser closed, the
//   agent removed): their pages stop running and nobody lists them;
// - the agent navigating back to its page after a failed navigation loads
//   it again (its server sees the request) and answers its own status and
//   title, the failed one no title of the page before;
// - the dock opened with the chat's "Claude is using the browser" shows the
//   tab the agent works in, not a blank one beside it.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { closeAll, freePort, git, gitRepo, openAgentsView, openBrowser, OUT, pageInvoke, startEngine, startModel, startQuorrin, waitFor, writeDocument } from "./quorrin.mjs";

mkdirSync(OUT, { recursive: true });

let model, engine, app, browser, page, sock, files, deadPort;
// Per popup name: its beacons and the viewport it reported.
const beacons = new Map();
const sizes = new Map();
const loads = [];

// The opener asks for its windows as soon as it runs (no gesture), each
// page beaconing twice a second and telling its viewport.
const OPENER = (mode) => `<!doctype html><title>Opener ${mode}</title><p>opener</p><script>
const mode = ${JSON.stringify(mode)};
let opened = 0;
const ask = (n, w, h) => { if (window.open("/beacon?n=" + n, "w" + n, "width=" + w + ",height=" + h)) opened++; };
if (mode === "huge") ask("huge", 16385, 16385);
else for (let i = 0; i < 300; i++) ask("m" + i, 300, 200);
fetch("/opened?n=" + opened);
</script>`;
const BEACON = `<!doctype html><title>Beacon</title><body style="margin:0;background:rgb(240,200,20)"><script>
const n = new URLSearchParams(location.search).get("n");
fetch("/size?n=" + n + "&w=" + innerWidth + "&h=" + innerHeight);
setInterval(() => fetch("/beat?n=" + n), 500);
</script>`;

function startFiles() {
  const server = createServer((req, res) => {
    const url = new URL(req.url, "http://x");
    const q = (k) => url.searchParams.get(k);
    const html = (body) => res.writeHead(200, { "content-type": "text/html; charset=utf-8", "cache-control": "no-store" }).end(body);
    loads.push(url.pathname);
    if (url.pathname === "/opener") return html(OPENER(q("mode")));
    if (url.pathname === "/beacon") return html(BEACON);
    if (url.pathname === "/a") return html("<!doctype html><title>Page A</title><p>the agent's page</p>");
    if (url.pathname === "/beat") beacons.set(q("n"), (beacons.get(q("n")) ?? 0) + 1);
    else if (url.pathname === "/size") sizes.has(q("n")) || sizes.set(q("n"), [Number(q("w")), Number(q("h"))]);
    else if (url.pathname !== "/opened") return res.writeHead(404).end();
    res.writeHead(204).end();
  });
  return new Promise((r) => server.listen(0, "127.0.0.1", () => r(server)));
}
const origin = () => `http://127.0.0.1:${files.address().port}`;
const beatCount = () => [...beacons.values()].reduce((a, b) => a + b, 0);

before(async () => {
  deadPort = await freePort();
  app = await startQuorrin(async (dirs) => {
    const root = join(dirs.home, "..");
    files = await startFiles();
    const nav = (url) => ({ toolUse: { name: "mcp__quorrin-browser__browser_navigate", input: { url } } });
    model = await startModel({ rules: [
        { when: { lastUserText: "walk the pages", toolResult: false }, times: 1, reply: nav(`${origin()}/a`) },
        { when: { toolResultText: 'title="Page A" status=loaded' }, times: 1, reply: nav(`http://127.0.0.1:${deadPort}/b`) },
        { when: { toolResultText: "status=failed" }, times: 1, reply: nav(`${origin()}/a`) },
        // Back on its page: the turn goes on, holding the tab.
        { when: { toolResultText: 'title="Page A" status=loaded' }, times: 1, reply: { text: "Back on A", stallMs: 60000 } },
      ], default: { text: "Noted." } }, root);
    engine = await startEngine(dirs, model);
    const proj = join(root, "work", "demo");
    gitRepo(proj, "demo\n");
    const clone = join(root, "clones", "chat-1");
    git(["clone", "-q", proj, clone], root);
    const agent = { kind: "claude", createdAt: 1718000002, model: "opus", effort: "default", uiMode: "gui", bare: false, permissionMode: "acceptEdits" };
    // The one removed works in the project's own folder: nothing to clean.
    const agents = [{ ...agent, id: "chat-1", label: "walker", clonePath: clone }, { ...agent, id: "chat-2", label: "popper", inPlace: true }];
    writeDocument(dirs, { schemaVersion: 1, projects: [{ id: "p-demo", name: "demo", path: proj, createdAt: 1718000000, agents }] });
    return { ...engine.appEnv, QUORRIN_TEST_GUI_ENGINE_READY_MS: "5000" };
  });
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
const logTail = (re) => app.log().split("\n").filter((l) => re.test(l)).slice(-25).join("\n");
const popups = async (agentId) => (await pageInvoke(page, "plugin:agents|browser_popups", { agentId })).value;

async function openPane(label) {
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: new RegExp(`^${label}`) }).click();
  await page.waitForSelector(".pane.on .chat-pane[data-phase='ready']", { timeout: 40000 });
}
async function goTo(url) {
  const address = dock().getByRole("textbox", { name: "Address bar" });
  await address.fill(url);
  await address.press("Enter");
}

// Once the windows are closed: what was on its way lands, then no beacon
// comes for a few of their periods, and the agent has none.
async function beaconsStop(what) {
  await new Promise((r) => setTimeout(r, 1500));
  const settled = beatCount();
  await new Promise((r) => setTimeout(r, 3000));
  assert.equal(beatCount(), settled, `${what}: no beacon of a closed window\n${logTail(/browser\.(popup|unload)|remov/)}`);
  assert.deepEqual(await popups("chat-2"), [], `${what}: no window listed`);
}

let area;
const within = ([w, h]) => w <= Math.round(area.width) && h <= Math.round(area.height);

test("a window far larger than any dock is made at the dock's page area, its page laid out there from its first line", async () => {
  await openPane("popper");
  await pane().getByRole("button", { name: /^Open the in-app browser/ }).click();
  await dock().waitFor();
  area = await dock().locator(".browser-view").boundingBox();
  await goTo(`${origin()}/opener?mode=huge`);
  await waitFor(() => sizes.has("huge"), "the huge window's page runs", 20000, { detail: () => logTail(/browser\.popup/) });
  const made = sock.of("browser:popup_window").find((e) => e.open);
  assert.ok(made && within([made.width, made.height]), `made at ${made?.width} x ${made?.height}, the page area ${area.width} x ${area.height}`);
  assert.ok(within(sizes.get("huge")), `its page's first viewport ${sizes.get("huge")}`);
});

test("the agent's browser closed: the windows its tab opened stop and are gone", async () => {
  await waitFor(() => (beacons.get("huge") ?? 0) >= 2, "the huge window's beacons");
  await pageInvoke(page, "plugin:agents|browser_close_all", { agentId: "chat-2" });
  await beaconsStop("after the agent's browser closed");
});

test("a page asking three hundred windows at once gets a few, the rest refused", async () => {
  // Whatever the last test left open goes first (it fails before here).
  for (const w of await popups("chat-2")) await pageInvoke(page, "plugin:agents|browser_popup_close", { label: w.label });
  const asked = () => (app.log().match(/INFO browser\.popup agent=chat-2 host=127\.0\.0\.1 outcome=(window|refused)/g) ?? []).length;
  const before = asked();
  await goTo(`${origin()}/opener?mode=many`);
  // Each window is decided in turn (a refused one is closed unrun): some
  // dozens asked are enough to count what opened.
  await waitFor(() => asked() >= before + 40, "the opener's windows asked for", 30000, { detail: () => logTail(/browser\.(open|popup)/) });
  await new Promise((r) => setTimeout(r, 1000));
  const open = (await popups("chat-2")).length;
  const ran = [...sizes.keys()].filter((n) => n.startsWith("m")).length;
  assert.ok(open >= 1 && open <= 4, `windows open: ${open}`);
  assert.ok(ran <= 4, `window pages that ran: ${ran}`);
});

test("the agent removed: the windows its tabs opened stop and are gone", async () => {
  await waitFor(async () => (await popups("chat-2")).length > 0, "the agent's windows open", 10000);
  const removed = await pageInvoke(page, "plugin:agents|agent_remove", { projectId: "p-demo", agentId: "chat-2", promoteFiles: [] });
  assert.ok(removed.ok, `the agent removed: ${JSON.stringify(removed)}\n${logTail(/agent_remove|release|peer/)}`);
  await beaconsStop("after the agent was removed");
});

test("the agent's navigation after a failed one loads its page and answers its own status and title; the dock opens on its tab", async () => {
  await openPane("walker");
  const composer = pane().getByRole("textbox", { name: "Message" });
  await composer.fill("walk the pages");
  await composer.press("Enter");
  // The tool's prompts, if the CLI asks, are allowed as they come.
  const results = () => model.requests().map((r) => r.toolResultText).filter((t) => t && t.includes("Navigated."));
  await waitFor(async () => {
    const prompt = pane().getByRole("dialog", { name: /^Allow / });
    if ((await prompt.count()) > 0) await prompt.getByRole("button", { name: "Allow once" }).click().catch(() => {});
    return results().length >= 3;
  }, "three navigations answered", 90000, { detail: () => JSON.stringify(results()) + "\n" + logTail(/browser\.|mcp/) });
  const [first, failed, back] = results();
  assert.match(first, /title="Page A" status=loaded/);
  assert.match(failed, /host=127\.0\.0\.1 title="" status=failed/);
  assert.match(back, /title="Page A" status=loaded/, "the way back loads");
  assert.equal(loads.filter((p) => p === "/a").length, 2, "the page's server saw the second load");

  // The agent still works in its tab: the chat says so, and pressing that
  // opens the dock on it.
  const using = pane().getByRole("button", { name: "Claude is using the browser" });
  await using.waitFor({ timeout: 20000 });
  await using.click();
  await dock().waitFor();
  const selected = dock().getByRole("tab", { selected: true });
  let tabs = [];
  await waitFor(async () => (tabs = await dock().getByRole("tab").allTextContents()) && (await selected.textContent()) === "Page A", "the agent's tab is the dock's", 15000, { detail: () => JSON.stringify(tabs) });
  assert.deepEqual(await dock().getByRole("tab").allTextContents(), ["Page A"], "no blank tab beside it");
  await dock().locator(".browser-view > .browser-page[data-drawn='1']").waitFor({ timeout: 20000 });
  await page.screenshot({ path: join(OUT, "browser-tabs-life-agent-tab.png") });
});
