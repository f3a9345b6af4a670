// What the chat pane and the sidebar say of an agent from the app's and the
// engine's words, in Chromium against the real quorrin, tillerd and Claude
// Code and Codex CLIs offline against the fake model server: a Rere Doru
// agent whose CLI is not there; dialogs at 1200 × 700; Codex's sign-in
// looked for on the side its CLI runs on; the engine's auto-continue after a
// usage limit (the fake harness as Claude Code, which the real CLI cannot be
// made to hit); the browser a turn drives; a Codex permission pick undone.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { appendFileSync, mkdirSync, readdirSync, readFileSync, readlinkSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { writeFile } from "node:fs/promises";
import { join } from "node:path";
import { OUT, STANDINS, closeAll, treeGiven, writeScript, git, gitRepo, openAgentsView, openBrowser, openChat, sidewaysOverflow, signal, startEngine, startModel, startQuorrin, waitFor, watchCommands, writeDocument } from "./quorrin.mjs";

const FAKE_HARNESS = treeGiven("QUORRIN_FAKE_HARNESS");
const REAL_CODEX = new URL("../harness/node_modules/.bin/codex", import.meta.url).pathname;
let model, engine, app, browser, page, sock, root, gate, transcript;
const count = (re) => (app.log().match(new RegExp(re, "g")) ?? []).length;
const RESYNC_SESSION = "5e1a2b3c-4d5e-4f60-8a7b-9c0d1e2f3a4b";

// A user record appended to the rereader's transcript, as its CLI writes one.
function transcriptAdd(text) {
  const uuid = `00000000-0000-4000-8000-${String(++transcript.n).padStart(12, "0")}`;
  const line = { parentUuid: transcript.parent, cwd: transcript.cwd, sessionId: RESYNC_SESSION, uuid, timestamp: new Date(Date.UTC(2026, 11, 1, 9, transcript.n)).toISOString(), type: "user", message: { role: "user", content: text } };
  transcript.parent = uuid;
  appendFileSync(transcript.file, JSON.stringify(line) + "\n");
}

before(async () => {
  app = await startQuorrin(async (dirs) => {
    root = join(dirs.home, "..");
    model = await startModel({ rules: [], default: { text: "ok" } }, root);
    // The real Codex CLI; the app server of the "waiter" agent holds at its
    // first start until the test opens the gate.
    gate = join(root, "codex-gate");
    assert.equal(spawnSync("mkfifo", [gate]).status, 0);
    mkdirSync(join(root, "bin"), { recursive: true });
    writeScript(
      join(root, "bin", "codex"),
      `#!/bin/sh\ncase "$PWD $*" in\n  *"/clones/slow-1 "*app-server*) [ -e '${gate}.done' ] || { read go < '${gate}'; : > '${gate}.done'; } ;;\nesac\nexec '${REAL_CODEX}' "$@"\n`,
    );
    engine = await startEngine(dirs, model);
    const proj = join(root, "work", "events");
    gitRepo(proj, "events\n");
    const agent = (id, kind, label, permissionMode) => {
      const clone = join(root, "clones", id);
      git(["clone", "-q", proj, clone], root);
      return { id, kind, label, createdAt: 1718000000, model: { muse: "muse-spark-1.3", codex: "sol" }[kind] ?? "opus", effort: "default", uiMode: "gui", bare: false, permissionMode, clonePath: clone };
    };
    // A Claude chat resumed from a transcript the test writes to.
    const reread = { ...agent("resync-1", "claude", "rereader", "default"), claudeSessionId: RESYNC_SESSION };
    const tdir = join(dirs.home, ".claude", "projects", reread.clonePath.replace(/[^a-zA-Z0-9]/g, "-"));
    mkdirSync(tdir, { recursive: true });
    transcript = { file: join(tdir, `${RESYNC_SESSION}.jsonl`), cwd: reread.clonePath, parent: null, n: 0 };
    writeFileSync(transcript.file, "");
    transcriptAdd("[r1] the first record");
    writeDocument(dirs, {
      schemaVersion: 1,
      projects: [{ id: "p1", name: "events", path: proj, createdAt: 1718000000, agents: [agent("muse-1", "muse", "muser", "askMe"), agent("chat-1", "claude", "helper", "default"), agent("codex-1", "codex", "coder", "ask"), agent("slow-1", "codex", "waiter", "ask"), reread] }],
    });
    return { ...engine.appEnv, QUORRIN_TEST_GUI_ENGINE_READY_MS: "5000" };
  });
  browser = await openBrowser();
  ({ page, sock } = await openAgentsView(browser, app, { width: 1200, height: 700 }));
});

after(() => closeAll({ browser, engine, model, app }));

// No "muse" on the PATH the app and its engine run with: the pane says so
// once, and the sidebar never says "Working".
test("Rere Doru without its CLI says it is not installed, with Open Settings, and is not Working", async () => {
  const sidebar = page.getByRole("navigation", { name: "Projects" });
  const row = sidebar.locator(".agent-row", { has: page.locator(".agent-label", { hasText: "muser" }) });
  await openChat(page, "muser", { ready: false });
  const pane = page.locator(".pane.on");
  await pane.getByText("Rere Doru is not installed. Install it, then retry:").waitFor({ timeout: 30000 });
  await pane.getByRole("button", { name: "Open Settings" }).waitFor();
  await page.screenshot({ path: join(OUT, "chat-muse-not-installed.png") });
  // Its harness mark is Rere Doru's picture, from the app's own assets, in
  // its row and its pane's header; a Claude agent's is a dot.
  for (const mark of [row.locator(".mark"), pane.locator(".chat-header .mark")]) {
    const img = await mark.evaluate((el) => ({ tag: el.tagName, src: new URL(el.src, location.href).pathname, width: el.naturalWidth, height: el.naturalHeight, complete: el.complete }));
    assert.match(img.src, /^\/assets\/muse-[\w-]+\.png$/);
    assert.deepEqual([img.tag, img.width, img.height, img.complete], ["IMG", 256, 256, true]);
  }
  const helperRow = sidebar.locator(".agent-row", { has: page.locator(".agent-label", { hasText: "helper" }) });
  assert.equal(await helperRow.locator(".mark").evaluate((el) => el.tagName), "SPAN");
  assert.equal(await pane.getByText(/could not be restarted/).count(), 0);
  assert.notEqual(await row.getAttribute("data-status"), "busy");
  assert.equal(await row.getByText("Working").count(), 0);
  // A message sent anyway finds no harness: the pane says the same at
  // once (no three restarts), and the agent does not stay "Working".
  const refusals = () => count("gui\\.harness_not_installed agent=muse-1 binary=muse");
  const before = refusals();
  const composer = pane.getByRole("textbox", { name: "Message" });
  await composer.fill("hello there");
  await composer.press("Enter");
  // The failed turn says it in the app's words too, never the reason's code.
  const words = pane.getByText("Rere Doru is not installed. Install it, then retry:");
  await waitFor(async () => (await words.count()) === 2, "the failed turn's words beside the banner's", 30000, { detail: () => app.log().slice(-3000) });
  assert.equal(await pane.getByText(/harnessNotInstalled/).count(), 0);
  assert.equal(refusals(), before + 1);
  assert.equal(count("recover_exhausted agent=muse-1"), 0);
  await waitFor(async () => (await row.getAttribute("data-status")) !== "busy", "the row no longer Working", 10000);
  assert.equal(await row.getByText("Working").count(), 0);
  await page.screenshot({ path: join(OUT, "chat-muse-sent.png") });
  // Retry asks again and gets the same answer: one more refusal logged, the same words.
  const again = refusals();
  await pane.getByRole("button", { name: "Retry" }).click();
  await waitFor(() => refusals() > again, "the retry's refusal", 30000, { detail: () => app.log().slice(-3000) });
  await waitFor(async () => (await words.count()) === 2, "the banner's words again", 30000);
  assert.equal(await pane.getByText(/could not be restarted/).count(), 0);
  assert.notEqual(await row.getAttribute("data-status"), "busy");
});

// The harness's start is shown until the engine says it runs (the real
// Codex CLI, held at its first start), and its end until a send starts it
// again.
test("a chat says its harness is starting until it runs, and that it is not running once it ended, until a send starts it again", async () => {
  await openChat(page, "waiter", { ready: false });
  const pane = page.locator(".pane.on .chat-pane");
  const waiting = pane.getByText("Waiting for Codex to start…", { exact: true });
  const gone = pane.getByText("Codex is not running in this thread.", { exact: true });
  await waiting.waitFor({ timeout: 40000 }).catch(async (e) => {
    await page.screenshot({ path: join(OUT, "chat-harness-waiting-failed.png") });
    throw new Error(`${e.message}\n${app.log().slice(-3000)}`);
  });
  await page.screenshot({ path: join(OUT, "chat-harness-waiting.png") });
  await writeFile(gate, "go\n");
  await waiting.waitFor({ state: "detached", timeout: 40000 });
  assert.equal(await gone.count(), 0);
  // Its CLI ends while no turn runs: said as not running, with no notice.
  const clone = join(root, "clones", "slow-1");
  const pids = readdirSync("/proc").filter((p) => {
    try {
      return /^\d+$/.test(p) && readlinkSync(`/proc/${p}/cwd`) === clone && /codex/.test(readFileSync(`/proc/${p}/cmdline`, "utf8"));
    } catch {
      return false;
    }
  });
  assert.ok(pids.length > 0, "the Codex app server runs in the agent's clone");
  for (const pid of pids) signal(Number(pid), "SIGTERM");
  await gone.waitFor({ timeout: 30000 });
  await page.screenshot({ path: join(OUT, "chat-harness-not-running.png") });
  assert.equal(await pane.getByText("Codex exited mid-turn.").count(), 0);
  assert.equal(await waiting.count(), 0);
  // A send starts it again, and its turn is answered.
  const composer = pane.getByRole("textbox", { name: "Message" });
  await composer.fill("are you back?");
  await composer.press("Enter");
  await pane.locator(".msg.assistant").filter({ hasText: "ok" }).first().waitFor({ timeout: 60000 }).catch(async (e) => {
    await page.screenshot({ path: join(OUT, "chat-harness-restart-failed.png") });
    throw new Error(`${e.message}\n${app.log().slice(-3000)}`);
  });
  await gone.waitFor({ state: "detached", timeout: 10000 });
  assert.equal(await waiting.count(), 0);
});

// The warning before Codex's full access, opened from the chat header's
// one-line bar, wraps inside its dialog.
test("Enable full access? fits a 1200 × 700 window without a sideways scroll", async () => {
  await openChat(page, "coder");
  const pane = page.locator(".pane.on");
  await pane.getByRole("combobox", { name: "Permission mode" }).selectOption("fullAccess");
  const dialog = page.getByRole("dialog", { name: "Enable full access?" });
  await dialog.getByText("When Codex runs with full access").waitFor();
  await page.screenshot({ path: join(OUT, "chat-codex-full-access.png") });
  assert.deepEqual(await sidewaysOverflow(dialog), []);
  const box = await dialog.boundingBox();
  assert.ok(box.x >= 0 && box.x + box.width <= 1200, JSON.stringify(box));
  await dialog.getByRole("button", { name: "Cancel" }).click();
  await dialog.waitFor({ state: "detached" });
  assert.equal(await pane.getByRole("combobox", { name: "Permission mode" }).inputValue(), "ask");
});

// With This PC's distribution there, Codex runs in it: its sign-in counts
// where the distribution keeps it, not in the app's own HOME.
test("a Codex chat on This PC checks its sign-in in the distribution, where its CLI runs", async () => {
  const savedPath = process.env.PATH;
  process.env.PATH = `${STANDINS}:${process.env.PATH}`;
  let m, e, a, b, distroHome, appCodex;
  try {
    a = await startQuorrin(async (dirs) => {
      const root = join(dirs.home, "..");
      m = await startModel({ rules: [], default: { text: "ok" } }, root);
      e = await startEngine(dirs, m);
      const distro = join(dirs.data, "quorrin", "wsl-standin", "Quorrin");
      mkdirSync(join(distro, "etc", "quorrin"), { recursive: true });
      writeFileSync(join(distro, "etc", "quorrin", "distro.json"), JSON.stringify({ schemaVersion: 1, provisionRevision: 2, generation: "2", createdAtMs: 1766000000000, image: "Ubuntu-24.04" }));
      distroHome = join(distro, "home", "quorrin");
      mkdirSync(join(distroHome, ".codex"), { recursive: true });
      // The sign-in only in the distribution.
      appCodex = join(dirs.home, ".codex");
      renameSync(join(appCodex, "auth.json"), join(distroHome, ".codex", "auth.json"));
      const proj = join(root, "work", "side");
      gitRepo(proj, "side\n");
      const agent = (id, label) => {
        const clone = join(root, "clones", id);
        git(["clone", "-q", proj, clone], root);
        return { id, kind: "codex", label, createdAt: 1718000000, model: "sol", effort: "default", uiMode: "gui", bare: false, permissionMode: "ask", clonePath: clone };
      };
      writeDocument(dirs, { schemaVersion: 1, projects: [{ id: "p1", name: "side", path: proj, createdAt: 1718000000, agents: [agent("cx-1", "inside"), agent("cx-2", "outside")] }] });
      const env = { ...e.appEnv, QUORRIN_TEST_GUI_ENGINE_READY_MS: "5000" };
      // Its login shell finds the CLI, as an installed one is on its PATH.
      writeFileSync(join(distroHome, ".profile"), `PATH='${env.PATH}'\nexport PATH\n`);
      // The app's own environment names no Codex home: the distribution's HOME answers.
      delete env.CODEX_HOME;
      return env;
    });
    b = await openBrowser();
    const { page: p } = await openAgentsView(b, a, { width: 1200, height: 700 });
    await openChat(p, "inside", { detail: () => a.log().slice(-3000) });
    assert.equal(await p.locator(".pane.on").getByRole("region", { name: "Sign in to Codex" }).count(), 0);
    assert.doesNotMatch(a.log(), /gui\.harness_login_required agent=cx-1/);
    // Now only the app's own HOME has it: the next start is asked to sign in.
    rmSync(join(distroHome, ".codex", "auth.json"));
    writeFileSync(join(appCodex, "auth.json"), JSON.stringify({ OPENAI_API_KEY: "sk-quorrin-fake-model" }));
    await openChat(p, "outside", { ready: false });
    await p.locator(".pane.on").getByRole("region", { name: "Sign in to Codex" }).waitFor({ timeout: 30000 });
    assert.match(a.log(), /gui\.harness_login_required agent=cx-2 harness=codex/);
    await p.screenshot({ path: join(OUT, "chat-codex-signin-side.png") });
  } finally {
    process.env.PATH = savedPath;
    await closeAll({ browser: b, engine: e, model: m, app: a });
  }
});

// A usage limit the engine resumes by itself: the notice says when, the
// composer says messages wait until then, a message sent meanwhile is shown
// held, and at the time the engine sends it and the hold ends.
test("a usage limit the engine resumes by itself: auto-resuming at, messages held and then sent", async () => {
  let m, e, a, b;
  try {
    a = await startQuorrin(async (dirs) => {
      const root = join(dirs.home, "..");
      m = await startModel({ rules: [], default: { text: "ok" } }, root);
      const scenario = join(root, "claude-scenario.txt");
      writeFileSync(
        scenario,
        [
          "once json type=control_request request.subtype=initialize",
          '  emit {"type":"control_response","response":{"subtype":"success","request_id":${request_id},"response":{"models":[{"resolvedModel":"claude-opus-4-1"}]}}}',
          "on json type=control_request",
          '  emit {"type":"control_response","response":{"subtype":"success","request_id":${request_id},"response":{}}}',
          "once json type=user message.content.0.text=limit",
          '  emit {"type":"system","subtype":"init","session_id":"fake-s"}',
          '  emit {"type":"assistant","error":"rate_limit","message":{"content":[{"type":"text","text":"usage limit reached"}]}}',
          '  emit {"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":1000}}',
          '  emit {"type":"result","subtype":"success","is_error":true,"result":"Claude AI usage limit reached · resets 2030-01-01T10:00:00Z"}',
          "on json type=user",
          '  emit {"type":"assistant","message":{"content":[{"type":"text","text":"answered after the hold"}]}}',
          '  emit {"type":"result","subtype":"success"}',
          "",
        ].join("\n"),
      );
      mkdirSync(join(root, "bin"), { recursive: true });
      writeScript(join(root, "bin", "claude"), `#!/bin/sh\nexec '${FAKE_HARNESS}' "$@" --scenario '${scenario}'\n`);
      e = await startEngine(dirs, m);
      const proj = join(root, "work", "limit");
      gitRepo(proj, "limit\n");
      const clone = join(root, "clones", "lim-1");
      git(["clone", "-q", proj, clone], root);
      writeDocument(dirs, {
        schemaVersion: 1,
        projects: [{ id: "p1", name: "limit", path: proj, createdAt: 1718000000, agents: [{ id: "lim-1", kind: "claude", label: "limited", createdAt: 1718000000, model: "opus", effort: "default", uiMode: "gui", bare: false, permissionMode: "default", clonePath: clone }] }],
      });
      return { ...e.appEnv, QUORRIN_TEST_GUI_ENGINE_READY_MS: "5000" };
    });
    b = await openBrowser();
    const { page: p } = await openAgentsView(b, a, { width: 1200, height: 700 });
    await openChat(p, "limited", { detail: () => a.log().slice(-3000) });
    const pane = p.locator(".pane.on");
    const composer = pane.getByRole("textbox", { name: "Message" });
    await composer.fill("limit");
    await composer.press("Enter");
    await pane.getByText(/^Usage limit reached · auto-resuming at [A-Z][a-z]{2} \d{2}, \d{2}:\d{2}$/).waitFor({ timeout: 30000 });
    await waitFor(async () => /^Usage limit reached — messages send at [A-Z][a-z]{2} \d{2}, \d{2}:\d{2}$/.test((await composer.getAttribute("placeholder")) ?? ""), "the composer's hold", 10000);
    await composer.fill("after the reset");
    await composer.press("Enter");
    const held = pane.getByRole("list", { name: "Held until the usage limit resets" });
    await held.getByText("after the reset").waitFor({ timeout: 20000 });
    await p.screenshot({ path: join(OUT, "chat-auto-continue-held.png") });
    // At the time the engine sends what it held: the hold ends.
    // (The engine waits at least a minute after a reset it was told of.)
    await held.waitFor({ state: "detached", timeout: 90000 });
    await pane.locator(".msg.assistant").filter({ hasText: "answered after the hold" }).last().waitFor({ timeout: 20000 });
    assert.doesNotMatch((await composer.getAttribute("placeholder")) ?? "", /Usage limit reached/);
  } finally {
    await closeAll({ browser: b, engine: e, model: m, app: a });
  }
});

// Answers that come late: a refusal of a send the pane no longer tracks and
// a receipt of an upload it never asked for change nothing and are logged.
test("a stale send refusal and an unknown upload receipt are logged and change nothing", async () => {
  const pane = await openChat(page, "coder");
  const before = await pane.locator(".msg").count();
  await sock.inject("gui:event:codex-1", { type: "error", code: "childBusy", message: "busy", messageId: "gone-send-1" });
  await sock.inject("gui:event:codex-1", { type: "uploaded", uploadId: "gone-upload-1", path: "/tmp/nothing.png" });
  await waitFor(() => /INFO ui\.upload_receipt_unknown agent=codex-1 upload=gone-upload-1/.test(app.log()), "the unknown receipt logged", 10000, { detail: () => app.log().slice(-2000) });
  assert.match(app.log(), /INFO ui\.send_refused_stale agent=codex-1 send=gone-send-1/);
  assert.equal(await pane.locator(".msg").count(), before);
  assert.equal(await pane.locator(".attachment-tray .attachment").count(), 0);
});

// Records lost on the way to the page, as the engine says with "lagged":
// the pane reads its transcript again, at most once per 10 s (a lag inside
// them is read once they passed). The page's event socket closed and opened
// again reads nothing.
test("a lagged chat reads its transcript again at most once per 10 s, and a reopened event socket reads nothing", async () => {
  const pane = await openChat(page, "rereader", { ms: 60000, detail: () => app.log().slice(-3000) });
  const shown = (tag) => pane.locator(".msg.user").filter({ hasText: tag }).first().waitFor({ timeout: 30000 });
  await shown("[r1]");
  const seen = watchCommands(page);
  const hydrates = [];
  page.on("request", (r) => /gui_hydrate$/.test(r.url()) && hydrates.push(Date.now()));
  const lagged = () => sock.inject("gui:event:resync-1", { type: "error", code: "lagged", message: "stream gap; rehydrate" });
  transcriptAdd("[r2] lost on the way");
  await lagged();
  await shown("[r2]");
  assert.equal(hydrates.length, 1);
  // Two more lags at once: read once, 10 s after the read before.
  transcriptAdd("[r3] lost again");
  await lagged();
  await lagged();
  await shown("[r3]");
  assert.equal(hydrates.length, 2);
  assert.ok(hydrates[1] - hydrates[0] >= 9500, `read again ${hydrates[1] - hydrates[0]} ms after the read before`);
  // The socket closed and opened again: the turn told on the new one shows,
  // and nothing was read for it; the next lag (past the floor) reads once.
  transcriptAdd("[r4] written while the socket was closed");
  sock.close();
  await sock.inject("gui:app-sent-turn", { agentId: "resync-1", text: "[r5] told on the new socket" });
  await shown("[r5]");
  assert.equal(hydrates.length, 2);
  assert.equal(await pane.getByText("[r4]").count(), 0);
  await lagged();
  await shown("[r4]");
  assert.ok(hydrates[2] - hydrates[1] >= 9500, `read again ${hydrates[2] - hydrates[1]} ms after the read before`);
  assert.equal(hydrates.length, 3);
  assert.deepEqual(seen.of("gui_hydrate").map((c) => c.args), Array(3).fill({ projectId: "p1", agentId: "resync-1", beforeByte: null }));
  seen.stop();
});

// After an engine update the app sends the interrupted turn on by itself:
// the pane shows that turn as the person's; another agent's stays out.
test("a turn the app sent for the person after an engine update is shown in its pane", async () => {
  const pane = await openChat(page, "coder");
  await sock.inject("gui:app-sent-turn", { agentId: "chat-1", text: "not this pane's turn" });
  await sock.inject("gui:app-sent-turn", { agentId: "codex-1", text: "continue where you left off" });
  await pane.locator(".msg.user").filter({ hasText: "continue where you left off" }).waitFor({ timeout: 10000 });
  assert.equal(await pane.getByText("not this pane's turn").count(), 0);
});

// The agent drives a browser in another window this turn: the pane says
// where, until the agent's own pane is the one driven again; then the dock
// toggle says the agent uses this window's browser, until its turn ends
// (a real Codex turn).
test("a turn that browses in another window says so in the pane; browsing here names the dock toggle until the turn ends", async () => {
  const pane = await openChat(page, "coder");
  const toggle = pane.getByRole("button", { name: /^Open the in-app browser \(/ });
  await toggle.waitFor();
  await sock.inject("browser:driver:codex-1", { label: "", self: false });
  await pane.getByText("Codex is browsing in another window this turn").waitFor({ timeout: 10000 });
  await sock.inject("browser:driver:codex-1", { label: "Quorrin Nightly", self: false });
  await pane.getByText("Codex is browsing in Quorrin Nightly this turn").waitFor({ timeout: 10000 });
  await sock.inject("browser:driver:codex-1", { label: "", self: true });
  await pane.getByText(/is browsing in/).waitFor({ state: "detached", timeout: 10000 });
  const driven = pane.getByRole("button", { name: "Codex is using the browser" });
  await driven.waitFor({ timeout: 10000 });
  assert.equal(await toggle.count(), 0);
  await page.screenshot({ path: join(OUT, "chat-browser-driven.png") });
  const composer = pane.getByRole("textbox", { name: "Message" });
  await composer.fill("a turn that ends the browsing");
  await composer.press("Enter");
  await pane.locator(".msg.user").filter({ hasText: "a turn that ends the browsing" }).waitFor();
  await waitFor(async () => (await pane.getAttribute("data-status")) === "idle" && (await toggle.count()) === 1, "the toggle's own label after the turn", 60000, {
    detail: () => app.log().slice(-2000),
  });
  assert.equal(await driven.count(), 0);
});

// Codex takes a live change of permission mode with its next turn: refused
// before a turn started with it, the pick is undone in the header and in the agent's
// record, with the words; once a real turn started with a pick, a later
// error answer leaves it.
test("a Codex permission pick that Codex refuses is undone and says so; one a turn started with stays", async () => {
  const pane = await openChat(page, "coder");
  const mode = pane.getByRole("combobox", { name: "Permission mode" });
  assert.equal(await mode.inputValue(), "ask");
  await mode.selectOption("autoReview");
  await waitFor(() => /gui\.permission_mode agent=codex-1 mode=autoReview live=true relaunch=false/.test(app.log()), "the pick stored", 20000, { detail: () => app.log().slice(-2000) });
  const kept = count("gui\\.permission_mode agent=codex-1 mode=ask ");
  await sock.inject("gui:event:codex-1", { type: "event", payload: { id: "posture-1", error: { code: -32600, message: "invalid sandbox policy" } } });
  await pane.getByText("Couldn't switch Codex to Approve for me. This thread stays in Ask for approval.").waitFor({ timeout: 10000 });
  await waitFor(async () => (await mode.inputValue()) === "ask", "the header back on Ask for approval", 10000);
  // The agent's record goes back with it.
  await waitFor(() => count("gui\\.permission_mode agent=codex-1 mode=ask ") > kept, "the record put back", 20000, { detail: () => app.log().slice(-2000) });
  await page.screenshot({ path: join(OUT, "chat-codex-posture-undone.png") });
  // Picked again and a turn runs with it: Codex took it.
  await mode.selectOption("autoReview");
  await waitFor(() => count("gui\\.permission_mode agent=codex-1 mode=autoReview ") >= 2, "the second pick stored", 20000);
  const composer = pane.getByRole("textbox", { name: "Message" });
  await composer.fill("a turn with the new mode");
  await composer.press("Enter");
  await pane.locator(".msg.user").filter({ hasText: "a turn with the new mode" }).waitFor();
  await waitFor(async () => (await pane.getAttribute("data-status")) === "idle", "the turn's end", 60000, { detail: () => app.log().slice(-2000) });
  const notices = await pane.getByText(/^Couldn't switch Codex to/).count();
  await sock.inject("gui:event:codex-1", { type: "event", payload: { id: "late-1", error: { code: -32600, message: "some other request" } } });
  await sock.inject("gui:event:codex-1", { type: "childStderr", text: "fence after the late answer", truncated: false });
  await pane.getByText("fence after the late answer").waitFor({ timeout: 10000 });
  assert.equal(await pane.getByText(/^Couldn't switch Codex to/).count(), notices);
  assert.equal(await mode.inputValue(), "autoReview");
});
