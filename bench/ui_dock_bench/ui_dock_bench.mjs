// The browser dock's frames in the page of the real quorrin (its window in
// headless Chromium, the real tillerd and Claude Code CLI offline against
// the fake model, a person's navigation in the dock's address bar, the dock
// expanded to a 1280 x 800 page area), against a bare DevTools screencast
// client: a plain page of its own in another headless Chromium that speaks
// to a third Chromium's DevTools socket, started with the app's browser
// flags, casting the same page at the same size (`Page.startScreencast`,
// JPEG at quality 85 as the app asks for), each frame decoded and drawn
// into a 1280 x 800 canvas and then acknowledged. Rounds interleaved:
// - a page's change to its paint: the page writes the moment of a change
//   (Date.now(), the two roads' pages share the machine's clock) as a row
//   of black and white squares; each canvas's drawImage is watched, and the
//   first drawing of a new moment gives the change's time to paint (goal:
//   p50 at most 1.3x the bare client's);
// - frames per second of the page animating at 60 fps for a few seconds
//   (goal: at least 0.8x the bare client's);
// - the CPU of both roads' processes (the app, its browser, the window's
//   Chromium; the bare Chromium and the viewer's) while the page is idle
//   (goal: at most 1.3x), and of the app's while the dock is closed and the
//   page animates: no frame may reach the window then.
// A round's page is told what to do through a long poll of the bench's own
// page server, so the timings are the pages' own.
//
//   QUORRIN_UI_DOCK_BENCH_MARKS (30 a round), _ROUNDS (3), _SECONDS (3),
//   _IDLE (8: the seconds an idle page's CPU is measured over), _FOCUS
//   ("address": the keys left in the address bar, its caret blinking)
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { CHROMIUM, closeAll, descendantsOf, git, gitRepo, openAgentsView, openBrowser, startEngine, startModel, startQuorrin, waitFor, writeDocument } from "../../tests/browser/quorrin.mjs";
import { p50 } from "../support/bench.mjs";

const MARKS = Number(process.env.QUORRIN_UI_DOCK_BENCH_MARKS ?? 30);
const ROUNDS = Number(process.env.QUORRIN_UI_DOCK_BENCH_ROUNDS ?? 3);
const SECONDS = Number(process.env.QUORRIN_UI_DOCK_BENCH_SECONDS ?? 3);
// An idle page's CPU is a few clock ticks a second: measured over longer.
const IDLE = Number(process.env.QUORRIN_UI_DOCK_BENCH_IDLE ?? 8);
const W = 1280, H = 800;
const BITS = 24;

// The measured page: a row of squares for the moment of its last change, a
// box that moves while it animates, nothing else that changes.
const TARGET = `<!doctype html><title>Dock bench</title>
<style>body{margin:0;background:#fff;font:16px sans-serif}#row{display:flex}#row i{width:20px;height:20px;background:#000}
#box{position:absolute;left:0;top:200px;width:200px;height:200px;background:rgb(40,90,200)}</style>
<div id="row">${"<i></i>".repeat(BITS)}</div><p style="margin-top:60px">A page the dock bench measures.</p><div id="box"></div>
<script>
const side = new URLSearchParams(location.search).get("side");
const squares = [...document.querySelectorAll("#row i")];
function mark() {
  const t = Date.now() & 0xffffff;
  squares.forEach((s, i) => (s.style.background = (t >> i) & 1 ? "#fff" : "#000"));
}
let until = 0;
function frame(now) {
  const box = document.getElementById("box");
  box.style.transform = "translateX(" + ((now / 2) % 1000) + "px)";
  if (performance.now() < until) requestAnimationFrame(frame);
}
async function poll() {
  for (;;) {
    const r = await fetch("/cmd?side=" + side + "&vis=" + document.visibilityState).then((r) => r.json(), () => null);
    if (!r) { await new Promise((f) => setTimeout(f, 200)); continue; }
    if (r.mark) mark();
    if (r.anim) { until = performance.now() + r.anim; requestAnimationFrame(frame); }
  }
}
poll();
</script>`;

// The bare viewer: its canvas, and the DevTools socket of the page given in
// its hash.
const VIEWER = `<!doctype html><title>viewer</title><style>body{margin:0}canvas{display:block;width:${W}px;height:${H}px}</style>
<canvas id="bare-canvas" width="${W}" height="${H}"></canvas>
<script>
const ws = new WebSocket(decodeURIComponent(location.hash.slice(1)));
const c = document.getElementById("bare-canvas");
const ctx = c.getContext("2d");
let id = 0;
const send = (method, params = {}) => ws.send(JSON.stringify({ id: ++id, method, params }));
ws.onopen = () => {
  send("Emulation.setDeviceMetricsOverride", { width: ${W}, height: ${H}, deviceScaleFactor: 1, mobile: false });
  send("Page.bringToFront");
  send("Page.startScreencast", { format: "jpeg", quality: 85, maxWidth: ${W}, maxHeight: ${H}, everyNthFrame: 1 });
  window.castStarted = true;
};
ws.onmessage = async (m) => {
  const msg = JSON.parse(m.data);
  if (msg.method !== "Page.screencastFrame") return;
  const img = new Image();
  img.src = "data:image/jpeg;base64," + msg.params.data;
  try { await img.decode(); } catch { return; }
  ctx.drawImage(img, 0, 0, ${W}, ${H});
  send("Page.screencastFrameAck", { sessionId: msg.params.sessionId });
};
</script>`;

// Laid into both viewing pages: every drawing into the page canvas is
// counted, and while marks are awaited its row of squares is read.
function watchDrawing(bits) {
  const draw = CanvasRenderingContext2D.prototype.drawImage;
  window.dockBench = { frames: 0, last: -1, latencies: [] };
  CanvasRenderingContext2D.prototype.drawImage = function (...a) {
    const r = draw.apply(this, a);
    const c = this.canvas;
    if (c.id !== "bare-canvas" && !c.classList.contains("browser-canvas")) return r;
    const b = window.dockBench;
    b.frames++;
    const y = Math.round((10 / 800) * c.height);
    const row = this.getImageData(0, y, Math.ceil((bits * 20 / 1280) * c.width), 1).data;
    let v = 0;
    for (let i = 0; i < bits; i++) {
      const x = Math.round(((i * 20 + 10) / 1280) * c.width);
      if (row[x * 4] + row[x * 4 + 1] + row[x * 4 + 2] > 384) v |= 1 << i;
    }
    if (v !== b.last) {
      const took = ((Date.now() & 0xffffff) - v + 0x1000000) % 0x1000000;
      if (b.last !== -1 && took < 10000) b.latencies.push(took);
      b.last = v;
    }
    return r;
  };
}

// The bench's page server: the two pages and their long polls.
const waiting = { dock: [], bare: [], plain: [] };
// What each side's page last said of its visibility.
const seenVisibility = {};
const files = await new Promise((resolve) => {
  const s = createServer((req, res) => {
    const url = new URL(req.url, "http://x");
    const html = (body) => res.writeHead(200, { "content-type": "text/html; charset=utf-8", "cache-control": "no-store" }).end(body);
    if (url.pathname === "/target") return html(TARGET);
    if (url.pathname === "/viewer") return html(VIEWER);
    if (url.pathname === "/cmd") {
      const side = url.searchParams.get("side");
      if (!waiting[side]) return res.writeHead(404).end();
      seenVisibility[side] = url.searchParams.get("vis");
      waiting[side].push(res);
      return;
    }
    res.writeHead(404).end();
  });
  s.listen(0, "127.0.0.1", () => resolve(s));
});
const origin = `http://127.0.0.1:${files.address().port}`;
async function tell(side, what) {
  // A poll whose page went away meanwhile takes nothing.
  const live = () => {
    while (waiting[side].length && waiting[side][0].socket?.destroyed) waiting[side].shift();
    return waiting[side].length > 0;
  };
  await waitFor(live, `the ${side} page's poll`, 10000);
  waiting[side].shift().writeHead(200, { "content-type": "application/json" }).end(JSON.stringify(what));
}

let model, engine, app, browser, viewerBrowser, bare, bareDir, plain, plainDir;
function cleanup() {
  for (const c of [bare, plain]) if (c && c.exitCode === null) c.kill("SIGTERM");
}
process.on("exit", cleanup);
try {
  app = await startQuorrin(async (dirs) => {
    const root = join(dirs.home, "..");
    model = await startModel({ rules: [], default: { text: "Noted." } }, root);
    engine = await startEngine(dirs, model);
    const proj = join(root, "work", "demo");
    gitRepo(proj, "demo\n");
    const clone = join(root, "clones", "chat-1");
    git(["clone", "-q", proj, clone], root);
    writeDocument(dirs, {
      schemaVersion: 1,
      projects: [{ id: "p-demo", name: "demo", path: proj, createdAt: 1718000000, agents: [
        { id: "chat-1", kind: "claude", label: "helper", createdAt: 1718000002, model: "opus", effort: "default", uiMode: "gui", bare: false, permissionMode: "acceptEdits", clonePath: clone },
      ] }],
    });
    return { ...engine.appEnv, QUORRIN_TEST_GUI_ENGINE_READY_MS: "5000" };
  });
  // Each browser's processes: the children this process gained with it.
  const kids = () => new Set(descendantsOf(process.pid));
  const launched = async () => {
    const before = kids();
    const b = await openBrowser();
    return { b, roots: [...kids()].filter((p) => !before.has(p)) };
  };
  let windowRoots;
  ({ b: browser, roots: windowRoots } = await launched());
  const { page, sock } = await openAgentsView(browser, app);
  await page.addInitScript(watchDrawing, BITS);
  await page.evaluate(watchDrawing, BITS);
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^helper/ }).click();
  await page.waitForSelector(".pane.on .chat-pane[data-phase='ready']", { timeout: 40000 });
  const dock = page.locator(".pane.on").getByRole("complementary", { name: "Browser" });
  await page.locator(".pane.on").getByRole("button", { name: /^Open the in-app browser/ }).click();
  await dock.waitFor();
  await dock.getByRole("button", { name: /^Expand the browser to fill the window/ }).click();
  const canvas = dock.locator("canvas.browser-canvas");
  const address = dock.getByRole("textbox", { name: "Address bar" });
  await address.fill(`${origin}/target?side=dock`);
  await address.press("Enter");
  await dock.getByRole("tab", { name: "Dock bench" }).waitFor({ timeout: 15000 });
  // The page area at 1280 x 800: the window grown by what it lacks.
  for (let i = 0; i < 3; i++) {
    const box = await canvas.boundingBox();
    const vp = page.viewportSize();
    if (Math.round(box.width) === W && Math.round(box.height) === H) break;
    await page.setViewportSize({ width: vp.width + W - Math.round(box.width), height: vp.height + H - Math.round(box.height) });
    await new Promise((r) => setTimeout(r, 300));
  }
  const box = await canvas.boundingBox();
  await dock.locator(".browser-page[data-drawn='1']").waitFor({ timeout: 20000 });
  // The address bar keeps the keys after Enter, and a blinking caret
  // repaints the window twice a second: the keys are left nowhere, as the
  // bare viewer's are, unless the run asks for them there.
  if (process.env.QUORRIN_UI_DOCK_BENCH_FOCUS !== "address") await page.evaluate(() => document.activeElement?.blur());
  const focused = await page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.tagName);

  // The bare road: a Chromium with the app's browser flags and a DevTools
  // socket, its page on the same address, and the viewer in a browser of
  // its own.
  bareDir = mkdtempSync(join(tmpdir(), "quorrin-dock-bench-"));
  bare = spawn(CHROMIUM, [
    "--headless", "--remote-debugging-port=0", `--remote-allow-origins=${origin}`, `--user-data-dir=${bareDir}`,
    "--no-first-run", "--no-default-browser-check", "--disable-popup-blocking", "--deny-permission-prompts", `--window-size=${W},${H}`,
    "--disable-background-timer-throttling", "--disable-renderer-backgrounding", "--disable-backgrounding-occluded-windows",
    "--disable-background-networking", "--disable-component-update", "--disable-sync", "--disable-default-apps", "--disable-extensions",
    "--password-store=basic", "--mute-audio", ...(process.getuid?.() === 0 ? ["--no-sandbox"] : []), `${origin}/target?side=bare`,
  ], { stdio: "ignore", env: { ...process.env, TMPDIR: bareDir } });
  const portFile = join(bareDir, "DevToolsActivePort");
  await waitFor(() => existsSync(portFile) && readFileSync(portFile, "utf8").includes("\n"), "the bare browser's DevTools port", 15000);
  const devPort = Number(readFileSync(portFile, "utf8").split("\n")[0]);
  let target;
  await waitFor(async () => {
    const list = await fetch(`http://127.0.0.1:${devPort}/json/list`).then((r) => r.json(), () => []);
    target = list.find((t) => t.type === "page" && t.url.includes("side=bare"));
    return !!target;
  }, "the bare page's target", 15000);
  let viewerRoots;
  ({ b: viewerBrowser, roots: viewerRoots } = await launched());
  const viewer = await viewerBrowser.newPage({ viewport: { width: W, height: H } });
  await viewer.addInitScript(watchDrawing, BITS);
  await viewer.goto(`${origin}/viewer#${encodeURIComponent(target.webSocketDebuggerUrl)}`);
  await waitFor(() => viewer.evaluate(() => window.dockBench.frames > 0), "the bare viewer's first frame", 15000);

  const sides = { dock: page, bare: viewer };
  // What the window's page does while the dock shows an idle page.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const windowMetrics = async () => Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
  const state = (side) => sides[side].evaluate(() => ({ frames: window.dockBench.frames, n: window.dockBench.latencies.length }));

  // One change on a side, until its viewer drew it (or a second went by).
  async function markOnce(side) {
    const before = (await state(side)).n;
    await tell(side, { mark: true });
    await waitFor(async () => (await state(side)).n > before, `the ${side} mark drawn`, 5000, { every: 5 }).catch(() => {});
    await new Promise((r) => setTimeout(r, 50 + Math.random() * 50));
  }
  async function fps(side) {
    const a = await state(side);
    const t0 = performance.now();
    await tell(side, { anim: SECONDS * 1000 });
    await new Promise((r) => setTimeout(r, SECONDS * 1000));
    const b = await state(side);
    return (b.frames - a.frames) / ((performance.now() - t0) / 1000);
  }
  // CPU seconds of each process of a set of trees, from /proc (clock ticks
  // at 100 Hz), by pid: a process that ended in between is left out.
  const ticks = (roots) => {
    const t = new Map();
    for (const pid of roots.flatMap((r) => [r, ...descendantsOf(r)])) {
      try {
        const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
        const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
        t.set(pid, (Number(f[11]) + Number(f[12])) / 100);
      } catch {
        // ended meanwhile
      }
    }
    return t;
  };
  // Roots whose descendants are among the roots too are counted once.
  const once = (roots) => roots.filter((r) => !roots.some((o) => o !== r && descendantsOf(o).includes(r)));
  const ours = once([app.pid, ...windowRoots]);
  const theirs = once([bare.pid, ...viewerRoots]);
  async function cpu(roots, seconds) {
    const a = ticks(roots);
    const t0 = performance.now();
    await new Promise((r) => setTimeout(r, seconds * 1000));
    let used = 0;
    for (const [pid, t] of ticks(roots)) used += t - (a.get(pid) ?? 0);
    return used / ((performance.now() - t0) / 1000);
  }

  const fmt = (v, d = 1) => v.toFixed(d);
  const range = (a) => `${fmt(Math.min(...a), 2)}–${fmt(Math.max(...a), 2)}`;
  const rows = { paint: [], fps: [], idle: [] };
  const load0 = loadavg().map((v) => v.toFixed(2)).join(" ");
  console.log(`# dock page area ${Math.round(box.width)} x ${Math.round(box.height)}, the keys in ${focused}, ${MARKS} marks and ${SECONDS} s of animation a round, ${ROUNDS} rounds`);
  for (let round = 0; round < ROUNDS; round++) {
    for (const s of ["dock", "bare"]) await sides[s].evaluate(() => (window.dockBench.latencies = []));
    for (let i = 0; i < MARKS; i++) for (const s of round % 2 ? ["bare", "dock"] : ["dock", "bare"]) await markOnce(s);
    const lat = {};
    for (const s of ["dock", "bare"]) lat[s] = await sides[s].evaluate(() => window.dockBench.latencies);
    const order = round % 2 ? ["bare", "dock"] : ["dock", "bare"];
    const f = {};
    for (const s of order) f[s] = await fps(s);
    // Idle: nothing changes on either page, both measured over the same
    // time, once the last animation's frames are in.
    await new Promise((r) => setTimeout(r, 1500));
    const idleFrom = { dock: (await state("dock")).frames, bare: (await state("bare")).frames };
    const metricsFrom = await windowMetrics();
    const [idleOurs, idleBare, idleApp, idleWindow] = await Promise.all([
      cpu(ours, IDLE), cpu(theirs, IDLE), cpu([app.pid], IDLE), cpu(once(windowRoots), IDLE)]);
    const metricsTo = await windowMetrics();
    const busy = Object.fromEntries(Object.keys(metricsTo).map((k) => [k, metricsTo[k] - (metricsFrom[k] ?? 0)]));
    const idleFrames = { dock: (await state("dock")).frames - idleFrom.dock, bare: (await state("bare")).frames - idleFrom.bare };
    const r = {
      dock: p50(lat.dock), bare: p50(lat.bare), nDock: lat.dock.length, nBare: lat.bare.length,
      fpsDock: f.dock, fpsBare: f.bare, cpuDock: idleOurs, cpuBare: idleBare,
    };
    rows.paint.push(r.dock / r.bare);
    rows.fps.push(r.fpsDock / r.fpsBare);
    rows.idle.push(r.cpuDock / Math.max(r.cpuBare, 0.001));
    console.log(`round ${round + 1}: change to paint p50 dock ${fmt(r.dock)} ms (${r.nDock} marks) bare ${fmt(r.bare)} ms (${r.nBare}), ${fmt(r.dock / r.bare, 2)}x; ` +
      `fps dock ${fmt(r.fpsDock)} bare ${fmt(r.fpsBare)}, ${fmt(r.fpsDock / r.fpsBare, 2)}x; idle CPU dock ${fmt(r.cpuDock * 100)}% bare ${fmt(r.cpuBare * 100)}%, ${fmt(r.cpuDock / Math.max(r.cpuBare, 0.001), 2)}x ` +
      `(the app and its browser ${fmt(idleApp * 100)}%, the window's Chromium ${fmt(idleWindow * 100)}%; frames drawn meanwhile dock ${idleFrames.dock} bare ${idleFrames.bare}; ` +
      `the window's page meanwhile: tasks ${fmt(busy.TaskDuration * 1000)} ms, scripts ${fmt(busy.ScriptDuration * 1000)} ms, ${busy.RecalcStyleCount} style recalculations, ${busy.LayoutCount} layouts)`);
  }

  // The baseline of a hidden tab: a plain headless Chromium as a person
  // runs it (its own defaults: a hidden tab's timers and drawing held back
  // as any browser holds them), the same page in a tab behind a blank one.
  plainDir = mkdtempSync(join(tmpdir(), "quorrin-dock-bench-plain-"));
  plain = spawn(CHROMIUM, [
    "--headless", "--remote-debugging-port=0", `--user-data-dir=${plainDir}`, "--no-first-run", "--no-default-browser-check",
    `--window-size=${W},${H}`, "--mute-audio", ...(process.getuid?.() === 0 ? ["--no-sandbox"] : []), `${origin}/target?side=plain`,
  ], { stdio: "ignore", env: { ...process.env, TMPDIR: plainDir } });
  const plainPortFile = join(plainDir, "DevToolsActivePort");
  await waitFor(() => existsSync(plainPortFile) && readFileSync(plainPortFile, "utf8").includes("\n"), "the plain browser's DevTools port", 15000);
  const plainPort = Number(readFileSync(plainPortFile, "utf8").split("\n")[0]);
  await waitFor(() => waiting.plain.length > 0, "the plain page's poll", 15000);
  const front = await fetch(`http://127.0.0.1:${plainPort}/json/new?about:blank`, { method: "PUT" }).then((r) => r.json());
  await fetch(`http://127.0.0.1:${plainPort}/json/activate/${front.id}`);
  // Its poll says it is hidden once it is behind the blank tab.
  await waitFor(async () => {
    if (seenVisibility.plain === "hidden") return true;
    await tell("plain", {});
    return false;
  }, "the plain page hidden", 10000, { every: 200 });

  // The dock closed (its own button) while the page animates: no frame may
  // reach the window, and what the app's side costs then, against the
  // plain browser's hidden tab animating over the same seconds.
  await dock.getByRole("button", { name: "Close the browser" }).click();
  await dock.waitFor({ state: "detached" });
  await new Promise((r) => setTimeout(r, 500));
  const framesBefore = sock.of("browser:frame").length;
  const hiddenCpu = [], hiddenApp = [], hiddenWindow = [], plainCpu = [];
  for (let i = 0; i < ROUNDS; i++) {
    await Promise.all([tell("dock", { anim: SECONDS * 1000 }), tell("plain", { anim: SECONDS * 1000 })]);
    const [o, a, w, p] = await Promise.all([cpu(ours, SECONDS), cpu([app.pid], SECONDS), cpu(once(windowRoots), SECONDS), cpu([plain.pid], SECONDS)]);
    hiddenCpu.push(o), hiddenApp.push(a), hiddenWindow.push(w), plainCpu.push(p);
  }
  // Asked once more, the page says how it sees itself.
  await tell("dock", {});
  await waitFor(() => waiting.dock.length > 0, "the dock page's poll", 5000);
  const hiddenFrames = sock.of("browser:frame").length - framesBefore;
  // The same window with the dock closed and the page idle: what the dock
  // itself adds to the idle figure above.
  const closedIdle = await cpu(ours, IDLE);
  const load1 = loadavg().map((v) => v.toFixed(2)).join(" ");

  const m = (a) => p50(a);
  console.log(`loadavg before: ${load0}\nloadavg after:  ${load1}`);
  console.log(`change to paint, dock over the bare client: ${fmt(m(rows.paint), 2)}x (${range(rows.paint)}) (goal 1.3x) ${m(rows.paint) <= 1.3 ? "met" : "MISSED"}`);
  console.log(`frames a second animating, dock over the bare client: ${fmt(m(rows.fps), 2)}x (${range(rows.fps)}) (goal 0.8x) ${m(rows.fps) >= 0.8 ? "met" : "MISSED"}`);
  console.log(`CPU showing an idle page, dock over the bare client: ${fmt(m(rows.idle), 2)}x (${range(rows.idle)}) (goal 1.3x) ${m(rows.idle) <= 1.3 ? "met" : "MISSED"}`);
  console.log(`dock closed, page animating: ${hiddenFrames} frames reached the window (goal 0) ${hiddenFrames === 0 ? "met" : "MISSED"}; CPU of the app's side ${hiddenCpu.map((c) => fmt(c * 100) + "%").join(", ")}; with the page idle ${fmt(closedIdle * 100)}%`);
  // The app and its browser against the plain browser, round by round; the
  // window's Chromium (the app's own page) beside them.
  const hiddenRatio = hiddenApp.map((a, i) => a / Math.max(plainCpu[i], 0.001));
  const pct = (a) => a.map((c) => fmt(c * 100) + "%").join(", ");
  console.log(`dock closed, page animating, the app and its browser over a plain Chromium's hidden tab: ${fmt(m(hiddenRatio), 2)}x (${range(hiddenRatio)}) (goal 1.3x) ${m(hiddenRatio) <= 1.3 ? "met" : "MISSED"}; ` +
    `the app and its browser ${pct(hiddenApp)}, the plain Chromium ${pct(plainCpu)}, the window's Chromium ${pct(hiddenWindow)}; the page saw itself ${seenVisibility.dock}, the plain one ${seenVisibility.plain}`);
  if (hiddenFrames !== 0) process.exitCode = 1;
} finally {
  for (const side of ["dock", "bare", "plain"]) for (const res of waiting[side].splice(0)) res.destroy();
  await viewerBrowser?.close().catch(() => {});
  for (const c of [bare, plain]) {
    if (!c || c.exitCode !== null) continue;
    const gone = new Promise((r) => c.once("exit", r));
    c.kill("SIGTERM");
    await Promise.race([gone, new Promise((r) => setTimeout(r, 5000))]);
    if (c.exitCode === null && c.signalCode === null) c.kill("SIGKILL");
  }
  await closeAll({ browser, engine, model, app });
  files.closeAllConnections();
  files.close();
  for (const d of [bareDir, plainDir]) if (d) rmSync(d, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
}
