// A chat agent driven through the page's own IPC, from inside the real
// quorrin's page in Chromium, against the real tillerd running the real
// Claude Code and Codex CLIs offline against the fake model server. The
// page's event socket is tapped, so every event below is one the page got.
// A raw client of the same engine follows the agent beside the page.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
// Node 20 has no WebSocket client that sends a header: the raw client is the
// `ws` package the fan-out bench pins.
import WebSocket from "../../bench/relay_baseline/node_modules/ws/index.js";
import { git, openBrowser, routeCommands, startEngine, startModel, startQuorrin, OUT, waitFor, openChat } from "./quorrin.mjs";

mkdirSync(OUT, { recursive: true });

const SCENARIO = {
  rules: [
    { when: { lastUserText: "codex, create the file" }, times: 1, reply: { toolUse: { name: "exec_command", input: { cmd: "touch codex-made.txt", sandbox_permissions: "require_escalated", justification: "make a file" } } } },
    { when: { lastUserText: "make a file", tools: true }, times: 1, reply: { toolUse: { name: "Bash", input: { command: "touch allowed-by-user.txt", description: "make a file" } } } },
    { when: { lastUserText: "remove a file", tools: true }, times: 1, reply: { toolUse: { name: "Bash", input: { command: "touch denied-by-user.txt", description: "remove a file" } } } },
    { when: { toolResult: true }, reply: { text: "the tool is done" } },
    { when: { lastUserText: "take your time" }, reply: { text: "a long answer that never ends", stallMs: 60000 } },
    { when: { lastUserText: "second" }, reply: { text: "second answer" } },
  ],
  default: { text: "first answer" },
};

let model, engine, app, browser, page, proj, clone, codexClone, tokenFile, tmuxDir;
const events = [];
let mark = 0;

before(async () => {
  app = await startQuorrin(async (dirs) => {
    const root = join(dirs.home, "..");
    model = await startModel(SCENARIO, root);
    engine = await startEngine(dirs, model);
    tokenFile = engine.appEnv.QUORRIN_TEST_ENGINE_TOKEN_FILE;
    proj = join(root, "work", "proj");
    mkdirSync(proj, { recursive: true });
    git(["init", "-q", "-b", "main"], proj);
    writeFileSync(join(proj, "README"), "the project\n");
    git(["add", "README"], proj);
    git(["commit", "-q", "-m", "one"], proj);
    clone = join(root, "clones", "dist-1");
    git(["clone", "-q", proj, clone], root);
    codexClone = join(root, "clones", "codex-1");
    git(["clone", "-q", proj, codexClone], root);
    const agent = (id, kind, extra) => ({ id, kind, label: id, createdAt: 1718000000, model: kind === "claude" ? "opus" : "sol", effort: "default", uiMode: "gui", permissionMode: "default", ...extra });
    const doc = {
      schemaVersion: 1,
      projects: [
        {
          id: "p1",
          name: "proj",
          path: proj,
          createdAt: 1718000000,
          agents: [
            agent("bare-1", "claude", { bare: true }),
            agent("dist-1", "claude", { bare: false, clonePath: clone }),
            agent("codex-1", "codex", { bare: false, clonePath: codexClone, permissionMode: "ask" }),
            agent("odd-1", "robot", { bare: true }),
          ],
        },
      ],
    };
    writeFileSync(join(dirs.data, "quorrin", "apps", "agents", "agents.json"), JSON.stringify(doc));
    // The app's tmux server of this PC, in a folder of this test's own.
    tmuxDir = join(root, "tmux");
    mkdirSync(tmuxDir, { mode: 0o700 });
    return { ...engine.appEnv, QUORRIN_TEST_GUI_ENGINE_READY_MS: "3000", TMUX_TMPDIR: tmuxDir };
  });
  browser = await openBrowser();
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.on("pageerror", (e) => console.log("pageerror:", e.message));
  await routeCommands(page);
  // Every frame the app sends the page's event socket, kept in order.
  await page.routeWebSocket(/\/events$/, (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((m) => server.send(m));
    server.onMessage((m) => {
      try {
        const v = JSON.parse(String(m));
        if (v && typeof v.event === "string") events.push(v);
      } catch {
        // not an event frame
      }
      ws.send(m);
    });
  });
  await page.goto(app.url);
  await page.waitForSelector("body[data-revealed='1']", { timeout: 20000 });
  await until(async () => (await call("gui_tillerd_status")).value?.kind === "ready", 30000, "the engine link");
});

after(async () => {
  if (tmuxDir) spawnSync("tmux", ["-L", "quorrin", "kill-server"], { env: { ...process.env, TMUX_TMPDIR: tmuxDir }, stdio: "ignore" });
  await browser?.close();
  await engine?.stop();
  model?.stop();
  await app?.stop();
});

const until = (pred, limitMs, what) => waitFor(pred, what, limitMs, { detail: () => app.log().slice(-3000) });

// One call as the page's IPC module makes it (a JSON body, or a raw body
// with its headers); a raw answer comes back as base64.
function call(cmd, args = {}, raw = null) {
  const name = cmd.includes("|") ? cmd : `plugin:agents|${cmd}`;
  return page.evaluate(
    async ({ name, args, raw }) => {
      const headers = { "x-quorrin-key": sessionStorage.getItem("quorrin.window-key") };
      let body;
      if (raw) {
        Object.assign(headers, raw.headers);
        headers["content-type"] = raw.type ?? "application/octet-stream";
        body = Uint8Array.from(atob(raw.body), (c) => c.charCodeAt(0));
      } else {
        headers["content-type"] = "application/json";
        body = typeof args === "string" ? args : JSON.stringify(args);
      }
      const res = await fetch(`/ipc/${encodeURIComponent(name)}`, { method: "POST", headers, body });
      const ok = res.headers.get("x-quorrin-ipc") === "ok";
      if ((res.headers.get("content-type") ?? "").startsWith("application/json")) return { ok, value: await res.json() };
      const bytes = new Uint8Array(await res.arrayBuffer());
      let s = "";
      for (const b of bytes) s += String.fromCharCode(b);
      return { ok, bytes: btoa(s) };
    },
    { name, args, raw },
  );
}
const ok = async (cmd, args) => {
  const r = await call(cmd, args);
  assert.ok(r.ok, `${cmd} ${JSON.stringify(args)}: ${JSON.stringify(r.value)}\n${app.log().slice(-2000)}`);
  return r.value;
};
const refused = async (cmd, args) => {
  const r = await call(cmd, args);
  assert.equal(r.ok, false, `${cmd} ${JSON.stringify(args)} was answered ${JSON.stringify(r.value)}`);
  return r.value;
};

function markNow() {
  mark = events.length;
}
// The first page event from the mark on that matches.
function nextEvent(pred, limitMs = 40000, what = "an event") {
  return until(() => events.slice(mark).find((e) => pred(e.event, e.payload)), limitMs, what);
}
const named = (event, needle = "") => (n, p) => n === event && JSON.stringify(p).includes(needle);
const record = (agent, type, needle = "") => (n, p) => n === `gui:event:${agent}` && p?.payload?.type === type && JSON.stringify(p.payload).includes(needle);
const method = (agent, m, needle = "") => (n, p) => n === `gui:event:${agent}` && p?.payload?.method === m && JSON.stringify(p.payload).includes(needle);
const hydrated = (agent) => (n, p) => n === `gui:event:${agent}` && p?.type === "hydrated";

// A raw client of the engine, subscribed to one agent.
async function rawClient(agent) {
  const token = readFileSync(tokenFile, "utf8").trim();
  const ws = new WebSocket(`ws://127.0.0.1:${engine.port}/ws`, { headers: { Authorization: `Bearer ${token}` } });
  const frames = [];
  ws.on("message", (m) => {
    try {
      frames.push(JSON.parse(String(m)));
    } catch {
      // binary or partial frames are not envelopes
    }
  });
  await new Promise((res, rej) => (ws.once("open", res), ws.once("error", rej)));
  ws.send(JSON.stringify({ v: 2, msg: { type: "hello", protocolVersion: 2, clientVersion: "test", clientRunId: "run-raw", clientLabel: "raw", capabilities: [] } }));
  await until(() => frames.some((f) => f.msg?.type === "welcome"), 10000, "the raw client's welcome");
  ws.send(JSON.stringify({ v: 2, agentId: agent, msg: { type: "subscribe" } }));
  return { frames, close: () => ws.close() };
}

const allowOrDeny = (agent, prompt, allow) => ({
  agentId: agent,
  payload: {
    type: "control_response",
    response: {
      subtype: "success",
      request_id: prompt.payload.request_id,
      response: allow ? { behavior: "allow", updatedInput: prompt.payload.request.input } : { behavior: "deny", message: "the user said no" },
    },
  },
});

test("Claude Code from the page: a streamed turn equal to a raw client's, a prompt allowed and one denied, an interrupt", async () => {
  const raw = await rawClient("bare-1");
  assert.equal(await ok("gui_subscribe", { agentId: "bare-1" }), null);
  const spawned = await ok("gui_spawn", { projectId: "p1", agentId: "bare-1" });
  assert.deepEqual(Object.keys(spawned), ["cwd", "resuming", "bare", "bareConfigDir", "heldByPeer", "settling", "peerTitle"]);
  assert.equal(spawned.cwd, proj);
  assert.equal(spawned.bare, true);
  assert.equal(spawned.peerTitle, null);

  markNow();
  assert.equal(await ok("gui_send", { agentId: "bare-1", content: "hello", messageId: "m-1" }), null);
  await nextEvent(named("gui:status", '"status":"busy"'), 40000, "busy");
  await nextEvent(record("bare-1", "result"), 40000, "the turn's result");
  await nextEvent(named("gui:send-outcome", '"messageId":"m-1","outcome":"accepted"'), 40000, "the send's outcome");
  // The turn streamed: partial records came before its result.
  const turn = events.slice(mark).filter((e) => e.event === "gui:event:bare-1" && e.payload?.payload?.type);
  const firstResult = turn.findIndex((e) => e.payload.payload.type === "result");
  assert.ok(turn.slice(0, firstResult).some((e) => e.payload.payload.type === "stream_event"), "no stream events before the result");
  // The page saw the turn's records in the order the raw client did.
  const kinds = new Set(["assistant", "result", "stream_event"]);
  const pageTurn = turn.map((e) => e.payload.payload).filter((r) => kinds.has(r.type)).map((r) => JSON.stringify(r));
  await until(() => raw.frames.some((f) => f.msg?.payload?.type === "result"), 20000, "the raw client's result");
  const rawTurn = raw.frames.map((f) => f.msg?.payload).filter((r) => r && kinds.has(r.type)).map((r) => JSON.stringify(r));
  assert.ok(pageTurn.length >= 2, JSON.stringify(pageTurn));
  assert.deepEqual(pageTurn, rawTurn.slice(0, pageTurn.length));
  assert.ok(pageTurn.join("").includes("first answer"));
  raw.close();

  // A tool call the user allows runs; one the user denies does not, and
  // the model hears why.
  markNow();
  assert.equal(await ok("gui_send", { agentId: "bare-1", content: "make a file", messageId: "m-2" }), null);
  let prompt = await nextEvent(record("bare-1", "control_request"), 40000, "the permission prompt");
  await nextEvent(named("gui:status", '"status":"attention"'), 10000, "attention");
  assert.equal(await ok("gui_control_response", allowOrDeny("bare-1", prompt.payload, true)), null);
  await nextEvent(record("bare-1", "result"), 40000, "the allowed turn's result");
  assert.ok(existsSync(join(proj, "allowed-by-user.txt")));

  markNow();
  assert.equal(await ok("gui_send", { agentId: "bare-1", content: "remove a file", messageId: "m-3" }), null);
  prompt = await nextEvent(record("bare-1", "control_request"), 40000, "the second prompt");
  assert.equal(await ok("gui_control_response", allowOrDeny("bare-1", prompt.payload, false)), null);
  await nextEvent(record("bare-1", "result"), 40000, "the denied turn's result");
  assert.ok(!existsSync(join(proj, "denied-by-user.txt")));
  assert.ok(model.requests().some((r) => JSON.stringify(r.toolResultText ?? "").includes("the user said no")), "the refusal did not reach the model");

  // An interrupt mid-turn ends it, and the page shows the agent idle.
  markNow();
  assert.equal(await ok("gui_send", { agentId: "bare-1", content: "take your time", messageId: "m-4" }), null);
  await nextEvent(record("bare-1", "stream_event", "a long answer"), 40000, "the stalled answer");
  assert.equal(await ok("gui_interrupt", { agentId: "bare-1" }), null);
  await nextEvent(named("gui:status", '"status":"idle"'), 10000, "idle");
  await nextEvent(record("bare-1", "result"), 20000, "the interrupted turn's end");
  await until(() => /tillerd\.child_interrupt agent=bare-1/.test(engine.log()), 5000, "the engine's interrupt");
});

test("transcript pages back by windowStart, and an upload read back byte for byte", async () => {
  markNow();
  assert.equal(await ok("gui_hydrate", { projectId: "p1", agentId: "bare-1" }), null);
  const newest = await nextEvent(hydrated("bare-1"), 20000, "the newest page");
  assert.ok(JSON.stringify(newest.payload.records).includes("first answer"));
  markNow();
  assert.equal(await ok("gui_hydrate", { projectId: "p1", agentId: "bare-1", beforeByte: newest.payload.windowStart }), null);
  const older = await nextEvent(hydrated("bare-1"), 20000, "the page before");
  assert.ok(older.payload.windowStart <= newest.payload.windowStart);
  // 0 is an offset, not "none": nothing lies before the transcript's start.
  markNow();
  assert.equal(await ok("gui_hydrate", { projectId: "p1", agentId: "bare-1", beforeByte: 0 }), null);
  const first = await nextEvent(hydrated("bare-1"), 20000, "the page before byte 0");
  assert.equal(first.payload.windowStart, 0);
  assert.deepEqual(first.payload.records, []);
  markNow();
  assert.equal(await ok("gui_hydrate", { projectId: "p1", agentId: "bare-1", beforeByte: null }), null);
  assert.ok(JSON.stringify((await nextEvent(hydrated("bare-1"), 20000, "the newest page again")).payload.records).includes("first answer"));
  // Offsets that are no offsets are refused before anything goes out.
  for (const bad of [-1, 12.5, "7"]) {
    const text = await refused("gui_hydrate", { projectId: "p1", agentId: "bare-1", beforeByte: bad });
    assert.match(text, /^invalid args `beforeByte` for command `gui_hydrate`: /);
  }

  const bytes = Buffer.from([0, 1, 255, 0x20, 0x70, 0x6e, 0x67, 13, 10, 0x80, 0xfe]);
  const headers = { "x-vuvudazid-filename": encodeURIComponent("C:\\shots\\..pic one.png.."), "x-vuvudazid-agent-id": encodeURIComponent("bare-1"), "x-vuvudazid-upload-id": "up-1" };
  markNow();
  const up = await call("gui_upload", null, { headers, body: bytes.toString("base64") });
  assert.deepEqual(up, { ok: true, value: null });
  const uploaded = await nextEvent((n, p) => n === "gui:event:bare-1" && p?.type === "uploaded", 20000, "the upload's place");
  assert.equal(uploaded.payload.uploadId, "up-1");
  const stored = uploaded.payload.path;
  assert.ok(stored.startsWith(join(proj, ".git", "quorrin-pasted-images") + "/"), stored);
  assert.ok(stored.includes("pic one.png"), stored);
  assert.deepEqual(readFileSync(stored), bytes);
  const back = await call("gui_read_attachment", { projectId: "p1", agentId: "bare-1", path: stored });
  assert.equal(back.ok, true);
  assert.equal(back.bytes, bytes.toString("base64"));
  // Nothing else reads that way: a link, a way out, the folder itself.
  const pasted = join(proj, ".git", "quorrin-pasted-images");
  symlinkSync(join(proj, "README"), join(pasted, "link.png"));
  for (const p of [join(pasted, "link.png"), join(pasted, "..", "config"), pasted]) assert.equal(await refused("gui_read_attachment", { projectId: "p1", agentId: "bare-1", path: p }), "notAnUpload", p);

  // The upload's refusals, each with nothing written.
  const before = events.length;
  const cases = [
    [{ "x-vuvudazid-filename": "a.png" }, "missing x-vuvudazid-agent-id header"],
    [{ "x-vuvudazid-agent-id": "bare-1", "x-vuvudazid-filename": "a%zz.png" }, "x-vuvudazid-filename header is not valid percent-encoded UTF-8"],
    [{ "x-vuvudazid-agent-id": "bare-1", "x-vuvudazid-filename": "a.png", "x-vuvudazid-upload-id": "a.b" }, "not a valid upload id"],
    [{ "x-vuvudazid-agent-id": "bare-1", "x-vuvudazid-filename": "a.png", "x-vuvudazid-upload-id": "u".repeat(65) }, "not a valid upload id"],
  ];
  for (const [h, text] of cases) assert.deepEqual(await call("gui_upload", null, { headers: h, body: "eA==" }), { ok: false, value: text }, JSON.stringify(h));
  assert.deepEqual(await call("gui_upload", null, { headers: { "x-vuvudazid-agent-id": "bare-1", "x-vuvudazid-filename": "a.png" }, body: btoa("{}"), type: "application/json" }), { ok: false, value: "gui_upload expects a raw body" });
  await new Promise((r) => setTimeout(r, 300));
  assert.ok(!events.slice(before).some((e) => e.payload?.type === "uploaded"), "a refused upload was stored");
});

test("model and effort: ids exact, a new level relaunches, between levels it changes live, the next request names the model", async () => {
  const mainModel = () => model.requests().filter((r) => r.tools === true).map((r) => r.model).pop() ?? "";
  for (const [args, text] of [
    [{ model: "Opus", effort: null }, "harnessInvalidValue"],
    [{ model: "opus", effort: "auto" }, "harnessInvalidValue"],
    [{ model: "unknown" }, "unknownValue"],
  ])
    assert.equal(await refused("gui_set_model", { projectId: "p1", agentId: "bare-1", ...args }), text);

  let changed = await ok("gui_set_model", { projectId: "p1", agentId: "bare-1", model: "sonnet", effort: "high" });
  assert.equal(changed.model, "sonnet");
  assert.equal(changed.effort, "high");
  assert.match(app.log(), /gui\.effort_relaunch agent=bare-1 effort=high env_level= release=released/);
  assert.match(app.log(), /gui\.relaunch_respawn agent=bare-1 reason=effort outcome=spawned/);
  markNow();
  assert.equal(await ok("gui_send", { agentId: "bare-1", content: "second", messageId: "m-5" }), null);
  await nextEvent(record("bare-1", "result", "second answer"), 40000, "the turn after the relaunch");
  assert.match(mainModel(), /sonnet/);

  changed = await ok("gui_set_model", { projectId: "p1", agentId: "bare-1", model: "opus", effort: "high" });
  assert.equal(changed.model, "opus");
  assert.match(app.log(), /gui\.set_model agent=bare-1 model=opus effort=high env_level= live=true/);
  assert.equal(app.log().match(/gui\.effort_relaunch agent=bare-1/g).length, 1, "a live change relaunched");
  markNow();
  assert.equal(await ok("gui_send", { agentId: "bare-1", content: "second", messageId: "m-6" }), null);
  await nextEvent(record("bare-1", "result", "second answer"), 40000, "the turn after the live change");
  assert.match(mainModel(), /opus/);
  await page.screenshot({ path: join(OUT, "chat-ipc-01-after-claude-turns.png") });

  // A person opening the agent now sees the conversation those calls had.
  await openChat(page, "bare-1");
  await page.locator(".pane.on .msg.user").filter({ hasText: "make a file" }).first().waitFor({ timeout: 20000 });
  await page.locator(".pane.on .msg.assistant").filter({ hasText: "second answer" }).first().waitFor({ timeout: 20000 });
  await page.screenshot({ path: join(OUT, "chat-ipc-02-the-conversation-in-the-pane.png") });
});

test("an agent in its clone: message ids of 64 and 65 characters; to the terminal and back resumes the same session", async () => {
  const spawned = await ok("gui_spawn", { projectId: "p1", agentId: "dist-1" });
  assert.equal(spawned.cwd, clone);
  assert.equal(await ok("gui_subscribe", { agentId: "dist-1" }), null);
  const id64 = "a".repeat(64), id65 = "b".repeat(65);
  markNow();
  assert.equal(await ok("gui_send", { agentId: "dist-1", content: "hello", messageId: id64 }), null);
  await nextEvent(named("gui:send-outcome", id64), 40000, "the 64-character id's outcome");
  await nextEvent(record("dist-1", "result"), 40000, "the clone agent's result");
  markNow();
  assert.equal(await ok("gui_send", { agentId: "dist-1", content: "second", messageId: id65 }), null);
  await nextEvent(record("dist-1", "result", "second answer"), 40000, "the second result");
  assert.ok(!events.slice(mark).some((e) => e.event === "gui:send-outcome"), "a dropped id still got an outcome");

  const doc = () => JSON.parse(readFileSync(join(app.dirs.data, "quorrin", "apps", "agents", "agents.json"), "utf8"));
  const stored = (id) => doc().projects[0].agents.find((a) => a.id === id);
  const session = await until(() => stored("dist-1").claudeSessionId, 10000, "the recorded session");
  const term = await ok("gui_switch_to_terminal", { projectId: "p1", agentId: "dist-1" });
  assert.equal(term.uiMode, "terminal");
  assert.match(app.log(), /gui\.switch_to_terminal agent=dist-1 release=released session=kept/);
  assert.equal(await refused("gui_switch_to_terminal", { projectId: "p1", agentId: "dist-1" }), "notAGuiAgent");
  assert.equal(await refused("gui_switch_to_terminal", { projectId: "p1", agentId: "bare-1" }), "bareIsGuiOnly");
  // While its terminal session runs, the agent stays a terminal agent.
  const tmux = (...args) => spawnSync("tmux", ["-L", "quorrin", ...args], { env: { ...process.env, TMUX_TMPDIR: tmuxDir }, encoding: "utf8" });
  assert.equal(tmux("new-session", "-d", "-s", "quorrin-p1-dist-1", "sleep 120").status, 0);
  assert.equal(await refused("gui_reopen_as_gui", { projectId: "p1", agentId: "dist-1" }), "tuiStillRunning");
  assert.match(app.log(), /WARN gui\.reopen_refused agent=dist-1 reason=tui-alive/);
  assert.equal(tmux("has-session", "-t", "=quorrin-p1-dist-1").status, 0, "the terminal session was ended");
  assert.equal(stored("dist-1").uiMode, "terminal");
  tmux("kill-session", "-t", "=quorrin-p1-dist-1");
  const back = await ok("gui_reopen_as_gui", { projectId: "p1", agentId: "dist-1" });
  assert.equal(back.uiMode, "gui");
  assert.match(app.log(), /gui\.reopen_as_gui agent=dist-1 session=resumable source=stash/);
  const again = await ok("gui_spawn", { projectId: "p1", agentId: "dist-1" });
  assert.equal(again.resuming, true);
  markNow();
  assert.equal(await ok("gui_send", { agentId: "dist-1", content: "second", messageId: "m-7" }), null);
  await nextEvent(record("dist-1", "result", "second answer"), 40000, "the resumed turn");
  assert.equal(stored("dist-1").claudeSessionId, session);
  // The resumed conversation is the one before the switch.
  markNow();
  assert.equal(await ok("gui_hydrate", { projectId: "p1", agentId: "dist-1" }), null);
  const pageBack = await nextEvent(hydrated("dist-1"), 20000, "the resumed transcript");
  assert.equal(pageBack.payload.sessionId, session);
  assert.ok(JSON.stringify(pageBack.payload.records).includes("first answer"));

  // Which of the agent's paths exist.
  writeFileSync(join(clone, "here.txt"), "x");
  assert.deepEqual(await ok("gui_paths_exist", { projectId: "p1", agentId: "dist-1", paths: ["here.txt", "gone.txt", join(clone, "README")] }), [true, false, true]);
});

test("Codex from the page: a turn, a command approval answered, an interrupt", async (t) => {
  if (!existsSync(new URL("../harness/node_modules/.bin/codex", import.meta.url).pathname)) return t.skip("the Codex CLI is not installed (scripts/setup.sh)");
  assert.equal(await ok("gui_subscribe", { agentId: "codex-1" }), null);
  await ok("gui_spawn", { projectId: "p1", agentId: "codex-1" });
  markNow();
  assert.equal(await ok("gui_send", { agentId: "codex-1", content: "hello", messageId: "c-1" }), null);
  await nextEvent(method("codex-1", "turn/completed"), 60000, "Codex's turn");
  assert.ok(events.slice(mark).some((e) => method("codex-1", "item/agentMessage/delta")(e.event, e.payload)), "no streamed delta");
  await nextEvent(named("gui:send-outcome", '"messageId":"c-1","outcome":"accepted"'), 20000, "Codex's send outcome");

  markNow();
  assert.equal(await ok("gui_send", { agentId: "codex-1", content: "codex, create the file", messageId: "c-2" }), null);
  const asked = await nextEvent(method("codex-1", "item/commandExecution/requestApproval"), 60000, "the approval request");
  assert.equal(await ok("gui_control_response", { agentId: "codex-1", payload: { id: asked.payload.payload.id, result: { decision: "accept" } } }), null);
  await nextEvent(method("codex-1", "turn/completed"), 60000, "the approved turn");
  assert.ok(existsSync(join(codexClone, "codex-made.txt")));

  markNow();
  assert.equal(await ok("gui_send", { agentId: "codex-1", content: "take your time", messageId: "c-3" }), null);
  await nextEvent(method("codex-1", "item/agentMessage/delta"), 60000, "the stalled answer");
  assert.equal(await ok("gui_interrupt", { agentId: "codex-1" }), null);
  const ended = await nextEvent(method("codex-1", "turn/completed"), 20000, "the interrupted turn");
  assert.match(JSON.stringify(ended.payload), /interrupted/);
});

test("bad input is refused with nothing sent, observing subscribes once, and with the engine stopped each command says so", async () => {
  const sentBefore = model.requests().length;
  const cases = [
    ["gui_show_command", { projectId: "p1", agentId: "dist-1", runId: "r", rows: 70000, cols: 80 }, /^invalid args `rows` for command `gui_show_command`: /],
    ["gui_show_command", { projectId: "p1", agentId: "dist-1", runId: "r", rows: -1, cols: 80 }, /^invalid args `rows` for command `gui_show_command`: /],
    ["gui_show_command", { projectId: "p1", agentId: "dist-1", runId: "r", rows: 24.5, cols: 80 }, /^invalid args `rows` for command `gui_show_command`: /],
    ["gui_show_command", { agentId: "dist-1", runId: "r", rows: "x", cols: 80 }, /^command gui_show_command missing required key projectId$/],
    ["gui_send", { agentId: "dist-1" }, /^command gui_send missing required key content$/],
    ["gui_send", { agentId: 7, content: "x" }, /^invalid args `agentId` for command `gui_send`: /],
    ["gui_list_files", { projectId: "p1", agentId: "dist-1", query: "", limit: 4294967296 }, /^invalid args `limit` for command `gui_list_files`: /],
    ["gui_set_harness", { agentId: "dist-1", kind: 3 }, /^invalid args `kind` for command `gui_set_harness`: /],
    ["gui_spawn", { projectId: "p1", agentId: "odd-1" }, /^unknownAgentKind$/],
    ["gui_spawn", { projectId: "p9", agentId: "dist-1" }, /^project not found$/],
    ["gui_send", { agentId: "nobody", content: "x" }, /^agent not found$/],
    ["gui_hydrate", { projectId: "p1", agentId: "nobody" }, /^agent not found$/],
  ];
  for (const [cmd, args, want] of cases) assert.match(String(await refused(cmd, args)), want, `${cmd} ${JSON.stringify(args)}`);
  // A raw body where arguments are read is refused at the first of them.
  const rawArgs = await call("gui_send", null, { headers: {}, body: btoa("hello") });
  assert.equal(rawArgs.ok, false);
  assert.match(rawArgs.value, /^command gui_send expected a value for key agentId but the IPC call used a bytes payload$/);
  assert.equal(model.requests().length, sentBefore, "a refused call reached the model");

  // Nothing to wait for: answered at once.
  const t0 = Date.now();
  assert.equal(await ok("gui_await_settled", { agentId: "dist-1" }), null);
  assert.ok(Date.now() - t0 < 2000);

  // Observing goes to the engine once per agent, however often the page asks.
  assert.equal(await ok("gui_observe", { agentIds: ["odd-1", "nobody-2"] }), null);
  assert.equal(await ok("gui_observe", { agentIds: ["odd-1"] }), null);
  await until(() => /tillerd\.subscribe_no_child agent=odd-1/.test(engine.log()), 10000, "the engine's subscribe");
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(engine.log().match(/tillerd\.subscribe_no_child agent=odd-1/g).length, 1);

  // With the engine gone, the commands that need it say so.
  await engine.stop();
  await until(async () => (await call("gui_tillerd_status")).value?.kind !== "ready", 20000, "the link to notice");
  assert.equal(await refused("gui_interrupt", { agentId: "dist-1" }), "tillerd not connected");
  assert.equal(await refused("gui_control_response", { agentId: "dist-1", payload: {} }), "tillerd not connected");
  assert.equal(await refused("gui_hydrate", { projectId: "p1", agentId: "dist-1" }), "tillerd not connected");
  const caps = await ok("gui_capabilities");
  assert.deepEqual(caps.harnesses.map((h) => [h.kind, h.daemonReady, h.workflowControl]), [["claude", true, false], ["muse", false, false], ["codex", false, false]]);
});
