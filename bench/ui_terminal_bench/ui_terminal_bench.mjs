// The terminal view in the page of the real quorrin, against a minimal page
// with the same terminal emulator (the same package, canvas renderer and
// addons) attached over one WebSocket to a bare `tmux attach` on a pty
// (bench/terminal_relay, our own page server and relay), in the same run:
// - opening the view to its first paint (the first output written, then
//   two frames), against the minimal page's navigation to the same mark,
//   rounds interleaved (goal: p50 at most 1.5 x); where the view's time
//   goes is printed hop by hop (the page's own requests and socket); the
//   same open again after the app's tmux client was detached, so the app
//   attaches anew to the session as after its own start (goal: at most
//   1.3 x; `QUORRIN_UI_TERMINAL_BENCH_FRESH=0` leaves that row out); the
//   project is a repository, so an attach prepares the agent's clone in the
//   distribution as `make run`'s does (`QUORRIN_UI_TERMINAL_BENCH_GIT=0`: a
//   plain folder worked in place); the folders are laid out as `make run`
//   lays them (`_LAYOUT=flat`: the tests' flat layout);
// - keystroke to echo through the emulator (its input, until the echoed
//   key is parsed on its screen), against the same in the minimal page
//   (goal: p50 and p99 at most 1.3 x);
// - a flood printed in a session until its end marker is parsed by the
//   view's emulator, against a lone bare `tmux attach` on a pty of its own
//   draining the same flood from a tmux server of its own, with no client
//   of the app on it, and against the minimal page's emulator on that lone
//   server (goal: at least 0.9 x the minimal page's rate);
// - the open after the app's own restart, as a person makes it: the app
//   ended and started again on the same folders (its sessions live on),
//   the page opened and the agent's row in the sidebar clicked unless the
//   app opened it by itself, timed from the page's start to the view's
//   first paint, against the minimal page's navigation to the same mark,
//   rounds interleaved (goal: at most 1.3 x;
//   `QUORRIN_UI_TERMINAL_BENCH_RESTART=0` leaves that row out); as a
//   person's window, each page of that row is a browser started on one
//   profile kept across the rounds (both pages loaded twice in it first),
//   ended with the page, so what the browser keeps on disk (its cache, the
//   compiled code it keeps) serves both pages, and the row prints how many
//   of each page's script and font files came from that cache.
// `QUORRIN_BENCH_QUORRIN` names another build's quorrin to measure instead.
// Every baseline session runs on a server started with the app's own
// tmux.conf, the same harness script, the same window size.
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { QUORRIN_BIN, STANDINS, descendantsOf, gitRepo, openBrowser, openProfilePage, standinScript, startQuorrin, useStandins, waitFor, writeDocument } from "../../tests/browser/quorrin.mjs";
import { p50, quantile } from "../support/bench.mjs";

const N = Number(process.env.QUORRIN_UI_TERMINAL_BENCH_N ?? 300);
const ROUNDS = Number(process.env.QUORRIN_UI_TERMINAL_BENCH_ROUNDS ?? 7);
const FLOOD_MIB = Number(process.env.QUORRIN_UI_TERMINAL_BENCH_FLOOD_MIB ?? 64);
// Flood pairs, the view's and the minimal page's in turns.
const FLOODS = Number(process.env.QUORRIN_UI_TERMINAL_BENCH_FLOODS ?? 3);
// A folder: a CPU profile of each page's floods is written there and the
// functions that took most of their main thread are printed.
const PROFILE = process.env.QUORRIN_UI_TERMINAL_BENCH_PROFILE ?? "";
// A folder: `perf record` of each flood's tmux server is written there.
const PERF = process.env.QUORRIN_UI_TERMINAL_BENCH_PERF ?? "";
const FRESH = process.env.QUORRIN_UI_TERMINAL_BENCH_FRESH !== "0";
const LAYOUT = process.env.QUORRIN_UI_TERMINAL_BENCH_LAYOUT ?? "makeRun";
const GIT = process.env.QUORRIN_UI_TERMINAL_BENCH_GIT !== "0";
const RESTART = process.env.QUORRIN_UI_TERMINAL_BENCH_RESTART !== "0";
const RELAY = process.env.QUORRIN_TERMINAL_RELAY ?? new URL("../../build/dev/bench/terminal_relay", import.meta.url).pathname;
const XTERM = process.env.QUORRIN_XTERM_DIR ?? new URL("../../app/ui/node_modules/@xterm", import.meta.url).pathname;
const BARE = new URL("../terminal_bench/bare_attach.py", import.meta.url).pathname;
const VIEWPORT = { width: 1000, height: 640 };
const APP_BIN = process.env.QUORRIN_BENCH_QUORRIN || QUORRIN_BIN;
// The tmux servers' socket folder: removed once they and the app have ended.
const tmuxDir = mkdtempSync(join(tmpdir(), "quorrin-uibench-tmux-"));
useStandins(tmuxDir);

const harness = [
  "#!/bin/sh",
  "stty raw -echo",
  'if [ "$QUORRIN_AGENT_ID" = a2 ]; then',
  "  printf 'flood ready\\r\\n'",
  `  while head -c 1 >/dev/null; do yes 'the quick brown fox jumps over the lazy dog 0123456789' | head -c ${FLOOD_MIB * 1048576}; printf '\\r\\nFLOOD-END\\r\\n'; done`,
  "fi",
  "printf 'echo ready\\r\\n'",
  "exec cat",
  "",
].join("\n");
let dirs;
let bin;
let app = await startQuorrin((d) => {
  dirs = d;
  bin = standinScript(d, "claude", harness);
  const project = join(d.home, "p");
  if (GIT) gitRepo(project, "bench\n");
  else mkdirSync(project, { recursive: true });
  const agent = (id) => ({ id, kind: "claude", label: id, createdAt: 1, uiMode: "terminal" });
  writeDocument(d, { schemaVersion: 1, projects: [{ id: "p1", name: "P", path: project, createdAt: 1, agents: [agent("a1"), agent("a2"), agent("a3")] }] });
}, { layout: LAYOUT, bin: APP_BIN });
const standinRoot = join(dirs.data, "quorrin", "wsl-standin");
const wslEnv = { ...process.env, QUORRIN_WSL_STANDIN_ROOT: standinRoot };
const wsl = (...argv) => spawnSync(join(STANDINS, "wsl.exe"), ["-d", "Quorrin", "-e", ...argv], { env: wslEnv, encoding: "utf8" });
const attachArgv = (server, session) => [join(STANDINS, "wsl.exe"), "-d", "Quorrin", "-e", "tmux", "-L", server, "-u", "attach-session", "-t", `=${session}`];
const browser = await openBrowser();
const relays = [];
// The restart row's pages, on one profile kept across the app's restarts.
const profileDir = mkdtempSync(join(tmpdir(), "quorrin-uibench-profile-"));
const windowPage = () => openProfilePage(profileDir, VIEWPORT);

// The app's own tmux.conf, written when its first terminal started.
function findConf(dir) {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    const st = statSync(p, { throwIfNoEntry: false });
    if (!st) continue;
    if (st.isDirectory()) {
      const got = findConf(p);
      if (got) return got;
    } else if (name === "tmux.conf" && p.includes("support")) return p;
  }
  return null;
}

// A session of the baseline: the harness script on `server` (started with
// the app's conf when new), at the view's window size.
function baseSession(server, conf, session, agentId, { cols, rows }, { split = false } = {}) {
  const r = wsl("env", `QUORRIN_AGENT_ID=${agentId}`, "tmux", "-L", server, "-f", conf, "new-session", "-d", "-x", String(cols), "-y", String(rows), "-s", session, "sh", join(bin, "claude"));
  if (r.status !== 0) throw new Error(`baseline session ${session}: ${r.stderr}`);
  if (!split) return;
  // The app's layout: the harness top left, two shells on the right.
  const w = `=${session}:`;
  const s = wsl("tmux", "-L", server, "split-window", "-h", "-l", "35%", "-t", w, ";", "split-window", "-v", "-l", "50%", "-t", w, ";",
    "set-option", "-w", "-t", w, "pane-border-status", "top", ";", "select-pane", "-t", `=${session}:^.{top-left}`);
  if (s.status !== 0) throw new Error(`baseline layout ${session}: ${s.stderr}`);
}

// The minimal page's server, attaching each page to `argv`.
async function startRelay(argv) {
  const child = spawn(RELAY, [XTERM, "--", ...argv], { env: wslEnv, stdio: ["pipe", "pipe", "inherit"] });
  relays.push(child);
  const line = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      if (out.includes("\n")) resolve(out.split("\n")[0]);
    });
    child.once("exit", (c) => reject(new Error(`terminal_relay exited ${c}`)));
  });
  const { port, token } = JSON.parse(line);
  return `http://127.0.0.1:${port}/${token}/`;
}

// The hops of an open, recorded in the page as they happen: the event
// socket's open and its first terminal output, the view's box and its
// emulator appearing, the first sending and answer of each call the page
// makes on its socket, with the page's requests from its resource timings.
function hopRecorder() {
  window.__hops = { calls: {} };
  const named = new Map();
  const Ws = window.WebSocket;
  window.WebSocket = class extends Ws {
    constructor(...a) {
      super(...a);
      window.__hops.socketNew ??= performance.now();
      this.addEventListener("open", () => (window.__hops.socketOpen ??= performance.now()));
      this.addEventListener("message", (m) => {
        const now = performance.now();
        if (window.__hops.firstOutput === undefined && (typeof m.data !== "string" || m.data.includes('"pty:data:')))
          window.__hops.firstOutput = now;
        const n = typeof m.data === "string" && m.data.startsWith('{"event":"ipc:answer"') ? /"call":(\d+)/.exec(m.data)?.[1] : undefined;
        const c = n && named.get(n);
        if (c && c.answered === undefined) c.answered = now;
      });
    }
    send(data) {
      const m = typeof data === "string" ? /^\{"call":(\d+),"cmd":"(?:plugin:agents\|)?([^"]+)"/.exec(data) : null;
      if (m && !window.__hops.calls[m[2]]) named.set(m[1], (window.__hops.calls[m[2]] = { sent: performance.now() }));
      return super.send(data);
    }
  };
  new MutationObserver(() => {
    const h = window.__hops;
    if (h.box === undefined && document.querySelector(".vuvudazid-terminal")) h.box = performance.now();
    if (h.emulator === undefined && document.querySelector(".vuvudazid-terminal .xterm")) h.emulator = performance.now();
  }).observe(document, { subtree: true, childList: true });
}
const hopsOf = (page) =>
  page.evaluate(() => {
    const nav = performance.getEntriesByType("navigation")[0];
    const out = { html: nav?.responseEnd, dcl: nav?.domContentLoadedEventEnd, ...window.__hops, painted: window.__painted };
    for (const r of performance.getEntriesByType("resource")) {
      const m = /\/ipc\/([^?]+)/.exec(r.name);
      const name = m ? decodeURIComponent(m[1]).replace(/^plugin:agents\|/, "") : r.name.split("/").pop();
      if (!m && !/\.(js|css|woff2?|ttf)$/.test(name)) continue;
      (out.requests ??= []).push([name, r.startTime, r.responseEnd]);
      if (!m) (out.files ??= []).push([name, r.deliveryType === "cache" || r.transferSize === 0]);
    }
    return out;
  });

async function view(agentId, open = () => browser.newPage({ viewport: VIEWPORT })) {
  const page = await open();
  await page.addInitScript(hopRecorder);
  await page.addInitScript(() => {
    sessionStorage.setItem("quorrin.test.embedded", "1");
    new MutationObserver(() => {
      if (window.__painted === undefined && document.querySelector(".pane.on .vuvudazid-terminal[data-painted='1']")) window.__painted = performance.now();
    }).observe(document, { subtree: true, attributes: true, childList: true });
  });
  // The agents view, the agent opened from its row unless it is in front.
  await page.goto(app.url);
  await page.waitForSelector(".agents-view[data-initializing='0']", { timeout: 30000 });
  const row = page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: new RegExp(`^${agentId}(?!\\w)`) }).first();
  if ((await row.getAttribute("aria-current")) !== "page") await row.click();
  await page.waitForSelector(".pane.on .vuvudazid-terminal[data-attached='1']", { timeout: 30000 }).catch((e) => {
    throw new Error(`${e.message}\nthe app's log ends:\n${app.log().split("\n").slice(-40).join("\n")}`);
  });
  await page.waitForFunction(() => window.__painted !== undefined, null, { timeout: 30000 });
  return page;
}
async function minimal(url, open = () => browser.newPage({ viewport: VIEWPORT })) {
  const page = await open();
  await page.addInitScript(hopRecorder);
  await page.goto(url);
  await page.waitForFunction(() => window.__painted !== undefined, null, { timeout: 30000 });
  return page;
}
// The emulator of either page.
const termOf = (which) => (which === "view" ? document.querySelector(".vuvudazid-terminal").xterm : window.term);

// Waits in the page until the emulator's screen holds `needle`, checked
// after each parsed write.
const screenHas = (page, which, needle, ms) =>
  page.evaluate(
    ({ which, needle, ms, termOf }) =>
      new Promise((resolve) => {
        const t = new Function("which", `return (${termOf})(which)`)(which);
        const has = () => {
          const b = t.buffer.active;
          for (let i = 0; i < b.length; i++) if ((b.getLine(i)?.translateToString(true) ?? "").includes(needle)) return true;
          return false;
        };
        if (has()) return resolve(true);
        const timer = setTimeout(() => (sub.dispose(), resolve(false)), ms);
        const sub = t.onWriteParsed(() => has() && (clearTimeout(timer), sub.dispose(), resolve(true)));
      }),
    { which, needle, ms, termOf: termOf.toString() },
  );

// Keystroke to echo: the key as the emulator's own input, until the cell
// before the cursor shows it.
const keys = (page, which, n) =>
  page.evaluate(
    async ({ which, n, termOf }) => {
      const t = new Function("which", `return (${termOf})(which)`)(which);
      const lastCell = () => {
        const b = t.buffer.active;
        let y = b.baseY + b.cursorY;
        let x = b.cursorX - 1;
        if (x < 0) {
          y -= 1;
          x = t.cols - 1;
        }
        return b.getLine(y)?.getCell(x)?.getChars() ?? "";
      };
      const lat = [];
      const letters = "abcdefghijklmnopqrstuvwxyz";
      for (let i = 0; i < n; i++) {
        const c = letters[i % 26];
        const t0 = performance.now();
        const got = await new Promise((resolve) => {
          const timer = setTimeout(() => (sub.dispose(), resolve(false)), 5000);
          const sub = t.onWriteParsed(() => lastCell() === c && (clearTimeout(timer), sub.dispose(), resolve(true)));
          t.input(c, true);
        });
        if (!got) break;
        lat.push(performance.now() - t0);
      }
      return lat;
    },
    { which, n, termOf: termOf.toString() },
  );

// A flood: one key starts it, timed until its end marker is on the screen.
const flood = (page, which) =>
  page.evaluate(
    ({ which, ms, termOf }) =>
      new Promise((resolve) => {
        const t = new Function("which", `return (${termOf})(which)`)(which);
        const has = () => {
          const b = t.buffer.active;
          for (let i = 0; i < b.length; i++) if ((b.getLine(i)?.translateToString(true) ?? "").includes("FLOOD-END")) return true;
          return false;
        };
        const t0 = performance.now();
        const timer = setTimeout(() => (sub.dispose(), resolve(null)), ms);
        const sub = t.onWriteParsed(() => has() && (clearTimeout(timer), sub.dispose(), resolve((performance.now() - t0) / 1000)));
        t.input("\r", true);
      }),
    { which, ms: 240000, termOf: termOf.toString() },
  );

// The CPU seconds (user and system) of `pids` and their descendants so far.
const TICK = Number(spawnSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).stdout.trim() || 100);
function cpuSeconds(pids) {
  let ticks = 0;
  for (const pid of new Set(pids.flatMap((p) => [p, ...descendantsOf(p)])))
    try {
      const f = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
      ticks += Number(f[11]) + Number(f[12]);
    } catch {
      // gone meanwhile
    }
  return ticks / TICK;
}
const tmuxPid = (server) => Number(wsl("tmux", "-L", server, "display-message", "-p", "#{pid}").stdout.trim());
// A flood with the CPU its page's server and that page's tmux server spent on it.
async function cpuDuring(into, serverPids, run) {
  let perf = null;
  if (PERF) {
    mkdirSync(PERF, { recursive: true });
    perf = spawn("perf", ["record", "-q", "-F", "999", "-g", "-p", String(serverPids.tmux), "-o", join(PERF, `tmux-${serverPids.name}-${into.length}.data`)], { stdio: "ignore" });
    await new Promise((r) => setTimeout(r, 500));
  }
  const a = cpuSeconds(serverPids.page), b = cpuSeconds([serverPids.tmux]);
  const value = await run();
  if (perf) {
    const ended = new Promise((r) => perf.once("exit", r));
    perf.kill("SIGINT");
    await ended;
  }
  into.push({ page: cpuSeconds(serverPids.page) - a, tmux: cpuSeconds([serverPids.tmux]) - b });
  return value;
}

// Runs `run` under the page's CPU profiler when PROFILE names a folder,
// keeping the profile there and in `into`.
async function profiled(page, name, into, run) {
  if (!PROFILE) return run();
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
  await cdp.send("Profiler.start");
  const value = await run();
  const { profile } = await cdp.send("Profiler.stop");
  await cdp.detach();
  mkdirSync(PROFILE, { recursive: true });
  writeFileSync(join(PROFILE, `flood-${name}.cpuprofile`), JSON.stringify(profile));
  into.push(profile);
  return value;
}
// The functions with the most self time over profiles, with their share.
function printProfile(label, list) {
  const self = new Map();
  let total = 0;
  for (const p of list) {
    const byId = new Map(p.nodes.map((n) => [n.id, n]));
    const dt = p.timeDeltas ?? [];
    p.samples.forEach((id, i) => {
      const n = byId.get(id);
      const f = n.callFrame;
      const key = `${f.functionName || "(anonymous)"} ${f.url.split("/").pop()}:${f.lineNumber + 1}`;
      const us = dt[i + 1] ?? 0;
      self.set(key, (self.get(key) ?? 0) + us);
      total += us;
    });
  }
  console.log(`  profile, ${label}: ${(total / 1000).toFixed(0)} ms sampled`);
  for (const [k, us] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 25)) console.log(`    ${((100 * us) / total).toFixed(1).padStart(5)}%  ${k}`);
}

try {
  // The view's first open starts the session and writes the conf.
  const first = await view("a1");
  const size = await first.evaluate(() => {
    const t = document.querySelector(".vuvudazid-terminal").xterm;
    return { cols: t.cols, rows: t.rows };
  });
  await first.close();
  const conf = findConf(standinRoot);
  if (!conf) throw new Error("the app's tmux.conf was not found");
  // The minimal page's session, on the app's tmux server beside a1.
  baseSession("quorrin", conf, "bench-keys", "k1", size);
  const keysUrl = await startRelay(attachArgv("quorrin", "bench-keys"));
  await (await minimal(keysUrl)).close();

  // Opening, rounds interleaved, both warm. The fresh round first lets the
  // app's client go (its terminal ends), so the view's attach starts one.
  const opens = { view: [], plain: [], fresh: [] };
  const hops = { view: [], plain: [], fresh: [] };
  const spawns = () => (app.log().match(/INFO pty\.spawn transport=wsl session=quorrin-p1-a1\b/g) ?? []).length;
  const clientsOf = (session) => wsl("tmux", "-L", "quorrin", "list-clients", "-t", `=${session}`, "-F", "#{client_tty}").stdout.trim();
  for (let i = 0; i < ROUNDS; i++) {
    if (FRESH) {
      wsl("tmux", "-L", "quorrin", "detach-client", "-s", "=quorrin-p1-a1");
      await waitFor(() => clientsOf("quorrin-p1-a1") === "", "the app's client detached", 5000);
      await new Promise((r) => setTimeout(r, 200));
      const before = spawns();
      const f = await view("a1");
      const h = await hopsOf(f);
      if (spawns() > before) {
        opens.fresh.push(h.painted);
        hops.fresh.push(h);
      }
      await f.close();
    }
    const v = await view("a1");
    const h = await hopsOf(v);
    opens.view.push(h.painted);
    hops.view.push(h);
    await v.close();
    const m = await minimal(keysUrl);
    const hm = await hopsOf(m);
    opens.plain.push(hm.painted);
    hops.plain.push(hm);
    await m.close();
  }

  // Keystrokes, two blocks each, interleaved.
  const lat = { view: [], plain: [] };
  for (let block = 0; block < 2; block++) {
    const v = await view("a1");
    await screenHas(v, "view", "echo ready", 10000);
    await new Promise((r) => setTimeout(r, 300));
    lat.view.push(...(await keys(v, "view", N)));
    await v.close();
    const m = await minimal(keysUrl);
    await screenHas(m, "plain", "echo ready", 10000);
    await new Promise((r) => setTimeout(r, 300));
    lat.plain.push(...(await keys(m, "plain", N)));
    await m.close();
  }

  // The floods: a bare attach on a pty on a lone tmux server of its own,
  // then the view and the minimal page on that server, in turns.
  baseSession("quorrin-lone", conf, "lone", "a2", size);
  const bare = JSON.parse(
    (spawnSync("python3", [BARE, ...attachArgv("quorrin-lone", "lone")], { env: { ...wslEnv, BENCH_FLOOD: "1" }, encoding: "utf8", timeout: 250000 }).stdout || "{}")
      .trim()
      .split("\n")
      .pop() || "{}",
  ).flood_s;
  baseSession("quorrin-lone", conf, "lone-page", "a2", size, { split: process.env.QUORRIN_UI_TERMINAL_BENCH_FLOOD_LAYOUT === "app" });
  const floodUrl = await startRelay(attachArgv("quorrin-lone", "lone-page"));
  const floods = { view: [], plain: [] };
  const profiles = { view: [], plain: [] };
  const cpu = { view: [], plain: [] };
  const relayPid = relays.at(-1).pid;
  for (let i = 0; i < FLOODS; i++) {
    const fp = await view("a2");
    await screenHas(fp, "view", "flood ready", 20000);
    await new Promise((r) => setTimeout(r, 300));
    floods.view.push(await cpuDuring(cpu.view, { name: "view", page: [app.pid], tmux: tmuxPid("quorrin") }, () => profiled(fp, `view-${i}`, profiles.view, () => flood(fp, "view"))));
    await fp.close();
    const mp = await minimal(floodUrl);
    await screenHas(mp, "plain", "flood ready", 20000);
    await new Promise((r) => setTimeout(r, 300));
    floods.plain.push(await cpuDuring(cpu.plain, { name: "plain", page: [relayPid], tmux: tmuxPid("quorrin-lone") }, () => profiled(mp, `plain-${i}`, profiles.plain, () => flood(mp, "plain"))));
    await mp.close();
  }

  // The open after a restart: the app ends and starts again on its
  // folders, the page loads, then a1's row is clicked.
  const restart = { view: [], plain: [], hops: [], seed: [], clicks: 0, byItself: [], clicked: [], atOnce: [], cached: { view: [], plain: [] } };
  if (RESTART) {
    // The profile learns both pages first, twice (the second load is the
    // one that keeps their compiled code).
    for (let k = 0; k < 2; k++) {
      await (await view("a1", windowPage)).close();
      await (await minimal(keysUrl, windowPage)).close();
    }
  }
  for (let i = 0; RESTART && i < ROUNDS; i++) {
    await app.stop({ keep: true });
    app = await startQuorrin(() => {}, { layout: LAYOUT, root: app.root, bin: APP_BIN });
    const page = await windowPage();
    await page.addInitScript(hopRecorder);
    await page.addInitScript(() => {
      addEventListener("pointerdown", () => (window.__clicked ??= performance.now()), true);
      new MutationObserver(() => {
        if (window.__rowDrawn === undefined && [...document.querySelectorAll(".agent-label")].some((e) => e.textContent === "a1")) window.__rowDrawn = performance.now();
        if (window.__painted === undefined && document.querySelector(".vuvudazid-terminal[data-painted='1']")) window.__painted = performance.now();
      }).observe(document, { subtree: true, attributes: true, childList: true });
    });
    await page.goto(app.url);
    const sidebar = page.getByRole("navigation", { name: "Projects" });
    const row = sidebar.getByRole("button", { name: /^a1\b/ });
    await row.waitFor({ timeout: 30000 });
    // The app may open the agent it showed last by itself; else the person
    // clicks its row. Either way the open is timed from the page's start,
    // as the minimal page's is.
    const shown = await page.evaluate(() => document.querySelector(".vuvudazid-terminal") !== null);
    if (!shown) await row.click();
    await page.waitForFunction(() => window.__painted !== undefined, null, { timeout: 30000 }).catch((e) => {
      throw new Error(`${e.message}\nthe app's log ends:\n${app.log().split("\n").slice(-40).join("\n")}`);
    });
    const current = await sidebar.locator("[aria-current='page'] .agent-label").textContent();
    if (current !== "a1") throw new Error(`the open showed ${current}, not a1`);
    const h = await hopsOf(page);
    // When the sidebar drew its first row, and when a1's row was clicked.
    Object.assign(h, await page.evaluate(() => ({ clicked: window.__clicked, rowDrawn: window.__rowDrawn })));
    if (!shown) restart.clicks += 1;
    // What this start's preparation of a1 did: its last line in the log.
    const prepared = app.log().match(/this_pc\.prepare agent=a1 .*?seed=(\w+)/g) ?? [];
    restart.seed.push(/seed=(\w+)/.exec(prepared.at(-1) ?? "")?.[1] ?? "none");
    restart.view.push(h.painted);
    (shown ? restart.byItself : restart.clicked).push(h.painted);
    // The same round less the wait between the row's drawing and its click,
    // which is the driver's (its checks that the row is visible, steady and
    // not covered, and its round trips), not the app's. A lower bound of the
    // app's own share: what the page did in the background meanwhile (the
    // terminal's code fetched ahead) is not charged to it.
    if (!shown && h.rowDrawn !== undefined && h.clicked !== undefined && h.clicked >= h.rowDrawn)
      restart.atOnce.push(h.painted - (h.clicked - h.rowDrawn));
    restart.hops.push(h);
    restart.cached.view.push(h.files ?? []);
    await page.close();
    const m = await minimal(keysUrl, windowPage);
    const hm = await hopsOf(m);
    restart.plain.push(hm.painted);
    restart.cached.plain.push(hm.files ?? []);
    await m.close();
  }

  const ms = (v) => (typeof v === "number" ? `${v.toFixed(2)} ms` : "-");
  // The view's own steps: its box, the emulator, the terminal's calls.
  const viewHops = (h) => {
    const call = (name) => (h.calls?.[name] ? `${name} ${h.calls[name].sent.toFixed(0)}–${h.calls[name].answered?.toFixed(0) ?? "?"}` : `${name} -`);
    return `box ${ms(h.box)}, emulator ${ms(h.emulator)}, ${["subscribe_pty", "agent_attach"].map(call).join(", ")}`;
  };
  const spread = (a) => (a.length ? `${ms(Math.min(...a))}–${ms(Math.max(...a))}` : "-");
  const loadAvg = spawnSync("cat", ["/proc/loadavg"], { encoding: "utf8" }).stdout.split(" ").slice(0, 3).join(" ");
  console.log(`ui_terminal_bench: baselines in the same run, the app's tmux.conf, ${size.cols}x${size.rows}, ${LAYOUT} layout, ${GIT ? "a repository's clone" : "a plain folder in place"}, load average ${loadAvg}`);
  const ov = p50(opens.view), op = p50(opens.plain);
  console.log(`  open to first paint, the view (${ROUNDS} rounds)            p50 ${ms(ov)}  (${spread(opens.view)})`);
  console.log(`  open to first paint, the minimal page (${ROUNDS} rounds)    p50 ${ms(op)}  (${spread(opens.plain)})`);
  if (ov && op) console.log(`  ratio ${(ov / op).toFixed(2)} (goal <= 1.5: ${ov / op <= 1.5 ? "met" : "missed"})`);
  if (FRESH) {
    const of = p50(opens.fresh);
    console.log(`  open to first paint, the view attaching anew (${opens.fresh.length} of ${ROUNDS} rounds)  p50 ${ms(of)}  (${spread(opens.fresh)})`);
    if (of && op) console.log(`  ratio ${(of / op).toFixed(2)} (goal <= 1.3: ${of / op <= 1.3 ? "met" : "missed"})`);
  }
  // The hops of the median round of each.
  for (const which of FRESH ? ["view", "fresh", "plain"] : ["view", "plain"]) {
    if (!hops[which].length) continue;
    const sorted = [...hops[which]].sort((a, b) => a.painted - b.painted);
    const h = sorted[Math.floor(sorted.length / 2)];
    const req = (h.requests ?? []).map(([n, s, e]) => `${n} ${s.toFixed(0)}–${e.toFixed(0)}`).join(", ");
    console.log(`  hops, ${which}: html ${ms(h.html)}, DOM ready ${ms(h.dcl)}, socket ${ms(h.socketNew)} open ${ms(h.socketOpen)}, first output ${ms(h.firstOutput)}, painted ${ms(h.painted)}`);
    console.log(`    requests (start–end ms): ${req}`);
    if (which !== "plain") console.log(`    the view: ${viewHops(h)}`);
  }
  if (RESTART) {
    const rv = p50(restart.view), rp = p50(restart.plain);
    console.log(`  open after a restart, the page's start to first paint (${ROUNDS} rounds, the row clicked in ${restart.clicks})  p50 ${ms(rv)}  (${spread(restart.view)})`);
    console.log(`  the minimal page in the same rounds                   p50 ${ms(rp)}  (${spread(restart.plain)})`);
    if (rv && rp) console.log(`  ratio ${(rv / rp).toFixed(2)} (goal <= 1.3: ${rv / rp <= 1.3 ? "met" : "missed"}); the preparation's seed per round: ${restart.seed.join(" ")}`);
    const fromCache = (rounds) => rounds.map((f) => `${f.filter(([, c]) => c).length}/${f.length}`).join(" ");
    const fetched = [...new Set(restart.cached.view.flatMap((f) => f.filter(([, c]) => !c).map(([n]) => n)))];
    const compiled = readdirSync(join(profileDir, "Default", "Code Cache", "js"), { withFileTypes: true }).filter((e) => e.isFile() && e.name !== "index").length;
    console.log(`    script and font files from the profile's cache per round: the view ${fromCache(restart.cached.view)}; the minimal page ${fromCache(restart.cached.plain)}; compiled scripts kept in the profile: ${compiled}; the view's files fetched: ${fetched.join(", ") || "none"}`);
    // The two roads apart: the agent the app opened by itself, the row clicked.
    for (const [road, a] of [["opened by the app", restart.byItself], ["the row clicked", restart.clicked]])
      if (a.length && rp) console.log(`    ${road} (${a.length} rounds): p50 ${ms(p50(a))}, ${(p50(a) / rp).toFixed(2)} x the minimal page's p50`);
    if (restart.atOnce.length && rp)
      console.log(`    the driver's wait before the click left out, a lower bound of the app's share (${restart.atOnce.length} rounds): p50 ${ms(p50(restart.atOnce))}, ${(p50(restart.atOnce) / rp).toFixed(2)} x the minimal page's p50`);
    const sorted = [...restart.hops].sort((a, b) => a.painted - b.painted);
    const h = sorted[Math.floor(sorted.length / 2)];
    if (h) {
      const req = (h.requests ?? []).map(([n, s, e]) => `${n} ${s.toFixed(0)}–${e.toFixed(0)}`).join(", ");
      console.log(`  hops, restart: html ${ms(h.html)}, DOM ready ${ms(h.dcl)}, socket ${ms(h.socketNew)} open ${ms(h.socketOpen)}, row drawn ${ms(h.rowDrawn)}, clicked ${ms(h.clicked)}, first output ${ms(h.firstOutput)}, painted ${ms(h.painted)}`);
      console.log(`    requests (start–end ms): ${req}`);
      console.log(`    the view: ${viewHops(h)}`);
    }
  }
  const k50 = { view: quantile(lat.view, 0.5), plain: quantile(lat.plain, 0.5) };
  const k99 = { view: quantile(lat.view, 0.99), plain: quantile(lat.plain, 0.99) };
  console.log(`  keystroke to echo through the view (${lat.view.length} keys)          p50 ${ms(k50.view)}  p99 ${ms(k99.view)}`);
  console.log(`  keystroke to echo, the minimal page (${lat.plain.length} keys)        p50 ${ms(k50.plain)}  p99 ${ms(k99.plain)}`);
  if (k50.plain && k99.plain && k50.view) {
    const r50 = k50.view / k50.plain, r99 = k99.view / k99.plain;
    console.log(`  ratio p50 ${r50.toFixed(2)}, p99 ${r99.toFixed(2)} (goal <= 1.3: ${r50 <= 1.3 && r99 <= 1.3 ? "met" : "missed"})`);
  }
  const rate = (s) => (typeof s === "number" ? `${(FLOOD_MIB / s).toFixed(1)} MiB/s (${s.toFixed(2)} s)` : "- (end not seen)");
  const rates = (a) => a.map((s) => (typeof s === "number" ? (FLOOD_MIB / s).toFixed(1) : "-")).join(", ");
  const seen = (a) => a.filter((s) => typeof s === "number");
  const viewFlood = seen(floods.view).length === FLOODS ? p50(floods.view) : null;
  const plainFlood = seen(floods.plain).length === FLOODS ? p50(floods.plain) : null;
  console.log(`  ${FLOOD_MIB} MiB flood into the view's emulator (${FLOODS})             p50 ${rate(viewFlood)}  (MiB/s: ${rates(floods.view)})`);
  console.log(`  ${FLOOD_MIB} MiB flood to a lone bare tmux attach (own server)   ${rate(bare)}`);
  console.log(`  ${FLOOD_MIB} MiB flood into the minimal page (own server, ${FLOODS})  p50 ${rate(plainFlood)}  (MiB/s: ${rates(floods.plain)})`);
  if (typeof viewFlood === "number" && bare) {
    const r = bare / viewFlood;
    console.log(`  throughput ratio against the lone attach ${r.toFixed(2)} (goal >= 0.8: ${r >= 0.8 ? "met" : "missed"})`);
  }
  if (typeof viewFlood === "number" && plainFlood) {
    const r = plainFlood / viewFlood;
    const each = floods.view.map((v, i) => (typeof v === "number" && typeof floods.plain[i] === "number" ? (floods.plain[i] / v).toFixed(2) : "-")).join(", ");
    console.log(`  throughput ratio against the minimal page ${r.toFixed(2)}, each pair ${each} (goal >= 0.9: ${r >= 0.9 ? "met" : "MISSED"})`);
  }
  const cpus = (a, k) => a.map((c) => c[k].toFixed(2)).join(", ");
  console.log(`  CPU seconds per flood, quorrin and its tmux client: ${cpus(cpu.view, "page")}; the app's tmux server: ${cpus(cpu.view, "tmux")}`);
  console.log(`  CPU seconds per flood, the minimal page's relay and its tmux client: ${cpus(cpu.plain, "page")}; the lone tmux server: ${cpus(cpu.plain, "tmux")}`);
  for (const which of ["view", "plain"]) if (profiles[which].length) printProfile(`the ${which === "view" ? "view's" : "minimal page's"} floods`, profiles[which]);
} finally {
  for (const r of relays) r.kill("SIGKILL");
  for (const server of ["quorrin-lone", "quorrin"]) wsl("tmux", "-L", server, "kill-server");
  await browser.close();
  await app.stop();
  rmSync(tmuxDir, { recursive: true, force: true });
  rmSync(profileDir, { recursive: true, force: true });
}
