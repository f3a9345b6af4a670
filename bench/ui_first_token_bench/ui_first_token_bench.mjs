// The first token of a warm chat turn in the page of the real quorrin, with
// the real tillerd and Claude Code CLI offline against the fake model
// server: from the Enter keydown in the composer to the frame that paints
// the reply's first text, against the same Claude Code CLI run by itself,
// warm, in stream-json, against the same model server: from its user
// message written to its stdin to the first text delta on its stdout
// (goal p50 at most 1.5 x). Rounds of the two are interleaved.
//
// Each pane round is cut into hops, all on the machine's one clock (the
// page's time origin plus its clock, the bench's likewise):
//   key → send     the keydown until the page's gui_send request starts
//   send → model   until the model stand-in has the CLI's request (the app,
//                  the engine, the CLI's stdin and the CLI's own work)
//   model → delta  the stand-in writes its first delta at once
//   delta → socket until the page's event socket has the frame holding it
//                  (the CLI's stdout, the engine, the app)
//   socket → paint until the frame showing it is painted (split at the
//                  moment the text is in the page: the pane's own work, then
//                  the wait for the frame)
// and the bare CLI's rounds into stdin → model and delta → stdout.
//
// The pane's agent is on `make run`'s road: this PC's distribution is there
// (the app writes the harness's settings into it) and the agent is in the
// standard permission mode, "auto" (QUORRIN_FIRST_TOKEN_BENCH_MODE names
// another, e.g. "default", the Manual mode the bench measured until 30
// December 2026).
//
// After them, the first token after the app's own restart: the app ended
// keeping its folders (the engine and its harness keep running, as they do
// for a person) and started again on them, the pane opened in a browser on
// one profile kept across the rounds (a fresh browser process each round,
// the page loaded twice in it first), then one turn timed as above, against
// a bare CLI turn in the same round (goal p50 at most 1.5 x);
// QUORRIN_FIRST_TOKEN_BENCH_RESTART sets its rounds (5; 0 leaves it out).
//
// QUORRIN_FIRST_TOKEN_BENCH_ROUNDS sets the rounds of each (15).
// QUORRIN_FIRST_TOKEN_BENCH_ENGINE_ARGS=1 runs a third road beside them:
// the bare CLI again, with the arguments the engine gave the pane's CLI
// (its settings, system prompt and permission tool), read from its
// process and printed, so the CLI's own cost of those is told from the
// app's. That CLI stays in the mode its arguments name ("auto"), where the
// pane's is told the agent's mode after its start.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { git, gitRepo, openBrowser, openProfilePage, STANDINS, standinRoot, startEngine, startModel, startQuorrin } from "../../tests/browser/quorrin.mjs";
import { startInterposedModel } from "../support/bench.mjs";

const ROUNDS = Number(process.env.QUORRIN_FIRST_TOKEN_BENCH_ROUNDS ?? 15);
// QUORRIN_FIRST_TOKEN_BENCH_TRACE=DIR: one more pane turn traced into
// DIR/first-token.json.
const TRACE = process.env.QUORRIN_FIRST_TOKEN_BENCH_TRACE ?? "";
const ASK = "first token of round";
const MODE = process.env.QUORRIN_FIRST_TOKEN_BENCH_MODE ?? "auto";
const RESTARTS = Number(process.env.QUORRIN_FIRST_TOKEN_BENCH_RESTART ?? 5);
const now = () => performance.timeOrigin + performance.now();

// Requests for a round's reply, by its mark: when the request came and when
// its first delta was written.
const seen = new Map();

// The fake model server answers everything but a round's turn, which this
// stand-in answers as a short stream whose first text delta is the round's
// mark, written as soon as the request's body is in.
function roundReply(res, model, mark) {
  res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache", connection: "keep-alive" });
  const send = (type, data) => `event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`;
  const usage = { input_tokens: 12, output_tokens: 1, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 };
  res.write(
    send("message_start", { message: { id: `msg_ft_${mark}_${Date.now()}`, type: "message", role: "assistant", model, content: [], stop_reason: null, stop_sequence: null, usage } }) +
      send("content_block_start", { index: 0, content_block: { type: "text", text: "" } }) +
      send("content_block_delta", { index: 0, delta: { type: "text_delta", text: mark } }),
  );
  seen.get(mark).delta = now();
  let out = "";
  for (let i = 0; i < 8; i++) out += send("content_block_delta", { index: 0, delta: { type: "text_delta", text: ` and ${i}` } });
  out += send("content_block_stop", { index: 0 });
  out += send("message_delta", { delta: { stop_reason: "end_turn", stop_sequence: null }, usage: { output_tokens: 9 } });
  out += send("message_stop", {});
  setTimeout(() => res.end(out), 20);
}

function startRoundModel(fake) {
  return startInterposedModel(fake, (res, body, text, arrived) => {
    const m = new RegExp(`${ASK} (\\w+)`).exec(text);
    if (!(body.stream && Array.isArray(body.tools) && body.tools.length && m && !seen.has(`FT${m[1]}X`))) return false;
    seen.set(`FT${m[1]}X`, { request: performance.timeOrigin + arrived, body: now() });
    roundReply(res, body.model ?? "claude-opus", `FT${m[1]}X`);
    return true;
  });
}

// The bare CLI: the same program the engine runs, in the same folder, with
// the same stream-json flags, kept running between turns.
const BARE_ARGS = ["-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose", "--include-partial-messages", "--model", "opus"];
function startBareCli(env, cwd, args = BARE_ARGS) {
  const child = spawn("claude", args, { cwd, env, stdio: ["pipe", "pipe", "pipe"] });
  let buf = "";
  let waiter = null;
  child.stderr.on("data", () => {});
  child.stdout.on("data", (d) => {
    const at = now();
    buf += d;
    let i;
    while ((i = buf.indexOf("\n")) >= 0) {
      const line = buf.slice(0, i);
      buf = buf.slice(i + 1);
      if (waiter) waiter(line, at);
    }
  });
  return {
    // Writes one user message and resolves when the first text delta holding
    // `mark` is on stdout (the time it was read) and the turn has ended.
    turn(text, mark) {
      return new Promise((resolve, reject) => {
        let first = null;
        const t = setTimeout(() => reject(new Error(`the bare CLI did not answer "${text}"`)), 60000);
        waiter = (line, at) => {
          if (first === null && line.includes('"text_delta"') && line.includes(mark)) first = at;
          if (line.includes('"result"') && JSON.parse(line).type === "result") {
            clearTimeout(t);
            waiter = null;
            resolve({ sent, first });
          }
        };
        const sent = now();
        child.stdin.write(JSON.stringify({ type: "user", message: { role: "user", content: [{ type: "text", text }] } }) + "\n");
      });
    },
    stop() {
      child.stdin.end();
      const t = setTimeout(() => child.kill("SIGKILL"), 5000);
      child.once("exit", () => clearTimeout(t));
    },
  };
}

let model, engine, roundModel, cwd, cliEnv, paneCwd;
let app = await startQuorrin(async (dirs) => {
  const root = join(dirs.home, "..");
  model = await startModel({ rules: [], default: { text: "ok" } }, root);
  roundModel = await startRoundModel(model);
  // Both CLIs make their scratch folders in TMPDIR: the app's root, removed
  // with it once everything has ended.
  const tmp = join(root, "tmp");
  mkdirSync(tmp);
  engine = await startEngine(dirs, roundModel, null, { env: { TMPDIR: tmp } });
  const proj = gitRepo(join(root, "work", "bench"), "bench\n");
  paneCwd = cwd = join(root, "clones", "ft-1");
  git(["clone", "-q", proj, cwd], root);
  const bareCwd = join(root, "clones", "bare-1");
  git(["clone", "-q", proj, bareCwd], root);
  const agent = { id: "ft-1", kind: "claude", label: "first", createdAt: 1718000000, model: "opus", effort: "default", uiMode: "gui", bare: false, permissionMode: MODE, clonePath: cwd };
  writeFileSync(join(dirs.data, "quorrin", "apps", "agents", "agents.json"), JSON.stringify({ schemaVersion: 1, projects: [{ id: "p1", name: "bench", path: proj, createdAt: 1718000000, agents: [agent] }] }));
  // The bare CLI's environment is the engine's, its own folder beside.
  cliEnv = {
    ...process.env,
    PATH: engine.appEnv.PATH,
    HOME: dirs.home,
    CLAUDE_CONFIG_DIR: join(dirs.home, ".claude"),
    DISABLE_TELEMETRY: "1",
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1",
    DISABLE_AUTOUPDATER: "1",
    ANTHROPIC_BASE_URL: roundModel.url,
    ANTHROPIC_API_KEY: "sk-quorrin-fake-model",
    TMPDIR: tmp,
  };
  cwd = bareCwd;
  // This PC's distribution, as `make run` has it: the app writes the
  // harness's settings there.
  const distro = join(standinRoot(dirs), "Quorrin");
  mkdirSync(join(distro, "etc", "quorrin"), { recursive: true });
  writeFileSync(join(distro, "etc", "quorrin", "distro.json"), JSON.stringify({ schemaVersion: 1, provisionRevision: 2, generation: "2", createdAtMs: 1766000000000, image: "Ubuntu-24.04" }));
  mkdirSync(join(distro, "home", "quorrin"), { recursive: true });
  return { ...engine.appEnv, PATH: `${STANDINS}:${engine.appEnv.PATH}`, QUORRIN_WSL_STANDIN_ROOT: standinRoot(dirs), QUORRIN_TEST_GUI_ENGINE_READY_MS: "5000" };
});

const med = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const fmt = (a) => `${med(a).toFixed(1)} ms (${Math.min(...a).toFixed(1)}–${Math.max(...a).toFixed(1)})`;
const step = (what) => process.stderr.write(`ui_first_token_bench: ${new Date().toISOString().slice(11, 19)} ${what}\n`);
const browser = await openBrowser();
const bare = startBareCli(cliEnv, cwd);
const profileDir = mkdtempSync(join(tmpdir(), "quorrin-ftbench-profile-"));

// The page's own send and event socket, timed where they happen: the
// gui_send call's start (a frame on the event socket, or a request when
// the page has no socket open) and the first socket frame holding the mark.
function sendRecorder() {
  window.__ft = { mark: null, send: null, socket: null };
  const clock = () => performance.timeOrigin + performance.now();
  const f = window.fetch;
  window.fetch = function (input, init) {
    const u = typeof input === "string" ? input : input?.url ?? "";
    if (window.__ft.mark && window.__ft.send === null && u.includes("gui_send")) window.__ft.send = clock();
    return f.call(this, input, init);
  };
  const W = window.WebSocket;
  window.WebSocket = class extends W {
    constructor(...a) {
      super(...a);
      const send = this.send;
      this.send = (d) => {
        if (window.__ft.mark && window.__ft.send === null && typeof d === "string" && d.includes("gui_send")) window.__ft.send = clock();
        return send.call(this, d);
      };
      this.addEventListener("message", (e) => {
        const ft = window.__ft;
        if (ft.mark && ft.socket === null && typeof e.data === "string" && e.data.includes(ft.mark)) ft.socket = clock();
      });
    }
  };
}

// The pane's CLI as the engine runs it, found by its folder: its pid and
// its arguments.
function paneCli() {
  for (const pid of readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    try {
      if (readlinkSync(`/proc/${pid}/cwd`) !== paneCwd) continue;
      const argv = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").filter((a, i, all) => i < all.length - 1 || a !== "");
      if (argv.indexOf("--input-format") > 0) return { pid, args: argv.slice(argv.findIndex((a) => a.startsWith("-"))) };
    } catch {
      // gone, or not ours
    }
  }
  return null;
}

// The app's page with the recorder laid in, loaded until the agent's pane
// is ready: its row is clicked unless the app showed it by itself.
async function openPane(page) {
  page.on("pageerror", (e) => console.error("pageerror:", e.message));
  await page.addInitScript(sendRecorder);
  await page.goto(app.url);
  await page.waitForSelector(".agents-view[data-initializing='0']", { timeout: 30000 });
  if (!(await page.locator(".pane.on .chat-pane").count())) await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^first/ }).click();
  await page.waitForSelector(".pane.on .chat-pane[data-phase='ready']", { timeout: 60000 });
  return page;
}

try {
  const page = await openPane(await browser.newPage({ viewport: { width: 1280, height: 800 } }));

  const paneTurn = async (id, p = page) => {
    const mark = `FT${id}X`;
    await p.locator(".pane.on").getByRole("textbox", { name: "Message" }).fill(`${ASK} ${id}`);
    const r = await p.evaluate(
      (mark) =>
        new Promise((res) => {
          const clock = () => performance.timeOrigin + performance.now();
          const list = document.querySelector(".pane.on .messages");
          const ta = document.querySelector(".pane.on textarea[aria-label='Message']");
          window.__ft = { mark, send: null, socket: null };
          let done = false;
          const shown = () => [...list.querySelectorAll(".msg.assistant")].some((m) => m.textContent.includes(mark));
          const found = () => {
            if (done || !shown()) return;
            done = true;
            obs.disconnect();
            const dom = clock();
            requestAnimationFrame(() => setTimeout(() => res({ key, dom, paint: clock(), send: window.__ft.send, socket: window.__ft.socket }), 0));
          };
          const obs = new MutationObserver(found);
          obs.observe(list, { subtree: true, childList: true, characterData: true });
          setTimeout(() => !done && (obs.disconnect(), res({ timedOut: true })), 30000);
          const key = clock();
          ta.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", code: "Enter", bubbles: true, cancelable: true }));
        }),
      mark,
    );
    if (r.timedOut) throw new Error(`round ${id}: the reply's first text was not painted`);
    await p.locator(".pane.on .chat-pane[data-status='idle']").waitFor({ timeout: 30000 });
    return { ...r, model: seen.get(mark)?.request, delta: seen.get(mark)?.delta };
  };
  const bareTurn = async (id) => {
    const mark = `FT${id}X`;
    const r = await bare.turn(`${ASK} ${id}`, mark);
    return { ...r, model: seen.get(mark)?.request, delta: seen.get(mark)?.delta };
  };

  // Warm both: the first turn of each starts its CLI's conversation.
  await paneTurn("warmpane");
  await bareTurn("warmbare");
  let same = null;
  if (process.env.QUORRIN_FIRST_TOKEN_BENCH_ENGINE_ARGS) {
    const args = paneCli()?.args;
    if (!args) throw new Error("the pane's CLI was not found");
    // The words, the system prompt's text left out.
    console.log(`  the engine's arguments to the pane's CLI: ${args.map((a, i) => (args[i - 1] === "--append-system-prompt" ? `<${a.length} chars>` : a)).join(" ")}`);
    same = startBareCli(cliEnv, cwd, args.filter((a, i) => a !== "--resume" && args[i - 1] !== "--resume"));
    await same.turn(`${ASK} warmsame`, "FTwarmsameX");
  }
  step("warm");

  // A pane turn's and a bare turn's hops, kept per round.
  const paneRounds = () => ({ total: [], keySend: [], sendModel: [], modelDelta: [], deltaSocket: [], socketPaint: [], socketDom: [], domPaint: [] });
  const addPane = (pane, p) => {
    pane.total.push(p.paint - p.key);
    pane.keySend.push(p.send - p.key);
    pane.sendModel.push(p.model - p.send);
    pane.modelDelta.push(p.delta - p.model);
    pane.deltaSocket.push(p.socket - p.delta);
    pane.socketPaint.push(p.paint - p.socket);
    pane.socketDom.push(p.dom - p.socket);
    pane.domPaint.push(p.paint - p.dom);
  };
  const bareRounds = () => ({ total: [], stdinModel: [], deltaStdout: [] });
  const addBare = (raw, b) => {
    raw.total.push(b.first - b.sent);
    raw.stdinModel.push(b.model - b.sent);
    raw.deltaStdout.push(b.first - b.delta);
  };
  const paneHops = (pane) =>
    `key → send ${fmt(pane.keySend)}; send → model ${fmt(pane.sendModel)}; model → delta ${fmt(pane.modelDelta)}; delta → socket ${fmt(pane.deltaSocket)}; socket → paint ${fmt(pane.socketPaint)} (socket → the text in the page ${fmt(pane.socketDom)}, then to its frame ${fmt(pane.domPaint)})`;
  const bareHops = (raw) => `stdin → model ${fmt(raw.stdinModel)}; delta → stdout ${fmt(raw.deltaStdout)}`;
  const pane = paneRounds();
  const raw = bareRounds();
  const sameArgs = { total: [], stdinModel: [], deltaStdout: [] };
  for (let i = 0; i < ROUNDS; i++) {
    const p = await paneTurn(`p${i}`);
    addPane(pane, p);
    await page.waitForTimeout(200);
    const b = await bareTurn(`b${i}`);
    addBare(raw, b);
    step(`round ${i}: pane ${(p.paint - p.key).toFixed(1)} ms, bare CLI ${(b.first - b.sent).toFixed(1)} ms`);
    await page.waitForTimeout(200);
    if (same) {
      const r = await same.turn(`${ASK} s${i}`, `FTs${i}X`);
      const m = seen.get(`FTs${i}X`);
      sameArgs.total.push(r.first - r.sent);
      sameArgs.stdinModel.push(m.request - r.sent);
      sameArgs.deltaStdout.push(r.first - m.delta);
      await page.waitForTimeout(200);
    }
  }

  if (TRACE) {
    // One more pane turn traced (Chromium's timeline and the JS sampler).
    mkdirSync(TRACE, { recursive: true });
    const path = join(TRACE, "first-token.json");
    await browser.startTracing(page, { path, categories: ["devtools.timeline", "disabled-by-default-devtools.timeline", "v8.execute", "v8", "disabled-by-default-v8.cpu_profiler", "blink.user_timing"] });
    const p = await paneTurn("traced");
    await browser.stopTracing();
    console.log(`  traced one pane turn into ${path}: socket at ${(p.socket - performance.timeOrigin).toFixed(1)}, text in the page at ${(p.dom - performance.timeOrigin).toFixed(1)} ms of the bench's clock`);
  }

  // After the app's own restart: the page's browser is one of its own on a
  // profile kept across the rounds, as a person's window is.
  const cliBefore = String(paneCli()?.pid ?? "none");
  const re = { pane: paneRounds(), raw: bareRounds(), cli: new Set() };
  if (RESTARTS > 0) {
    await page.close();
    const windowPage = async () => openPane(await openProfilePage(profileDir, { width: 1280, height: 800 }));
    // The profile learns the page first, twice (the second load is the one
    // that keeps its compiled code).
    for (let k = 0; k < 2; k++) await (await windowPage()).close();
    for (let i = 0; i < RESTARTS; i++) {
      app = await app.restart();
      const w = await windowPage();
      try {
        addPane(re.pane, await paneTurn(`r${i}`, w));
        re.cli.add(paneCli()?.pid ?? "none");
      } finally {
        await w.close();
      }
      addBare(re.raw, await bareTurn(`rb${i}`));
      step(`restart ${i}: pane ${re.pane.total.at(-1).toFixed(1)} ms, bare CLI ${re.raw.total.at(-1).toFixed(1)} ms`);
    }
  }
  const load = (await import("node:os")).loadavg().map((x) => x.toFixed(1)).join(" ");
  const ratio = med(pane.total) / med(raw.total);
  console.log(`ui_first_token_bench: real quorrin, tillerd and Claude Code CLI (headless chromium), ${ROUNDS} warm turns each, load average ${load}`);
  console.log(`  keydown to the first text painted p50 ${fmt(pane.total)}; the bare CLI, stdin to the first text delta p50 ${fmt(raw.total)}`);
  console.log(`  ratio ${ratio.toFixed(2)} (goal <= 1.50: ${ratio <= 1.5 ? "met" : "missed"})`);
  console.log(`  the pane's hops, p50: ${paneHops(pane)}`);
  console.log(`  the bare CLI's hops, p50: ${bareHops(raw)}`);
  if (RESTARTS > 0) {
    const r = med(re.pane.total) / med(re.raw.total);
    const before = [...re.cli].join(" ") === cliBefore ? "the same process as before the restarts" : `pids ${[...re.cli].join(" ")}, before the restarts ${cliBefore}`;
    console.log(`  first token after the app's own restart (${RESTARTS} rounds, the pane in a browser on a kept profile, its CLI ${before}) p50 ${fmt(re.pane.total)}; the bare CLI in the same rounds p50 ${fmt(re.raw.total)}`);
    console.log(`  ratio ${r.toFixed(2)} (goal <= 1.50: ${r <= 1.5 ? "met" : "missed"})`);
    console.log(`  the pane's hops after a restart, p50: ${paneHops(re.pane)}; the bare CLI's: ${bareHops(re.raw)}`);
  }
  if (same) {
    console.log(`  the bare CLI with the engine's arguments, stdin to the first text delta p50 ${fmt(sameArgs.total)}; stdin → model ${fmt(sameArgs.stdinModel)}; delta → stdout ${fmt(sameArgs.deltaStdout)}`);
    same.stop();
  }
} finally {
  bare.stop();
  await browser.close();
  await engine?.stop();
  roundModel?.stop();
  model?.stop();
  await app.stop();
  rmSync(profileDir, { recursive: true, force: true });
}
