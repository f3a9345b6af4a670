// The terminal view in the page of the real quorrin, against baselines
// measured in the same run on the same tmux server:
// - a flood printed in the session, until its end marker is parsed by the
//   view's emulator, against a bare `tmux attach` on a pty of its own
//   draining the same flood (goal: at least 0.5 x its rate);
// - keystroke to echo through the view (the emulator's input to
//   write_to_pty, until the echoed key is parsed on its screen), against a
//   minimal page that calls write_to_pty and appends the raw pty:data
//   chunks to an element (goal: p50 and p99 at most 1.5 x);
// - opening the view to its first paint, against a bare `tmux attach` to
//   its first byte (reported; no goal).
import { spawnSync } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { STANDINS, openBrowser, standinBin, standinScript, startQuorrin, useStandins, writeDocument, writeScript } from "../../tests/browser/quorrin.mjs";
import { openBenchPage } from "../support/bench.mjs";

const N = Number(process.env.QUORRIN_UI_TERMINAL_BENCH_N ?? 300);
const FLOOD_MIB = Number(process.env.QUORRIN_UI_TERMINAL_BENCH_FLOOD_MIB ?? 50);
const HERE = new URL(".", import.meta.url).pathname;
const BARE = new URL("../terminal_bench/bare_attach.py", import.meta.url).pathname;
useStandins(mkdtempSync(join(tmpdir(), "quorrin-uibench-tmux-")));

let dirs;
const app = await startQuorrin((d) => {
  dirs = d;
  const bin = standinScript(d, "claude", [
    "#!/bin/sh",
    "stty raw -echo",
    'if [ "$QUORRIN_AGENT_ID" = a2 ]; then',
    "  printf 'flood ready\\r\\n'",
    `  while head -c 1 >/dev/null; do yes 'the quick brown fox jumps over the lazy dog 0123456789' | head -c ${FLOOD_MIB * 1048576}; printf '\\r\\nFLOOD-END\\r\\n'; done`,
    "fi",
    "printf 'echo ready\\r\\n'",
    "exec cat",
    "",
  ].join("\n"));
  const project = join(d.home, "p");
  mkdirSync(project, { recursive: true });
  const agent = (id) => ({ id, kind: "claude", label: id, createdAt: 1, uiMode: "terminal" });
  writeDocument(d, { schemaVersion: 1, projects: [{ id: "p1", name: "P", path: project, createdAt: 1, agents: [agent("a1"), agent("a2"), agent("a3")] }] });
});
const standinRoot = join(dirs.data, "quorrin", "wsl-standin");
const tmuxAttach = (session) => [join(STANDINS, "wsl.exe"), "-d", "Quorrin", "-e", "tmux", "-L", "quorrin", "-u", "attach-session", "-t", `=${session}`];
const browser = await openBrowser();

async function view(agentId) {
  const page = await browser.newPage({ viewport: { width: 1000, height: 640 } });
  await page.addInitScript((agentId) => {
    sessionStorage.setItem("quorrin.test.terminal", JSON.stringify({ agentId, projectId: "p1" }));
    new MutationObserver(() => {
      if (window.__painted === undefined && document.querySelector(".vuvudazid-terminal[data-painted='1']")) window.__painted = performance.now();
    }).observe(document, { subtree: true, attributes: true, childList: true });
  }, agentId);
  await page.goto(app.url);
  await page.waitForSelector(".vuvudazid-terminal[data-attached='1']", { timeout: 30000 });
  return page;
}

// Waits in the page until the view's screen holds `needle`, checked after
// each parsed write.
const screenHas = (page, needle, ms) =>
  page.evaluate(
    ({ needle, ms }) =>
      new Promise((resolve) => {
        const t = document.querySelector(".vuvudazid-terminal").xterm;
        const has = () => {
          const b = t.buffer.active;
          for (let i = 0; i < b.length; i++) if ((b.getLine(i)?.translateToString(true) ?? "").includes(needle)) return true;
          return false;
        };
        if (has()) return resolve(true);
        const timer = setTimeout(() => (sub.dispose(), resolve(false)), ms);
        const sub = t.onWriteParsed(() => has() && (clearTimeout(timer), sub.dispose(), resolve(true)));
      }),
    { needle, ms },
  );

try {
  // Opening: navigation to the first paint of a live session.
  await (await view("a1")).close();
  const opening = await view("a1");
  const openMs = await opening.evaluate(() => window.__painted ?? null);
  await opening.close();
  const fb = JSON.parse((spawnSync("python3", [join(HERE, "first_byte.py"), ...tmuxAttach("quorrin-p1-a1")], { env: { ...process.env, QUORRIN_WSL_STANDIN_ROOT: standinRoot }, encoding: "utf8", timeout: 30000 }).stdout || "{}").trim().split("\n").pop() || "{}").first_byte_ms;

  // Keystroke to echo through the view.
  const page = await view("a1");
  await screenHas(page, "echo ready", 10000);
  await new Promise((r) => setTimeout(r, 300));
  const viaView = await page.evaluate(async (n) => {
    const t = document.querySelector(".vuvudazid-terminal").xterm;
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
    lat.sort((a, b) => a - b);
    const q = (p) => lat[Math.min(lat.length - 1, Math.floor(p * lat.length))];
    return { keys: lat.length, p50: q(0.5), p99: q(0.99) };
  }, N);
  await page.close();

  // The minimal page: write_to_pty, raw pty:data chunks appended to an element.
  const plain = await openBenchPage(browser, app);
  const viaPlain = await plain.evaluate(async (n) => {
    const call = (cmd, args) => bench.invoke("plugin:agents|" + cmd, JSON.stringify(args)).then((r) => r.json());
    const out = document.createElement("pre");
    document.body.append(out);
    const ws = await bench.events();
    let wake = null;
    ws.onmessage = (m) => {
      const f = JSON.parse(m.data);
      if (f.event === "pty:data:a1") {
        out.append(f.payload.chunk);
        wake?.(f.payload.chunk);
      }
    };
    await call("subscribe_pty", { agentId: "a1" });
    await call("agent_attach", { agentId: "a1", rows: 30, cols: 100 });
    await new Promise((r) => setTimeout(r, 500));
    const lat = [];
    const letters = "abcdefghijklmnopqrstuvwxyz";
    for (let i = 0; i < n; i++) {
      const c = letters[i % 26];
      const t0 = performance.now();
      const got = await new Promise((resolve) => {
        const timer = setTimeout(() => resolve(false), 5000);
        wake = (chunk) => chunk.includes(c) && (clearTimeout(timer), resolve(true));
        void call("write_to_pty", { agentId: "a1", data: c });
      });
      if (!got) break;
      lat.push(performance.now() - t0);
    }
    lat.sort((a, b) => a - b);
    ws.close();
    await call("unsubscribe_pty", { agentId: "a1" });
    const q = (p) => lat[Math.min(lat.length - 1, Math.floor(p * lat.length))];
    return { keys: lat.length, p50: q(0.5), p99: q(0.99) };
  }, N);
  await plain.close();

  // The flood into the view.
  const fp = await view("a2");
  await screenHas(fp, "flood ready", 20000);
  await new Promise((r) => setTimeout(r, 300));
  const flood = await fp.evaluate(
    (ms) =>
      new Promise((resolve) => {
        const t = document.querySelector(".vuvudazid-terminal").xterm;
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
    240000,
  );
  await fp.close();
  const bf = JSON.parse((spawnSync("python3", [BARE, ...tmuxAttach("quorrin-p1-a2")], { env: { ...process.env, QUORRIN_WSL_STANDIN_ROOT: standinRoot, BENCH_FLOOD: "1" }, encoding: "utf8", timeout: 250000 }).stdout || "{}").trim().split("\n").pop() || "{}").flood_s;

  const ms = (v) => (typeof v === "number" ? `${v.toFixed(2)} ms` : "-");
  console.log(`ui_terminal_bench: one tmux server and tmux.conf, baselines in the same run`);
  console.log(`  open to first paint, the view                       ${ms(openMs)}`);
  console.log(`  spawn to first byte, bare tmux attach               ${ms(fb)}`);
  console.log(`  keystroke to echo through the view (${viaView.keys} keys)     p50 ${ms(viaView.p50)}  p99 ${ms(viaView.p99)}`);
  console.log(`  keystroke to echo, minimal page (${viaPlain.keys} keys)        p50 ${ms(viaPlain.p50)}  p99 ${ms(viaPlain.p99)}`);
  if (viaPlain.p50 && viaPlain.p99 && viaView.p50) {
    const r50 = viaView.p50 / viaPlain.p50, r99 = viaView.p99 / viaPlain.p99;
    console.log(`  ratio p50 ${r50.toFixed(2)}, p99 ${r99.toFixed(2)} (goal <= 1.5: ${r50 <= 1.5 && r99 <= 1.5 ? "met" : "missed"})`);
  }
  const rate = (s) => (typeof s === "number" ? `${(FLOOD_MIB / s).toFixed(1)} MiB/s (${s.toFixed(2)} s)` : "- (end not seen)");
  console.log(`  ${FLOOD_MIB} MiB flood into the view's emulator              ${rate(flood)}`);
  console.log(`  ${FLOOD_MIB} MiB flood to a bare tmux attach                  ${rate(bf)}`);
  if (typeof flood === "number" && bf) {
    const r = bf / flood;
    console.log(`  throughput ratio ${r.toFixed(2)} (goal >= 0.5: ${r >= 0.5 ? "met" : "missed"})`);
  }
} finally {
  spawnSync(join(STANDINS, "wsl.exe"), ["-d", "Quorrin", "-e", "tmux", "-L", "quorrin", "kill-server"], { env: { ...process.env, QUORRIN_WSL_STANDIN_ROOT: standinRoot } });
  await browser.close();
  await app.stop();
}
