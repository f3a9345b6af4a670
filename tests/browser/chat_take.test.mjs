// Taking a chat thread over from the other install, in the page of the real
// quorrin: the stable flavour's engine (a real tillerd on its fixed port
// 3025, in this test's own network namespace) still serves the agent, the
// app attaches it as a peer, and the pane says the thread is held there.
// "Take over" while that engine's turn runs says so; once the turn is
// stopped that engine goes idle and the pane takes the thread over by
// itself, and the message the person sent meanwhile is answered by the
// app's own engine. The real Claude Code CLI runs offline
// against the fake model server in both engines.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
// Node 20 has no WebSocket client that sends a header: the raw client is the
// `ws` package the fan-out bench pins.
import WebSocket from "../../bench/relay_baseline/node_modules/ws/index.js";
import { git, openBrowser, routeCommands, startEngine, startModel, startQuorrin, OUT, waitFor, openChat } from "./quorrin.mjs";

mkdirSync(OUT, { recursive: true });

// The fixed port the other install's engine serves on: only ever inside a
// network namespace of this test's own (see CMakeLists.txt).
const LEGACY_PORT = 3025;
const REAL_CLAUDE = new URL("../harness/node_modules/.bin/claude", import.meta.url).pathname;

const SCENARIO = {
  rules: [
    { when: { lastUserText: "take your time" }, reply: { text: "a long answer that never ends", stallMs: 120000 } },
    { when: { lastUserText: "are you here now" }, reply: { text: "answered by this install" } },
    { when: { lastUserText: "over here then" }, reply: { text: "the parked thread answered here" } },
  ],
  default: { text: "ok" },
};

let model, engine, legacy, app, browser, clone, clone2, tokenFile;

// A raw client of the other install's engine, driving one agent there.
async function legacyClient(agent) {
  const token = readFileSync(tokenFile, "utf8").trim();
  const ws = new WebSocket(`ws://127.0.0.1:${LEGACY_PORT}/ws`, { headers: { Authorization: `Bearer ${token}` } });
  const frames = [];
  ws.on("message", (m) => {
    try {
      frames.push(JSON.parse(String(m)));
    } catch {
      // binary or partial frames are not envelopes
    }
  });
  await new Promise((res, rej) => (ws.once("open", res), ws.once("error", rej)));
  const send = (msg, agentId = agent) => ws.send(JSON.stringify({ v: 2, agentId, msg }));
  send({ type: "hello", protocolVersion: 2, clientVersion: "test", clientRunId: "run-stable", clientLabel: "stable install", capabilities: [] }, null);
  await waitFor(() => frames.some((f) => f.msg?.type === "welcome"), "the other engine's welcome");
  send({ type: "subscribe" });
  return { frames, send, close: () => ws.close() };
}

before(async () => {
  app = await startQuorrin(async (dirs) => {
    const root = join(dirs.home, "..");
    model = await startModel(SCENARIO, root);
    engine = await startEngine(dirs, model);
    tokenFile = engine.appEnv.QUORRIN_TEST_ENGINE_TOKEN_FILE;
    // The stable flavour is installed beside this app: its folder, and its
    // engine still running on its port with the agent's thread.
    mkdirSync(join(dirs.data, "com.quorrin"), { recursive: true });
    legacy = await startEngine(dirs, model, LEGACY_PORT, { name: "stable", legacy: true, env: { QUORRIN_TILLERD_FLAVOR: "stable" } });
    const proj = join(root, "work", "proj");
    mkdirSync(proj, { recursive: true });
    git(["init", "-q", "-b", "main"], proj);
    writeFileSync(join(proj, "README"), "the project\n");
    git(["add", "README"], proj);
    git(["commit", "-q", "-m", "one"], proj);
    clone = join(root, "clones", "held-1");
    git(["clone", "-q", proj, clone], root);
    clone2 = join(root, "clones", "held-2");
    git(["clone", "-q", proj, clone2], root);
    const doc = {
      schemaVersion: 1,
      projects: [
        {
          id: "p1",
          name: "proj",
          path: proj,
          createdAt: 1718000000,
          agents: [
            { id: "held-1", kind: "claude", label: "Held", createdAt: 1718000000, model: "opus", effort: "default", uiMode: "gui", bare: false, permissionMode: "default", clonePath: clone },
            { id: "held-2", kind: "claude", label: "Parked", createdAt: 1718000000, model: "opus", effort: "default", uiMode: "gui", bare: false, permissionMode: "default", clonePath: clone2 },
          ],
        },
      ],
    };
    writeFileSync(join(dirs.data, "quorrin", "apps", "agents", "agents.json"), JSON.stringify(doc));
    return { ...engine.appEnv, QUORRIN_TEST_GUI_ENGINE_READY_MS: "5000" };
  });
  browser = await openBrowser();
});

// The engines keep their logs under the app's folder, which the app's stop
// removes: they end first.
after(async () => {
  await browser?.close();
  await legacy?.stop();
  await engine?.stop();
  model?.stop();
  await app?.stop();
});

test("a thread the other install's engine holds is taken over from the page: refused mid-turn with why, then moved here", async () => {
  // The other install's engine runs the agent, mid-turn.
  const other = await legacyClient("held-1");
  other.send({ type: "spawn", argv: [REAL_CLAUDE, "-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose"], cwd: clone });
  await waitFor(() => legacy.log().includes("tillerd.child_spawn agent=held-1"), "the other engine's child", 30000, { detail: () => legacy.log() });
  other.send({ type: "userMessage", content: "take your time", messageId: "stable-1" });
  await waitFor(() => model.requests().some((r) => (r.lastUserText ?? "").includes("take your time")), "the other engine's turn", 60000, {
    detail: () => `${legacy.log().slice(-3000)}\nframes: ${JSON.stringify(other.frames).slice(-3000)}\nmodel: ${JSON.stringify(model.requests()).slice(-1000)}`,
  });
  await waitFor(() => app.log().includes(`tillerd.peer_attached port=${LEGACY_PORT}`), "the peer attached", 30000, { detail: () => app.log().split("\n").filter((l) => /peer|3025|engine\./.test(l)).join("\n") });

  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.on("pageerror", (e) => console.log("pageerror:", e.message));
  await routeCommands(page);
  await page.goto(app.url);
  await page.waitForSelector(".agents-view[data-initializing='0']", { timeout: 20000 });
  const pane = await openChat(page, "Held", { ready: false });
  const held = pane.getByRole("status").filter({ hasText: "This thread is open in Quorrin. Take it over to continue here; what you send meanwhile waits." });
  await held.waitFor({ timeout: 40000 }).catch(async (e) => {
    await page.screenshot({ path: join(OUT, "chat-take-held-failed.png") });
    throw new Error(`${e.message}\n${app.log().slice(-3000)}`);
  });
  assert.match(app.log(), /gui\.spawn_held_by_peer agent=held-1 peer=Quorrin/);
  await page.screenshot({ path: join(OUT, "chat-take-held.png") });

  // Its MCP servers are the other install's harness's to list: the sheet
  // says how to manage them here.
  const composer = pane.getByRole("textbox", { name: "Message" });
  await composer.fill("/mcp");
  await composer.press("Enter");
  const mcp = page.getByRole("dialog", { name: "MCP servers" });
  await mcp.getByText("This thread is open in another install. Take it over to manage its MCP servers.").waitFor();
  assert.equal(await mcp.getByText("Reading MCP servers…").count(), 0);
  await mcp.getByRole("button", { name: "Close MCP servers" }).click();
  await mcp.waitFor({ state: "detached" });

  // Mid-turn there: the other engine keeps the thread and the pane says why.
  await held.getByRole("button", { name: "Take over" }).click();
  await held.getByRole("alert").filter({ hasText: "Quorrin is still working in this thread (turn). Try again when it is done." }).waitFor({ timeout: 30000 });
  assert.match(legacy.log(), /tillerd\.release_if_idle agent=held-1 outcome=busy/);
  assert.match(app.log(), new RegExp(`gui\\.take agent=held-1 outcome=peerBusy peer=${LEGACY_PORT} `));

  // What the person sends meanwhile waits, shown in the conversation.
  await composer.fill("are you here now");
  await composer.press("Enter");
  await pane.locator(".msg.user").filter({ hasText: "are you here now" }).waitFor();
  assert.equal(model.requests().filter((r) => (r.lastUserText ?? "").includes("are you here now")).length, 0);

  // Its turn stopped, the other engine goes idle and the pane asks again by
  // itself: the thread moves here, the other engine ends its child, and the
  // app's own engine answers the message that waited.
  other.send({ type: "interrupt" });
  await waitFor(() => other.frames.some((f) => f.agentId === "held-1" && f.msg?.payload?.type === "result"), "the other engine's turn to end", 30000);
  await pane.getByRole("status").filter({ hasText: "This thread is open in Quorrin." }).waitFor({ state: "detached", timeout: 40000 }).catch(async (e) => {
    throw new Error(`${e.message}\n${await pane.textContent()}\n${app.log().slice(-3000)}`);
  });
  assert.match(app.log(), /ui\.peer_idle_retry agent=held-1 what=take/);
  await page.waitForSelector(".pane.on .chat-pane[data-phase='ready']", { timeout: 40000 });
  assert.match(legacy.log(), /tillerd\.release_if_idle agent=held-1 outcome=released/);
  assert.match(app.log(), new RegExp(`gui\\.take agent=held-1 outcome=taken peer=${LEGACY_PORT} hadChild=true`));
  await pane.getByText("answered by this install").waitFor({ timeout: 40000 });
  assert.equal(await pane.locator(".msg.user").filter({ hasText: "are you here now" }).count(), 1);
  assert.match(engine.log(), /tillerd\.child_spawn agent=held-1/);
  await page.screenshot({ path: join(OUT, "chat-take-taken.png") });
  other.close();
  await page.close();
});

// The other install lets its child of a thread go while a message waits
// here: its engine says the agent went idle, the pane looks again, finds
// the thread free, and connects here; the message that waited is sent.
test("a message waiting for the other install's thread is sent once that install lets the thread go", async () => {
  const other = await legacyClient("held-2");
  other.send({ type: "spawn", argv: [REAL_CLAUDE, "-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose"], cwd: clone2 });
  await waitFor(() => legacy.log().includes("tillerd.child_spawn agent=held-2"), "the other engine's child", 30000, { detail: () => legacy.log() });
  await waitFor(() => other.frames.some((f) => f.agentId === "held-2" && f.msg?.type === "spawned"), "the other engine's spawned", 30000);
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await routeCommands(page);
  await page.goto(app.url);
  await page.waitForSelector(".agents-view[data-initializing='0']", { timeout: 20000 });
  const pane = await openChat(page, "Parked", { ready: false });
  const held = pane.getByRole("status").filter({ hasText: "This thread is open in Quorrin." });
  await held.waitFor({ timeout: 40000 }).catch((e) => {
    throw new Error(`${e.message}\n${app.log().slice(-3000)}`);
  });
  const composer = pane.getByRole("textbox", { name: "Message" });
  await composer.fill("over here then");
  await composer.press("Enter");
  await pane.locator(".msg.user").filter({ hasText: "over here then" }).waitFor();
  other.send({ type: "release" });
  await held.waitFor({ state: "detached", timeout: 40000 }).catch(async (e) => {
    throw new Error(`${e.message}\n${await pane.textContent()}\n${app.log().slice(-3000)}`);
  });
  assert.match(app.log(), /ui\.peer_idle_retry agent=held-2 what=spawn/);
  await pane.getByText("the parked thread answered here").waitFor({ timeout: 40000 });
  assert.match(engine.log(), /tillerd\.child_spawn agent=held-2/);
  assert.equal(await pane.locator(".msg.user").filter({ hasText: "over here then" }).count(), 1);
  await page.screenshot({ path: join(OUT, "chat-take-released.png") });
  other.close();
  await page.close();
});
